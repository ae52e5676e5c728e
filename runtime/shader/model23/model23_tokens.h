#pragma once
// Register types, opcodes, source modifiers and declaration usages of
// Direct3D shader model 2/3 tokens, shared by the analysis and the emitter.

#include <cstdint>

namespace vorla::shader::model23 {

enum : uint8_t {
  kRegTemp = 0,
  kRegInput = 1,
  kRegConst = 2,
  kRegAddressOrTexture = 3,  // a0 in vertex programs, t in pixel programs
  kRegRasterOut = 4,
  kRegAttributeOut = 5,
  kRegOutput = 6,  // oT in model 2, o in model 3
  kRegConstInt = 7,
  kRegColorOut = 8,
  kRegDepthOut = 9,
  kRegSampler = 10,
  kRegConstBank2 = 11,
  kRegConstBank3 = 12,
  kRegConstBank4 = 13,
  kRegConstBool = 14,
  kRegLoop = 15,
  kRegMisc = 17,  // vPos 0, vFace 1
  kRegLabel = 18,
  kRegPredicate = 19,
};

enum : uint16_t {
  kOpNop = 0,
  kOpMov = 1,
  kOpAdd = 2,
  kOpSub = 3,
  kOpMad = 4,
  kOpMul = 5,
  kOpRcp = 6,
  kOpRsq = 7,
  kOpDp3 = 8,
  kOpDp4 = 9,
  kOpMin = 10,
  kOpMax = 11,
  kOpSlt = 12,
  kOpSge = 13,
  kOpExp = 14,
  kOpLog = 15,
  kOpLit = 16,
  kOpDst = 17,
  kOpLrp = 18,
  kOpFrc = 19,
  kOpM4x4 = 20,
  kOpM4x3 = 21,
  kOpM3x4 = 22,
  kOpM3x3 = 23,
  kOpM3x2 = 24,
  kOpCall = 25,
  kOpCallnz = 26,
  kOpLoop = 27,
  kOpRet = 28,
  kOpEndloop = 29,
  kOpLabel = 30,
  kOpDcl = 31,
  kOpPow = 32,
  kOpCrs = 33,
  kOpSgn = 34,
  kOpAbs = 35,
  kOpNrm = 36,
  kOpSincos = 37,
  kOpRep = 38,
  kOpEndrep = 39,
  kOpIf = 40,
  kOpIfc = 41,
  kOpElse = 42,
  kOpEndif = 43,
  kOpBreak = 44,
  kOpBreakc = 45,
  kOpMova = 46,
  kOpDefb = 47,
  kOpDefi = 48,
  kOpTexkill = 65,
  kOpTexld = 66,
  kOpExpp = 78,
  kOpLogp = 79,
  kOpDef = 81,
  kOpCmp = 88,
  kOpDp2add = 90,
  kOpDsx = 91,
  kOpDsy = 92,
  kOpTexldd = 93,
  kOpSetp = 94,
  kOpTexldl = 95,
  kOpBreakp = 96,
};

inline constexpr uint8_t kModNone = 0, kModNegate = 1, kModAbs = 11, kModAbsNegate = 12, kModNot = 13;

inline constexpr uint8_t kUsagePosition = 0, kUsagePointSize = 4, kUsageColor = 10;

}  // namespace vorla::shader::model23

#pragma once
// Register files, opcodes, source modifiers and component masks of Direct3D
// pixel shaders 1.x, shared by the source import and the sealing.

#include <cstdint>

#include "runtime/shader/decoded_shader.h"

namespace vorla::shader::pixel {

// Register types of pixel shader 1.x parameters.
inline constexpr uint8_t kRegTemporary = 0;
inline constexpr uint8_t kRegInput = 1;
inline constexpr uint8_t kRegConstant = 2;
inline constexpr uint8_t kRegTexture = 3;

inline constexpr uint16_t kOpNop = 0, kOpMov = 1, kOpAdd = 2, kOpSub = 3, kOpMad = 4, kOpMul = 5, kOpDp3 = 8,
                          kOpDp4 = 9, kOpLrp = 18, kOpTexcoord = 64, kOpTexkill = 65, kOpTex = 66, kOpTexbem = 67,
                          kOpTexbeml = 68, kOpTexreg2ar = 69, kOpTexreg2gb = 70, kOpTexm3x2pad = 71, kOpTexm3x2tex = 72,
                          kOpTexm3x3pad = 73, kOpCnd = 80, kOpDef = 81, kOpTexdp3 = 85, kOpTexm3x3 = 86,
                          kOpTexdepth = 87, kOpCmp = 88, kOpBem = 89;

// Source modifiers.
inline constexpr uint8_t kModNone = 0;
inline constexpr uint8_t kModNegate = 1;
inline constexpr uint8_t kModBias = 2;
inline constexpr uint8_t kModBiasNegate = 3;
inline constexpr uint8_t kModSignedScale = 4;  // _bx2
inline constexpr uint8_t kModSignedScaleNegate = 5;
inline constexpr uint8_t kModComplement = 6;
inline constexpr uint8_t kModTimesTwo = 7;
inline constexpr uint8_t kModTimesTwoNegate = 8;
inline constexpr uint8_t kModDivideZ = 9;
inline constexpr uint8_t kModDivideW = 10;

inline constexpr uint8_t kMaskX = 1, kMaskY = 2, kMaskZ = 4, kMaskW = 8, kMaskXy = 3, kMaskXyz = 7, kMaskXyzw = 15;

inline bool has_identity_swizzle(const DecodedParameter& source) {
  return source.swizzle(0) == 0 && source.swizzle(1) == 1 && source.swizzle(2) == 2 && source.swizzle(3) == 3;
}

// The register components that the swizzle slots `slots` select.
inline uint8_t swizzled_components(const DecodedParameter& source, uint8_t slots) {
  uint8_t components = 0;
  for (unsigned c = 0; c < 4; ++c)
    if (slots & (1u << c)) components |= static_cast<uint8_t>(1u << (source.swizzle(c) & 3));
  return components;
}

// A destination register read back as an unmodified source.
inline DecodedParameter as_source(const DecodedParameter& destination) {
  DecodedParameter source;
  source.register_type = destination.register_type;
  source.register_number = destination.register_number;
  source.components = {0, 1, 2, 3};
  return source;
}

}  // namespace vorla::shader::pixel

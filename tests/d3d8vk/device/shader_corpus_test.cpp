// A corpus of vertex shaders 1.1 and pixel shaders 1.1 to 1.4 covering the
// opcodes, modifiers and register kinds of those versions. Every shader the
// system's Direct3D 8 accepts must be accepted by the shader API, except
// what it refuses on purpose, and its imported modules must compile as the
// GLSL the renderer's programs are made of.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/d3d8vk/device/shader_api.h"
#include "runtime/ir/shared_checks.h"
#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/shader/token_decoder.h"
#include "runtime/shader/vertex/semantic_vertex96.h"
#include "tests/d3d8vk/recording_bridge.h"
#include "tests/shader/glsl_compile.h"
#include "tests/shader/token_builder.h"
#include "tests/support/scratch.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::vk {
namespace {

using namespace vorla::shader::testing;

// Opcodes the token builder does not name.
enum : uint16_t {
  // The enum is unscoped with a uint16_t base, so its names mix with the builder's op:: names in
  // calls to ins() and in the std::set<uint16_t> tables without a cast. The coverage test compares
  // these numbers with the decoder's opcode field, so a wrong value shows up there as one missing
  // and one unexpected opcode.
  kSub = 3, kRsq = 7, kMin = 10, kMax = 11, kSlt = 12, kSge = 13, kExp = 14, kLog = 15, kLit = 16, kDst = 17,
  kLrp = 18, kFrc = 19, kM4x3 = 21, kM3x4 = 22, kM3x3 = 23, kM3x2 = 24, kTexbeml = 68, kTexreg2ar = 69,
  kTexreg2gb = 70, kTexm3x2pad = 71, kTexm3x2tex = 72, kTexm3x3pad = 73, kTexm3x3tex = 74, kTexm3x3spec = 76,
  kTexm3x3vspec = 77, kExpp = 78, kLogp = 79, kTexreg2rgb = 82, kTexdp3tex = 83, kTexdp3 = 85, kTexm3x3 = 86,
};
// Source modifiers of ps.1.4: -r_x2, and _dw of texld and texcrd.
constexpr uint32_t kNegatedTimesTwo = 8, kDw = 10;

// Replicates component c (0 to 3 for x to w) into all four places: rep(c0, 1) is c0.yyyy. Scalar
// instructions such as rcp, rsq, exp and log need a single replicated component as their source,
// and the pixel rows use it for the .a and .b selectors.
Param rep(Param p, uint32_t c) { return p.swizzle(c, c, c, c); }

// Reasons of the shader API's intended refusals, as its log lines give them.
namespace refusal {
// The shader API's own rules for vertex shaders.
constexpr const char* kSubOrDef = "native VS1.1 rejects raw SUB and body DEF";
// Given for a usage of 0x1; the row with usage 0x10, software vertex processing, must pass.
constexpr const char* kUsage = "unsupported usage flags";
// The pixel import under the options the shader API creates with: no stage is
// known to hold signed bump data when the shader is created, so bump lookups
// would read unsigned texels as offsets.
constexpr const char* kBump = "TEXBEM requires caller-verified signed bump texture data";
// Opcodes outside the pixel import's admission table: the cube, volume and 1D
// lookups (texm3x3tex, texm3x3spec, texm3x3vspec, texreg2rgb, texdp3tex) and
// the depth replacement of texm3x2depth are not translated.
constexpr const char* kOpcode =
    "opcode requires unsupported texture dimensionality or unimplemented depth/matrix semantics";
// Direct3D validates a modified constant in ps.1.1-1.3 (its value is the
// hardware's own) and refuses it in ps.1.4; so does the import.
// Each stage of ps.1.1-1.3 runs one texture instruction, texkill among them.
constexpr const char* kStageTwice = "legacy texture register declared more than once";
// Expected from the ps.1.4 "negated constant" row alone. The rows of the same name for ps.1.1 to
// 1.3 carry no reason and must be accepted.
constexpr const char* kConstantModifier = "PS1.x source modifiers cannot be applied to constants";
}  // namespace refusal

// One row of the corpus. Both tests read the rows: the first creates each shader on the system and
// through the shader API, the second decodes the tokens to measure coverage.
struct CorpusShader {
  std::string name;
  bool vertex;
  // The whole stream, version token and end token included, because the helpers below close it
  // before copying it here.
  std::vector<uint32_t> tokens;
  // Passed to both vertex shader creation calls. Pixel shader creation takes no usage, so ps_case
  // leaves it at 0.
  uint32_t usage = 0;
  // Null when the shader API must accept the shader; otherwise the reason of
  // its intended refusal.
  const char* refused = nullptr;
};

// oPos = v0 after `body`.
CorpusShader vs_case(const std::string& name, const std::function<void(ShaderTokens&)>& body,
                     const char* refused = nullptr, uint32_t usage = 0) {
  ShaderTokens t(kVs11);
  // The body runs at once, between the version token and the closing mov. That mov is appended for
  // every vertex row because a vertex shader has to write oPos, so a body needs to hold just the
  // instructions it is about.
  body(t);
  t.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).end();
  return {name, true, t.tokens(), usage, refused};
}

// Unlike vs_case this appends nothing but the end token. The colour a ps.1.x shader outputs is r0,
// so each body has to write r0 itself.
CorpusShader ps_case(const std::string& name, uint32_t minor, const std::function<void(ShaderTokens&)>& body,
                     const char* refused = nullptr) {
  ShaderTokens t(ps1(minor));
  body(t);
  t.end();
  return {name, false, t.tokens(), 0, refused};
}

// Builds the rows afresh on each call. The lambdas capture local operands by reference, which
// holds because vs_case and ps_case run them before returning and store only tokens. Rows with a
// refusal reason count towards coverage too, so removing one can break the second test.
std::vector<CorpusShader> corpus() {
  // Operands shared by many rows. They are const, so r1.shift(1) or c0.modifier(kNegate) yields a
  // changed operand for one use and leaves the shared one as it is.
  const Param r0 = dst(kTemp, 0), r1 = dst(kTemp, 1), oD0 = dst(kColorOut, 0);
  const Param v0 = src(kInput, 0), v1 = src(kInput, 1), v2 = src(kInput, 2), v3 = src(kInput, 3);
  const Param c0 = src(kConst, 0), c1 = src(kConst, 1), tr0 = src(kTemp, 0), tr1 = src(kTemp, 1);
  std::vector<CorpusShader> all = {
      vs_case("vs mov", [](ShaderTokens&) {}),
      vs_case("vs nop", [](ShaderTokens& t) { t.ins(op::kNop, {}); }),
      vs_case("vs add mul mad", [&](ShaderTokens& t) {
        // Each result feeds the next instruction through a temporary: r0 = v0 + c0, r1 = r0 * c1,
        // oD0 = r1 * v1 + c0. This keeps each instruction to one constant register, the limit of
        // vs.1.1.
        t.ins(op::kAdd, {r0, v0, c0}).ins(op::kMul, {r1, tr0, c1}).ins(op::kMad, {oD0, tr1, v1, c0});
      }),
      vs_case("vs sub", [&](ShaderTokens& t) { t.ins(kSub, {oD0, v1, c0}); }, refusal::kSubOrDef),
      vs_case("vs def in body",
              [&](ShaderTokens& t) {
                t.ins(op::kDef, {dst(kConst, 0), float_bits(1), float_bits(0), float_bits(0), float_bits(1)});
              },
              refusal::kSubOrDef),
      vs_case("vs rcp rsq", [&](ShaderTokens& t) {
        // rcp fills r0.x and rsq fills r0.y; z and w stay unwritten. The mov therefore replicates
        // x, since reading a temporary component that was never written is invalid.
        t.ins(op::kRcp, {dst(kTemp, 0, kX), rep(c0, 0)}).ins(kRsq, {dst(kTemp, 0, kY), rep(c0, 1)});
        t.ins(op::kMov, {oD0, rep(tr0, 0)});
      }),
      vs_case("vs dp3 dp4", [&](ShaderTokens& t) {
        // The two masks, x and yzw, together fill r0, so the mov may read all of it.
        t.ins(op::kDp3, {dst(kTemp, 0, kX), v2, c0}).ins(op::kDp4, {dst(kTemp, 0, kY | kZ | kW), v0, c1});
        t.ins(op::kMov, {oD0, tr0});
      }),
      vs_case("vs min max slt sge", [&](ShaderTokens& t) {
        t.ins(kMin, {r0, v1, c0}).ins(kMax, {r1, tr0, c1}).ins(kSlt, {r0, tr1, c0}).ins(kSge, {r1, tr0, c1});
        t.ins(op::kMov, {oD0, tr1});
      }),
      vs_case("vs exp log expp logp", [&](ShaderTokens& t) {
        // Each scalar function takes its own component of c0 and writes its own component of r0.
        // After the four of them r0 is complete and can be moved whole.
        t.ins(kExp, {dst(kTemp, 0, kX), rep(c0, 0)}).ins(kLog, {dst(kTemp, 0, kY), rep(c0, 1)});
        t.ins(kExpp, {dst(kTemp, 0, kZ), rep(c0, 2)}).ins(kLogp, {dst(kTemp, 0, kW), rep(c0, 3)});
        t.ins(op::kMov, {oD0, tr0});
      }),
      vs_case("vs lit dst frc", [&](ShaderTokens& t) {
        // In vs.1.1 frc may write only .y or .xy, hence the mask. r1 was filled by dst just
        // before, so its z and w are still valid for the mov.
        t.ins(kLit, {r0, c0}).ins(kDst, {r1, tr0, c1}).ins(kFrc, {dst(kTemp, 1, kXy), tr1});
        t.ins(op::kMov, {oD0, tr1});
      }),
      vs_case("vs matrices", [&](ShaderTokens& t) {
        // The second digit of each matrix opcode is its number of rows, and each row yields one
        // component, so the masks must agree: m4x3 writes xyz and m3x2 writes xy. The rows come
        // from consecutive constants starting at c0; m4x4 reads c0 to c3.
        t.ins(op::kM4x4, {r0, v0, c0}).ins(kM4x3, {dst(kTemp, 1, kXyz), v0, c0});
        t.ins(kM3x4, {dst(kTexcoordOut, 0), v2, c0}).ins(kM3x3, {dst(kTexcoordOut, 1, kXyz), v2, c0});
        t.ins(kM3x2, {dst(kTexcoordOut, 2, kXy), v2, c0});
        // m4x3 left r1.w unwritten, so the second mov reads r1.xyzz.
        t.ins(op::kMov, {oD0, tr0}).ins(op::kMov, {dst(kColorOut, 1), tr1.swizzle(0, 1, 2, 2)});
      }),
      vs_case("vs relative constant", [&](ShaderTokens& t) {
        // a0.x has to be loaded before a relative read uses it. The read is c[a0.x + 4]; the next
        // line combines relative addressing with negation and a reversed swizzle in one operand.
        t.ins(op::kMov, {dst(kAddress, 0, kX), rep(c0, 0)}).ins(op::kMov, {oD0, src(kConst, 4).relative()});
        t.ins(op::kAdd, {dst(kColorOut, 1), v1, src(kConst, 2).relative().modifier(kNegate).swizzle(3, 2, 1, 0)});
      }),
      vs_case("vs last registers", [&](ShaderTokens& t) {
        // The highest numbers of the temporary, input and constant registers, which the coverage
        // test expects as r11, v15 and c95. v15 is also why the first test's vertex declaration
        // has an element 15.
        t.ins(op::kMad, {dst(kTemp, 11), src(kInput, 15), src(kConst, 95), v1}).ins(op::kMov, {oD0, src(kTemp, 11)});
      }),
      vs_case("vs every output", [&](ShaderTokens& t) {
        t.ins(op::kMov, {oD0, v1}).ins(op::kMov, {dst(kColorOut, 1), v1});
        for (uint32_t i = 0; i < 8; ++i) t.ins(op::kMov, {dst(kTexcoordOut, i), v3});
        // Raster outputs 1 and 2 are fog and point size, both scalars, so one component is
        // written. With oPos from vs_case, all three raster outputs are covered.
        t.ins(op::kMov, {dst(kRasterOut, 1, kX), rep(v0, 2)}).ins(op::kMov, {dst(kRasterOut, 2, kX), rep(c0, 0)});
      }),
      vs_case("vs negate swizzle mask", [&](ShaderTokens& t) {
        // The masks xy and zw do not overlap, so the two movs together write the whole of oD0.
        t.ins(op::kMov, {dst(kColorOut, 0, kXy), v1.swizzle(3, 2, 1, 0).modifier(kNegate)});
        t.ins(op::kMov, {dst(kColorOut, 0, kZw), v1});
      }),
      vs_case("vs software processing", [&](ShaderTokens& t) { t.ins(op::kMov, {oD0, v1}); }, nullptr, 0x10),
      vs_case("vs other usage", [&](ShaderTokens& t) { t.ins(op::kMov, {oD0, v1}); }, refusal::kUsage, 0x1),
  };

  const Param t0 = src(kTexture, 0), t1 = src(kTexture, 1), t2 = src(kTexture, 2), t3 = src(kTexture, 3);
  const Param pv0 = src(kInput, 0), pv1 = src(kInput, 1);
  const Param dt0 = dst(kTexture, 0), dt1 = dst(kTexture, 1), dt2 = dst(kTexture, 2), dt3 = dst(kTexture, 3);
  // The three rows of a 3x3 texture matrix on t1-t3 from t0, the last one `last`.
  const auto matrix3 = [&](ShaderTokens& t, uint16_t last) {
    // The order is fixed: t0 must be sampled before the rows read it, and the two pads must come
    // directly before the closing row, on consecutive stages. Since the chain ends on stage 3,
    // callers find the result in t3.
    t.ins(op::kTex, {dt0}).ins(kTexm3x3pad, {dt1, t0}).ins(kTexm3x3pad, {dt2, t0});
    // texm3x3spec takes the eye vector as an additional constant operand. The other closing
    // instructions used here have just the one source.
    if (last == kTexm3x3spec) t.ins(last, {dt3, t0, c0});
    else t.ins(last, {dt3, t0});
  };
  // Rows that are legal in all three versions. The version is part of the name, so a failure trace
  // tells apart three otherwise equal rows.
  for (uint32_t minor : {1u, 2u, 3u}) {
    const std::string v = "ps.1." + std::to_string(minor) + " ";
    all.push_back(ps_case(v + "mov colour", minor, [&](ShaderTokens& t) { t.ins(op::kMov, {r0, pv0}); }));
    all.push_back(ps_case(v + "nop", minor, [&](ShaderTokens& t) { t.ins(op::kNop, {}).ins(op::kMov, {r0, pv1}); }));
    all.push_back(ps_case(v + "tex texcoord", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(op::kTexcoord, {dt1}).ins(op::kMul, {r0, t0, t1});
    }));
    all.push_back(ps_case(v + "texkill", minor, [&](ShaderTokens& t) {
      t.ins(op::kTexkill, {dt0}).ins(op::kMov, {r0, pv0});
    }));
    all.push_back(ps_case(v + "tex then texkill of its register", minor, [&](ShaderTokens& t) {
      // tex and texkill both name stage 0, so the second one is what triggers the refusal. The
      // plain texkill row above uses its stage once and must pass.
      t.ins(op::kTex, {dt0}).ins(op::kTexkill, {dt0}).ins(op::kMov, {r0, t0});
    }, refusal::kStageTwice));
    all.push_back(ps_case(v + "texbem", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(op::kTexbem, {dt1, t0}).ins(op::kMov, {r0, t1});
    }, refusal::kBump));
    all.push_back(ps_case(v + "texbeml", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(kTexbeml, {dt1, t0}).ins(op::kMov, {r0, t1});
    }, refusal::kBump));
    all.push_back(ps_case(v + "texreg2ar texreg2gb", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(kTexreg2ar, {dt1, t0}).ins(kTexreg2gb, {dt2, t0}).ins(op::kAdd, {r0, t1, t2});
    }));
    all.push_back(ps_case(v + "texm3x2", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(kTexm3x2pad, {dt1, t0}).ins(kTexm3x2tex, {dt2, t0}).ins(op::kMov, {r0, t2});
    }));
    all.push_back(ps_case(v + "texm3x2 from t0_bx2", minor, [&](ShaderTokens& t) {
      // _bx2 maps a value x to 2 * (x - 0.5), so a texel of 0.75 enters the matrix row as 0.5 and
      // one of 0.25 as -0.5.
      const Param signed_t0 = t0.modifier(kSignedScale);
      t.ins(op::kTex, {dt0}).ins(kTexm3x2pad, {dt1, signed_t0}).ins(kTexm3x2tex, {dt2, signed_t0});
      t.ins(op::kMov, {r0, t2});
    }));
    all.push_back(ps_case(v + "texm3x3tex", minor, [&](ShaderTokens& t) {
      matrix3(t, kTexm3x3tex);
      t.ins(op::kMov, {r0, t3});
    }, refusal::kOpcode));
    all.push_back(ps_case(v + "texm3x3spec", minor, [&](ShaderTokens& t) {
      matrix3(t, kTexm3x3spec);
      t.ins(op::kMov, {r0, t3});
    }, refusal::kOpcode));
    all.push_back(ps_case(v + "texm3x3vspec", minor, [&](ShaderTokens& t) {
      matrix3(t, kTexm3x3vspec);
      t.ins(op::kMov, {r0, t3});
    }, refusal::kOpcode));
    all.push_back(ps_case(v + "arithmetic", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(op::kAdd, {r1, t0, pv0}).ins(kSub, {r1, tr1, c0}).ins(op::kMul, {r1, tr1, pv1});
      t.ins(op::kMad, {r1, tr1, c0, c1}).ins(kLrp, {r1, c0, tr1, pv0}).ins(op::kDp3, {r0, tr1, c1});
      // In ps.1.1 to 1.3 the condition of cnd can only be r0.a, hence the replicated w of r0,
      // which the dp3 before it has written. cnd then picks r1 where r0.a is above 0.5 and v0
      // elsewhere.
      t.ins(op::kCnd, {r0, rep(tr0, 3), tr1, pv0});
    }));
    all.push_back(ps_case(v + "modifiers", minor, [&](ShaderTokens& t) {
      // A shift of n scales the result by 2 to the power n: 1 is _x2, 2 is _x4 and -1 is _d2.
      // These three lines provide each nonzero shift that ps.1.1 to 1.3 are expected to cover.
      t.ins(op::kTex, {dt0}).ins(op::kMul, {r1.shift(1), t0.modifier(kBias), pv0.modifier(kSignedScale)});
      t.ins(op::kAdd, {r1.shift(2), tr1.modifier(kComplement), pv1.modifier(kNegate)});
      t.ins(op::kMov, {r1.shift(-1).saturate(), rep(tr1, 3)});
      // The co-issued pair: the first instruction writes only colour and the second only alpha, as
      // pairing requires. Together they fill r0.
      t.ins(op::kMul, {dst(kTemp, 0, kXyz), tr1, pv0}).coissue(op::kAdd, {dst(kTemp, 0, kW), rep(tr1, 3), c0});
    }));
    all.push_back(ps_case(v + "negated bias and bx2", minor, [&](ShaderTokens& t) {
      // The modifiers combine as bits. The coverage table lists _bias as 2 and negation as 1, so
      // -_bias is 3; _bx2 is 4, so -_bx2 is 5.
      t.ins(op::kMad, {r0, pv0.modifier(kBias | kNegate), rep(pv1, 2), pv1.modifier(kSignedScale | kNegate)});
    }));
    all.push_back(ps_case(v + "last registers, texture destination", minor, [&](ShaderTokens& t) {
      // Uses the last stage and the last constant, and writes t3 a second time with an arithmetic
      // instruction. That is not a second texture instruction on the stage, so the row must be
      // accepted.
      t.ins(op::kTex, {dt3}).ins(op::kMul, {dt3, t3, src(kConst, 7)}).ins(op::kMov, {r1, t3});
      t.ins(op::kMov, {r0, tr1});
    }));
    all.push_back(ps_case(v + "negated constant", minor, [&](ShaderTokens& t) {
      t.ins(op::kAdd, {r0, pv0, c0.modifier(kNegate)});
    }));
    all.push_back(ps_case(v + "def and constants", minor, [&](ShaderTokens& t) {
      // c7 is defined in the shader while c6 is not, so the mad mixes a literal constant with one
      // the device supplies: r0 = c7 * c6 + v1.
      t.ins(op::kDef, {dst(kConst, 7), float_bits(0.5f), float_bits(0.25f), float_bits(0), float_bits(1)});
      t.ins(op::kMad, {r0, src(kConst, 7), src(kConst, 6), pv1});
    }));
  }
  // Opcodes and forms that begin with ps.1.2. An opcode added here must also join ps12_opcodes in
  // the coverage test, which demands exact equality.
  for (uint32_t minor : {2u, 3u}) {
    const std::string v = "ps.1." + std::to_string(minor) + " ";
    all.push_back(ps_case(v + "dp4 cmp", minor, [&](ShaderTokens& t) {
      t.ins(op::kDp4, {r1, pv0, c0}).ins(op::kCmp, {r0, tr1, pv0, pv1});
    }));
    all.push_back(ps_case(v + "texdp3", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(kTexdp3, {dt1, t0}).ins(op::kMov, {r1, t1});
      t.ins(op::kMov, {r0, tr1});
    }));
    all.push_back(ps_case(v + "texm3x3", minor, [&](ShaderTokens& t) {
      matrix3(t, kTexm3x3);
      t.ins(op::kMov, {r0, t3});
    }));
    all.push_back(ps_case(v + "texreg2ar from t0_bx2", minor, [&](ShaderTokens& t) {
      // ps.1.1 allows _bx2 on a texture instruction's source only for the texm3x2 and texm3x3
      // families, so this row starts at ps.1.2.
      t.ins(op::kTex, {dt0}).ins(kTexreg2ar, {dt1, t0.modifier(kSignedScale)}).ins(op::kMov, {r0, t1});
    }));
    all.push_back(ps_case(v + "texreg2rgb", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(kTexreg2rgb, {dt1, t0}).ins(op::kMov, {r0, t1});
    }, refusal::kOpcode));
    all.push_back(ps_case(v + "texdp3tex", minor, [&](ShaderTokens& t) {
      t.ins(op::kTex, {dt0}).ins(kTexdp3tex, {dt1, t0}).ins(op::kMov, {r0, t1});
    }, refusal::kOpcode));
  }
  all.push_back(ps_case("ps.1.3 texm3x2depth", 3, [&](ShaderTokens& t) {
    // texm3x2depth produces a depth and no colour, so r0 is taken from v0.
    t.ins(op::kTex, {dt0}).ins(kTexm3x2pad, {dt1, t0}).ins(op::kTexm3x2depth, {dt2, t0}).ins(op::kMov, {r0, pv0});
  }, refusal::kOpcode));

  const Param s0 = src(kTexture, 0), s1 = src(kTexture, 1);
  // In ps.1.4 the same two opcodes take a destination temporary and a source. The source names the
  // coordinates, and the number of the destination register selects the stage that is sampled. r1
  // gets only xyz, so the mul reads r1.xyzz.
  all.push_back(ps_case("ps.1.4 nop texld texcrd", 4, [&](ShaderTokens& t) {
    t.ins(op::kNop, {}).ins(op::kTex, {r0, s0}).ins(op::kTexcoord, {dst(kTemp, 1, kXyz), s1});
    t.ins(op::kMul, {r0, tr0, tr1.swizzle(0, 1, 2, 2)});
  }));
  all.push_back(ps_case("ps.1.4 projected texld", 4, [&](ShaderTokens& t) {
    // A temporary can serve as texld coordinates only in the second phase, so r2 is filled before
    // the phase marker and read after it. The marker has no operands and is written as a bare
    // word.
    t.ins(op::kTexcoord, {dst(kTemp, 2, kXyz), s0}).word(op::kPhase);
    // Two ways to project: _dz divides r2.xy by r2.z, and _dw divides t1.xy by t1.w, for which the
    // swizzle xyww brings w into the third place.
    t.ins(op::kTex, {r0, src(kTemp, 2).modifier(kDivideByZ)}).ins(op::kTex, {r1, s1.modifier(kDw).swizzle(0, 1, 3, 3)});
    t.ins(op::kAdd, {r0, tr0, tr1});
  }));
  all.push_back(ps_case("ps.1.4 dependent texld, projected texcrd, last registers", 4, [&](ShaderTokens& t) {
    // texcrd with _dw yields two components, so the mask is xy. The mov on the next line supplies
    // r5.z, because the texld in the second phase reads three components of r5.
    t.ins(op::kTexcoord, {dst(kTemp, 5, kXy), src(kTexture, 5).modifier(kDw).swizzle(0, 1, 3, 3)});
    t.ins(op::kMov, {dst(kTemp, 5, kZ), src(kConst, 7)}).word(op::kPhase);
    t.ins(op::kTex, {dst(kTemp, 4), src(kTemp, 5)}).ins(op::kMov, {r0, src(kTemp, 4)});
  }));
  all.push_back(ps_case("ps.1.4 phase bem", 4, [&](ShaderTokens& t) {
    // bem belongs to the first phase and writes only xy. Unlike the texbem rows this one carries
    // no refusal reason and must be accepted.
    t.ins(op::kTex, {r1, s0}).ins(op::kBem, {dst(kTemp, 2, kXy), src(kConst, 0), tr1});
    t.word(op::kPhase).ins(op::kTex, {dst(kTemp, 3), s1}).ins(op::kMov, {r0, src(kTemp, 3)});
    // Reads r2.xy across the phase marker. Colour components survive the marker; the alpha of a
    // temporary does not.
    t.ins(op::kAdd, {dst(kTemp, 0, kXy), src(kTemp, 2), src(kTemp, 3)});
  }));
  all.push_back(ps_case("ps.1.4 texkill texdepth", 4, [&](ShaderTokens& t) {
    t.ins(op::kTexcoord, {dst(kTemp, 1, kXyz), s1}).word(op::kPhase);
    // texkill tests the coordinates of t1 directly here, while the next row tests a temporary.
    // texdepth must be in the second phase and takes its depth from r5, which the texcrd on this
    // line fills.
    t.ins(op::kTexcoord, {dst(kTemp, 5, kXyz), s0}).ins(op::kTexkill, {dst(kTexture, 1)});
    t.ins(op::kTexdepth, {dst(kTemp, 5)}).ins(op::kMov, {r0, pv0});
  }));
  all.push_back(ps_case("ps.1.4 texkill on a temporary", 4, [&](ShaderTokens& t) {
    t.ins(op::kTexcoord, {dst(kTemp, 1, kXyz), s1}).word(op::kPhase);
    // Kills on r1, written in the first phase. A temporary is a valid texkill operand only after
    // the phase marker.
    t.ins(op::kTexkill, {r1}).ins(op::kMov, {r0, pv0});
  }));
  all.push_back(ps_case("ps.1.4 arithmetic and modifiers", 4, [&](ShaderTokens& t) {
    t.ins(op::kDef, {dst(kConst, 0), float_bits(0.5f), float_bits(0.5f), float_bits(0.5f), float_bits(1)});
    // The shifts 3 and -3 are _x8 and _d8, which only ps.1.4 has. With v0 = 0.25 and v1 = 0.5 in a
    // colour channel, the mad gives (0.5 * 0.5 + 0.5) * 8 = 6, and the mul gives 6 * 0.5 / 8 =
    // 0.375.
    t.ins(op::kMad, {r1.shift(3), pv0.modifier(kTimesTwo), c0, pv1}).ins(op::kMul, {r1.shift(-3), tr1, rep(c0, 2)});
    // ps.1.4 lets cnd test any register per component, so the condition is r1 itself and not r0.a.
    // dp4 then replaces only r1.w.
    t.ins(op::kCnd, {r1, tr1, pv0, pv1}).ins(op::kCmp, {r1, tr1, pv0, c0}).ins(op::kDp4, {dst(kTemp, 1, kW), tr1, c0});
    t.ins(kLrp, {r0, tr1, pv0, pv1.modifier(kComplement)});
  }));
  all.push_back(ps_case("ps.1.4 more arithmetic, masks and modifiers", 4, [&](ShaderTokens& t) {
    // r2 is put together from three masked writes, xy, z and w, so that the co-issued pair below
    // can read all of it.
    t.ins(op::kMov, {dst(kTemp, 2, kXy).shift(2), pv0.modifier(kNegatedTimesTwo)}).ins(op::kMov, {dst(kTemp, 2, kZ), rep(pv1, 0)});
    t.ins(op::kMov, {dst(kTemp, 2, kW).shift(-2).saturate(), rep(pv1, 1)});
    t.ins(kSub, {dst(kTemp, 3, kXyz), src(kTemp, 2), pv1.modifier(kBias | kNegate)});
    t.coissue(op::kAdd, {dst(kTemp, 3, kW), src(kTemp, 2), pv0.modifier(kSignedScale | kNegate)});
    // dp3 writes the same value to every component of r0; the mul then replaces its alpha.
    t.ins(op::kDp3, {r0, src(kTemp, 3), pv0.modifier(kSignedScale)}).ins(op::kMul, {dst(kTemp, 0, kW), src(kTemp, 3), rep(pv1, 3)});
  }));
  all.push_back(ps_case("ps.1.4 _bias, _x2 and _d2", 4, [&](ShaderTokens& t) {
    // The only ps.1.4 row with plain _bias and with the shifts _x2 and _d2. Without it the
    // coverage test would miss all three.
    t.ins(op::kMul, {r1.shift(1), pv0.modifier(kBias), pv1}).ins(op::kAdd, {r0.shift(-1), tr1, pv0});
  }));
  all.push_back(ps_case("ps.1.4 negated constant", 4, [&](ShaderTokens& t) {
    // Though refused, this is the only ps.1.4 row with plain negation, and the coverage test
    // counts it from there. It must therefore still decode.
    t.ins(op::kAdd, {r0, pv0, c0.modifier(kNegate)});
  }, refusal::kConstantModifier));
  return all;
}

// v0-v3 and v15.
constexpr uint16_t kDeclaredInputs = 0x800F;

// Emits the GLSL of the imported vertex module and compiles it. An empty string means success;
// otherwise the text names the step that failed, so the caller can compare with "" and have the
// cause printed.
std::string compile_vertex(const ir::ProgramDescription& description, uint16_t attributes) {
  if (description.vertex_module == nullptr) return "no vertex module";
  vorla::shader::SemanticVertex96Options options;
  // Bit n stands for input vn, and the mask has to match the declaration the shader was created
  // with. v0 to v3 give 0x000F and v15 gives 0x8000, together 0x800F.
  options.available_attribute_mask = attributes;
  const vorla::shader::SemanticVertex96Program emitted =
      vorla::shader::emit_semantic_vertex96_glsl(*description.vertex_module, options, false);
  if (!emitted.status.ok) return std::string("emission: ") + emitted.status.reason;
  const GlslCompile compiled = compile_glsl(emitted.source, GlslStage::Vertex);
  return compiled.ok ? "" : "compile: " + compiled.log;
}

// The pixel counterpart of compile_vertex, with the same convention for its result. The emitter
// also needs flags derived from the whole program description, not from the fragment module alone.
std::string compile_pixel(const ir::ProgramDescription& description) {
  if (description.fragment_module == nullptr) return "no fragment module";
  const vorla::shader::SemanticFragmentResult emitted = vorla::shader::emit_semantic_fragment_glsl(
      description.fragment_module, ir::derive_program_flags(description), vorla::shader::PixelGlslOptions{}, false);
  if (!emitted.status.ok) return std::string("emission: ") + emitted.status.reason;
  const GlslCompile compiled = compile_glsl(emitted.emission.source, GlslStage::Fragment);
  return compiled.ok ? "" : "compile: " + compiled.log;
}

// Takes each row through the system first and then the shader API. A row ends in one of three
// ways: refused by the system, refused by the API for the named reason, or accepted, with its one
// program compiled as GLSL. Failures inside the loop are not fatal, so one bad row does not hide
// the others.
TEST(ShaderCorpusTest, WhatTheSystemAcceptsIsAcceptedAndCompiles) {
  // The refusals' reasons go to a log of our own.
  vorla::testing::ScratchFolder folder;
  vorla::testing::write_file(folder / "VORLA.ini", "[Diagnostics]\r\nLogLevel=1\r\n");
  ASSERT_TRUE(configure_logging((folder / "VORLA.ini").wstring().c_str(), (folder / "VORLA.log").wstring().c_str(),
                                folder.path().wstring().c_str()));
  // Far apart in time, so that the log's repeat limiter writes every
  // refusal of rows that share a reason.
  static uint64_t clock_ms = 0;
  // Each reading of the clock moves it on by a minute. clock_ms is static because the lambda
  // captures nothing; the clock is reset at the end of the test.
  set_log_clock_for_testing([] { return clock_ms += 60000; });
  vorla::testing::TestWindow window{L"shader corpus", 16, 16};
  vorla::testing::SystemDirect3D system;
  vorla::testing::Com<IDirect3DDevice8> reference;
  ASSERT_EQ(system.create_device(window.get(), vorla::testing::BackBuffer{16, 16, false}, reference), D3D_OK);
  vorla::testing::RecordingBridge rig;
  ShaderApi api{&rig.bridge(), nullptr};
  DeclarationTokens declaration;
  // One declaration serves all vertex rows, so it has to supply each input they read: v0 to v3 and
  // v15. Changing its elements means changing kDeclaredInputs as well.
  declaration.stream(0).element(0, kFloat3).element(1, kD3dColor).element(2, kFloat3).element(3, kFloat2);
  declaration.element(15, kFloat4).end();
  const auto* declaration_words = reinterpret_cast<const DWORD*>(declaration.data());

  std::vector<std::string> refused_by_system;
  for (const CorpusShader& c : corpus()) {
    SCOPED_TRACE(c.name);
    const auto* words = reinterpret_cast<const DWORD*>(c.tokens.data());
    DWORD reference_handle = 0;
    const HRESULT system_verdict = c.vertex
                                       ? reference->CreateVertexShader(declaration_words, words, &reference_handle,
                                                                       c.usage)
                                       : reference->CreatePixelShader(words, &reference_handle);
    if (FAILED(system_verdict)) {
      // Collected rather than failed on the spot. The row is skipped for the shader API, since
      // there is no acceptance to compare with, and the check after the loop fails if the list is
      // not empty.
      refused_by_system.push_back(c.name);
      continue;
    }
    // Only the verdict of the system was wanted, so the shader is released at once.
    if (c.vertex) reference->DeleteVertexShader(reference_handle);
    else reference->DeletePixelShader(reference_handle);

    // Clears what earlier rows sent, so that the count of CreateProgram commands below belongs to
    // this row alone.
    rig.sent.forget();
    // The size before the call marks where this row's log lines begin. Without it, the same reason
    // logged by an earlier row would satisfy the check.
    const size_t log_before = vorla::testing::read_file(folder / "VORLA.log").size();
    uint32_t handle = 0;
    const HRESULT verdict =
        c.vertex ? shader_api_create_vertex_shader(api, declaration.data(), c.tokens.data(), &handle, c.usage)
                 : shader_api_create_pixel_shader(api, c.tokens.data(), &handle);
    const std::string lines = vorla::testing::read_file(folder / "VORLA.log").substr(log_before);
    if (c.refused != nullptr) {
      // Both the result and the logged reason are checked, so a shader refused for some other
      // cause does not pass as an intended refusal.
      EXPECT_EQ(verdict, D3DERR_INVALIDCALL);
      EXPECT_NE(lines.find(std::string("reason=") + c.refused), std::string::npos) << lines;
      continue;
    }
    if (verdict != D3D_OK) {
      ADD_FAILURE() << "refused: " << lines;
      continue;
    }
    // An accepted shader must send exactly one CreateProgram. The size check also guards the
    // access to creations[0] below.
    const auto creations = rig.sent_of<ir::CreateProgram>();
    if (creations.size() != 1u) {
      ADD_FAILURE() << "no program created";
      continue;
    }
    EXPECT_EQ(c.vertex ? compile_vertex(creations[0].description, kDeclaredInputs)
                       : compile_pixel(creations[0].description),
              "");
  }
  // Every row is written as a valid shader of its version.
  EXPECT_TRUE(refused_by_system.empty()) << "first refused by the system: " << refused_by_system.front();
  shader_api_destroy(api);
  set_log_clock_for_testing(nullptr);
}

// What the rows of one shader version use, from the decoded rows.
struct Coverage {
  // The expected table fills this struct by position, so the order of the members matters.
  std::set<uint16_t> opcodes;
  std::set<uint8_t> source_modifiers;
  // Signed powers of two: -3 is _d8 and 3 is _x8.
  std::set<int> shifts;
  bool saturate = false;
  bool coissue = false;
  // Register type -> the highest register number read or written (texkill's
  // register counts as read; def's constant is not counted).
  std::map<uint8_t, uint16_t> read;
  // Only the highest number is kept for each type, so a gap below it goes unnoticed.
  std::map<uint8_t, uint16_t> written;
};

// emplace leaves an existing entry alone, and the second step raises it if the new number is
// higher. Noting r0, r11 and then r1 leaves 11.
void note_register(std::map<uint8_t, uint16_t>& tops, uint8_t type, uint16_t number) {
  const auto [it, inserted] = tops.emplace(type, number);
  if (!inserted && it->second < number) it->second = number;
}

// Decodes each row and merges what it uses into the entry of its version. A row that does not
// decode is reported as a failure and adds nothing.
std::map<std::string, Coverage> measure_corpus() {
  std::map<std::string, Coverage> versions;
  for (const CorpusShader& c : corpus()) {
    const vorla::shader::DecodedShaderProgram program = vorla::shader::decode_shader_program(
        c.tokens.data(), c.tokens.size(), false, vorla::shader::DecodeMode::Device);
    if (!program.status.ok) {
      ADD_FAILURE() << c.name << " does not decode: " << program.status.reason;
      continue;
    }
    // The pixel version comes from the decoded stream, not from the row's name. The first row of a
    // version creates its entry.
    Coverage& used = versions[c.vertex ? "vs.1.1" : "ps.1." + std::to_string(program.minor_version)];
    for (const vorla::shader::DecodedInstruction& instruction : program.instructions) {
      used.opcodes.insert(instruction.opcode);
      used.coissue |= instruction.coissue != 0;
      for (unsigned k = 0; k < instruction.source_count; ++k) {
        const vorla::shader::DecodedParameter& source = instruction.sources[k];
        used.source_modifiers.insert(source.modifier());
        note_register(used.read, source.register_type, source.register_number);
        // A relative operand also reads a0, which does not appear as a source of its own. The
        // expected read of the address register in vs.1.1 comes from here.
        if (source.relative) note_register(used.read, kAddress, 0);
      }
      // By now the opcode and sources are counted. def is left out because its destination is a
      // constant being defined; counted, it would add constants to the written registers, where
      // the table has none.
      if (!instruction.has_destination || instruction.opcode == op::kDef) continue;
      const vorla::shader::DecodedParameter& destination = instruction.destination;
      // texkill carries its register in the destination slot but only tests it. Counted as
      // written, it would add texture registers to ps.1.4, where the table expects only
      // temporaries.
      if (instruction.opcode == op::kTexkill) {
        note_register(used.read, destination.register_type, destination.register_number);
        continue;
      }
      note_register(used.written, destination.register_type, destination.register_number);
      used.shifts.insert(destination.shift());
      used.saturate |= destination.saturate();
    }
  }
  return versions;
}

// Compares by exact equality, so it fails both when a feature loses its last row and when a new
// row uses something the table lacks. A change to the corpus may therefore need a matching change
// here.
TEST(ShaderCorpusTest, CoversEveryOpcodeModifierAndRegisterOfItsVersions) {
  const std::set<uint16_t> ps11_opcodes = {op::kNop, op::kMov, op::kAdd, kSub, op::kMad, op::kMul, op::kDp3, kLrp,
                                           op::kCnd, op::kDef, op::kTexcoord, op::kTexkill, op::kTex, op::kTexbem,
                                           kTexbeml, kTexreg2ar, kTexreg2gb, kTexm3x2pad, kTexm3x2tex, kTexm3x3pad,
                                           kTexm3x3tex, kTexm3x3spec, kTexm3x3vspec};
  // Each version builds on the one before: ps.1.2 adds six opcodes to ps.1.1, and ps.1.3 adds
  // texm3x2depth.
  std::set<uint16_t> ps12_opcodes = ps11_opcodes;
  ps12_opcodes.insert({op::kDp4, op::kCmp, kTexreg2rgb, kTexdp3tex, kTexdp3, kTexm3x3});
  std::set<uint16_t> ps13_opcodes = ps12_opcodes;
  ps13_opcodes.insert(op::kTexm3x2depth);
  const std::set<uint8_t> ps11_modifiers = {0, 1, 2, 3, 4, 5, 6};  // none, -, _bias, -_bias, _bx2, -_bx2, 1-
  const std::set<int> ps11_shifts = {-1, 0, 1, 2};
  // The top of each register file in ps.1.1 to 1.3: r0-r1, v0-v1, c0-c7 and t0-t3.
  const std::map<uint8_t, uint16_t> ps11_read = {{kTemp, 1}, {kInput, 1}, {kConst, 7}, {kTexture, 3}};
  const std::map<uint8_t, uint16_t> ps11_written = {{kTemp, 1}, {kTexture, 3}};
  const std::map<std::string, Coverage> expected = {
      {"vs.1.1",
       {{op::kNop, op::kMov, op::kAdd, kSub, op::kMad, op::kMul, op::kRcp, kRsq, op::kDp3, op::kDp4, kMin, kMax, kSlt,
         kSge, kExp, kLog, kLit, kDst, kFrc, op::kM4x4, kM4x3, kM3x4, kM3x3, kM3x2, kExpp, kLogp, op::kDef},
        {0, 1},
        {0},
        false,
        false,
        {{kTemp, 11}, {kInput, 15}, {kConst, 95}, {kAddress, 0}},
        {{kTemp, 11}, {kAddress, 0}, {kRasterOut, 2}, {kColorOut, 1}, {kTexcoordOut, 7}}}},
      {"ps.1.1", {ps11_opcodes, ps11_modifiers, ps11_shifts, true, true, ps11_read, ps11_written}},
      {"ps.1.2", {ps12_opcodes, ps11_modifiers, ps11_shifts, true, true, ps11_read, ps11_written}},
      {"ps.1.3", {ps13_opcodes, ps11_modifiers, ps11_shifts, true, true, ps11_read, ps11_written}},
      {"ps.1.4",
       {{op::kNop, op::kMov, op::kAdd, kSub, op::kMad, op::kMul, op::kDp3, op::kDp4, kLrp, op::kCnd, op::kCmp,
         op::kBem, op::kDef, op::kTexcoord, op::kTexkill, op::kTex, op::kTexdepth, op::kPhase},
        {0, 1, 2, 3, 4, 5, 6, 7, kNegatedTimesTwo, kDivideByZ, kDw},
        {-3, -2, -1, 0, 1, 2, 3},
        true,
        true,
        {{kTemp, 5}, {kInput, 1}, {kConst, 7}, {kTexture, 5}},
        {{kTemp, 5}}}},
  };
  // Equal sizes, with each expected version found in the loop, mean that both maps hold the same
  // versions.
  const std::map<std::string, Coverage> measured = measure_corpus();
  ASSERT_EQ(measured.size(), expected.size());
  for (const auto& [version, want] : expected) {
    SCOPED_TRACE(version);
    const auto found = measured.find(version);
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(found, measured.end());
    const Coverage& got = found->second;
    EXPECT_EQ(got.opcodes, want.opcodes);
    EXPECT_EQ(got.source_modifiers, want.source_modifiers);
    EXPECT_EQ(got.shifts, want.shifts);
    EXPECT_EQ(got.saturate, want.saturate);
    EXPECT_EQ(got.coissue, want.coissue);
    EXPECT_EQ(got.read, want.read);
    EXPECT_EQ(got.written, want.written);
  }
}

}  // namespace
}  // namespace vorla::vk

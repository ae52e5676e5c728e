// The source import of pixel shaders 1.x: the Direct3D creation rules, the
// binding rules and the summary the sealing and the model 2/3 analysis read.

#include "runtime/shader/pixel/pixel_import.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/shader/pixel/pixel_test_shaders.h"

#if !defined(_WIN32)
#include "runtime/core/log.h"
#include "runtime/core/log_host_sink.h"
#endif

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

TEST(PixelImportOptions, DefaultsAreTheFourDocumentedWords) {
  PixelImportOptions options;
  // Fills the struct with a nonzero pattern first, so a byte that the initialiser leaves untouched
  // shows up in the words below.
  std::memset(static_cast<void*>(&options), 0xAB, sizeof options);
  init_pixel_import_options(options);
  uint32_t words[4];
  // Compares the raw layout, so the order and width of the fields count as well as their values,
  // and the expected words assume little-endian storage. The struct must hold at least 16 bytes.
  std::memcpy(words, &options, sizeof words);
  EXPECT_EQ(words[0], 0x0000FFFFu);
  EXPECT_EQ(words[1], 0x03030300u);
  EXPECT_EQ(words[2], 0x03030303u);
  EXPECT_EQ(words[3], 0x01000003u);
}

// One program with the result it must give. `write` emits the instructions without the end token,
// which the test appends; an accepted row has code None and an empty reason.
struct ImportCase {
  const char* name;
  uint32_t version;
  std::function<void(ShaderTokens&)> write;
  std::function<void(PixelImportOptions&)> configure;  // may be empty
  DecodeReason code;                                   // None: accepted
  const char* reason;
};

// For rows that keep the default test options: the test calls `configure` without a check, so
// there has to be something to call.
void no_options(PixelImportOptions&) {}

// Built once, on first use. The programs must pass the decoder, so that a refusal comes from the
// import. Where a program breaks several rules, the expected reason also fixes which one is
// reported: the rows with a broken matrix never write r0, yet they are refused for the matrix and
// not for the missing output.
const std::vector<ImportCase>& import_cases() {
  static const std::vector<ImportCase> cases = {
      {"SampleThenMove", ps1(1),
       [](ShaderTokens& p) {
         // The move is what defines the four channels of r0; the next row leaves it out and is
         // refused at the end of the shader.
         p.ins(op::kTex, {t(0)}).ins(op::kMov, {r(0), ts(0)});
       },
       no_options, DecodeReason::None, ""},
      {"SampleWithoutOutput", ps1(1), [](ShaderTokens& p) { p.ins(op::kTex, {t(0)}); }, no_options,
       DecodeReason::InvalidOperand, "shader must define all four r0 output channels"},
      {"SampleThenKillSameRegister", ps1(1),
       [](ShaderTokens& p) {
         // Both tex and texkill declare t0 in this version, so the second one is refused even
         // though it samples nothing.
         p.ins(op::kTex, {t(0)}).ins(op::kTexkill, {t(0)}).ins(op::kMov, {r(0), ts(0)});
       },
       no_options, DecodeReason::InvalidOperand, "legacy texture register declared more than once"},
      {"CoissuedRgbThenAlpha", ps1(1),
       [](ShaderTokens& p) {
         // The two halves cover r0.xyz and r0.w, which together satisfy the output rule.
         p.ins(op::kMov, {r(0, kXyz), vs_(0)}).coissue(op::kMov, {r(0, kW), vs_(1)});
       },
       no_options, DecodeReason::None, ""},
      {"CoissuedAlphaThenRgb", ps1(1),
       [](ShaderTokens& p) {
         // The same pair in reverse order is accepted too: what matters is that one half writes
         // RGB and the other alpha, whatever the wording of the refusal in the next row suggests.
         p.ins(op::kMov, {r(0, kW), vs_(1)}).coissue(op::kMov, {r(0, kXyz), vs_(0)});
       },
       no_options, DecodeReason::None, ""},
      {"CoissuedAlphaThenAlpha", ps1(1),
       [](ShaderTokens& p) {
         // The leading full move defines r0, leaving two alpha halves in one pair as the point of
         // this row.
         p.ins(op::kMov, {r(0), vs_(0)}).ins(op::kMov, {r(0, kW), vs_(1)}).coissue(op::kMov, {r(0, kW), vs_(0)});
       },
       no_options, DecodeReason::InvalidOperand, "coissue requires RGB then alpha arithmetic instructions"},
      {"OrphanCoissue", ps1(1),
       [](ShaderTokens& p) {
         // The instruction before the coissued one is a texture instruction, so there is no
         // arithmetic half to pair with.
         p.ins(op::kTex, {t(0)}).coissue(op::kMov, {r(0), ts(0)});
       },
       no_options, DecodeReason::InvalidOperand, "orphan or invalid coissue instruction"},
      {"Ps14AlphaLostAtPhase", ps1(4),
       [](ShaderTokens& p) {
         // Phase 1 writes the whole of r0, but its alpha does not survive PHASE. Phase 2 writes
         // xyz again and leaves w undefined at the end.
         p.ins(op::kMov, {r(0), cs(0)}).ins(op::kPhase, {}).ins(op::kMov, {r(0, kXyz), cs(1)});
       },
       no_options, DecodeReason::InvalidOperand, "shader must define all four r0 output channels"},
      {"Matrix3x2", ps1(1),
       [](ShaderTokens& p) {
         // The pad row in t1 and the final row in t2 are neighbours and both read t0; the result
         // can then be read from t2.
         p.ins(op::kTex, {t(0)})
             .ins(pop::kTexm3x2pad, {t(1), ts(0)})
             .ins(pop::kTexm3x2tex, {t(2), ts(0)})
             .ins(op::kMov, {r(0), ts(2)});
       },
       no_options, DecodeReason::None, ""},
      {"Matrix3x2SkipsARow", ps1(1),
       [](ShaderTokens& p) {
         // Same as the accepted case, except that the final row lands in t3 and leaves out t2.
         p.ins(op::kTex, {t(0)})
             .ins(pop::kTexm3x2pad, {t(1), ts(0)})
             .ins(pop::kTexm3x2tex, {t(3), ts(0)})
             .ins(op::kMov, {r(0), ts(3)});
       },
       no_options, DecodeReason::InvalidOperand,
       "texture matrix rows require consecutive destinations and identical sources"},
      {"MatrixFinalWithoutPad", ps1(2),
       [](ShaderTokens& p) {
         // A plain tex does not count as a pad row, so the final instruction finds no sequence to
         // finish.
         p.ins(op::kTex, {t(0)}).ins(pop::kTexm3x3, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)});
       },
       no_options, DecodeReason::InvalidOperand, "texture matrix final instruction has no PAD prefix"},
      {"MatrixPadsOfTheOtherSize", ps1(2),
       [](ShaderTokens& p) {
         // One 3x3 pad has opened the sequence, and a 3x2 pad cannot continue it.
         p.ins(op::kTex, {t(0)}).ins(pop::kTexm3x3pad, {t(1), ts(0)}).ins(pop::kTexm3x2pad, {t(2), ts(0)});
       },
       no_options, DecodeReason::InvalidOperand, "invalid number/type of texture matrix PAD rows"},
      {"Matrix3x3WithTwoRowFinal", ps1(2),
       [](ShaderTokens& p) {
         // Here the final instruction is of the wrong size, not a pad, which gives a different
         // reason from the row above.
         p.ins(op::kTex, {t(0)}).ins(pop::kTexm3x3pad, {t(1), ts(0)}).ins(pop::kTexm3x2tex, {t(2), ts(0)});
       },
       no_options, DecodeReason::InvalidOperand, "texture matrix final opcode disagrees with PAD sequence"},
      {"MatrixInterrupted", ps1(2),
       [](ShaderTokens& p) {
         // The tex on t2 comes while the matrix still waits for its remaining rows.
         p.ins(op::kTex, {t(0)}).ins(pop::kTexm3x3pad, {t(1), ts(0)}).ins(op::kTex, {t(2)});
       },
       no_options, DecodeReason::InvalidOperand, "texture matrix instructions must be consecutive"},
      {"MatrixOpenAtEnd", ps1(2),
       [](ShaderTokens& p) {
         // The sequence is still open when END arrives. This is reported ahead of the r0 channels,
         // which are undefined as well.
         p.ins(op::kTex, {t(0)}).ins(pop::kTexm3x3pad, {t(1), ts(0)});
       },
       no_options, DecodeReason::InvalidOperand, "unfinished texture matrix at shader END"},
      {"BumpUnverified", ps1(1),
       [](ShaderTokens& p) {
         // This program appears in three rows that differ in options alone: the default test
         // options refuse it, while either signed_sources_available or signed_sources_unrestricted
         // lets it through.
         p.ins(op::kTex, {t(0)}).ins(op::kTexbem, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)});
       },
       no_options, DecodeReason::UnsupportedOpcode, "TEXBEM requires caller-verified signed bump texture data"},
      {"BumpVerified", ps1(1),
       [](ShaderTokens& p) {
         p.ins(op::kTex, {t(0)}).ins(op::kTexbem, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)});
       },
       [](PixelImportOptions& o) { o.signed_sources_available = 1; }, DecodeReason::None, ""},
      {"BumpUnrestricted", ps1(1),
       [](ShaderTokens& p) {
         p.ins(op::kTex, {t(0)}).ins(op::kTexbem, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)});
       },
       [](PixelImportOptions& o) { o.signed_sources_unrestricted = 1; }, DecodeReason::None, ""},
      {"ConsumedBumpReadByArithmetic", ps1(1),
       [](ShaderTokens& p) {
         // TEXBEM has consumed t0 as bump data, so the addition may not read it as an ordinary
         // colour. Reading t1, the result, is fine, as the accepted bump rows show.
         p.ins(op::kTex, {t(0)}).ins(op::kTexbem, {t(1), ts(0)}).ins(op::kAdd, {r(0), ts(0), ts(1)});
       },
       [](PixelImportOptions& o) { o.signed_sources_available = 1; }, DecodeReason::InvalidOperand,
       "consumed bump components must be overwritten before ordinary reads"},
      {"ConsumedBumpOverwrittenThenRead", ps1(1),
       [](ShaderTokens& p) {
         // The move replaces the consumed contents of t0 before the addition reads it, which lifts
         // the restriction of the previous row.
         p.ins(op::kTex, {t(0)})
             .ins(op::kTexbem, {t(1), ts(0)})
             .ins(op::kMov, {t(0), vs_(0)})
             .ins(op::kAdd, {r(0), ts(0), ts(1)});
       },
       [](PixelImportOptions& o) { o.signed_sources_available = 1; }, DecodeReason::None, ""},
      {"PhaseFirst", ps1(4),
       [](ShaderTokens& p) {
         // Nothing executable stands before PHASE, so phase 1 would be empty.
         p.ins(op::kPhase, {}).ins(op::kMov, {r(0), vs_(0)});
       },
       no_options, DecodeReason::InvalidPhase, "PHASE requires executable code before and after it"},
      {"CubeAndDepthStage", ps1(1),
       [](ShaderTokens& p) {
         // The program samples nothing and would pass with default options. The options are
         // checked on their own, so a contradictory binding is refused even for a stage the shader
         // does not use.
         p.ins(op::kMov, {r(0), vs_(0)});
       },
       [](PixelImportOptions& o) {
         // Value 2 sets bit 1 in both masks, which makes stage 1 a cube and a depth stage at once.
         o.cube_mask = 2;
         o.depth_mask = 2;
       },
       DecodeReason::UnsupportedOpcode, "depth samplers require individual 2D bindings"},
      {"ProjectedCubeStage", ps1(1),
       [](ShaderTokens& p) {
         p.ins(op::kMov, {r(0), vs_(0)});
       },
       [](PixelImportOptions& o) {
         // Bit 0 in both masks: stage 0 is a cube and projected at the same time.
         o.cube_mask = 1;
         o.projected_mask = 1;
       },
       DecodeReason::UnsupportedOpcode, "projected PS1 cube lookup is not integrated"},
      {"ProjectionComponentBeyondW", ps1(1),
       [](ShaderTokens& p) {
         p.ins(op::kMov, {r(0), vs_(0)});
       },
       [](PixelImportOptions& o) {
         // Mask 4 is bit 2, so entry 2 of projection_components is the one that counts. Components
         // 0 to 3 mean x to w, and 4 is the first value outside.
         o.projected_mask = 4;
         o.projection_components[2] = 4;
       },
       DecodeReason::InvalidOperand, "projected texture denominator component exceeds xyzw"},
      {"UnsupportedOpcode", ps1(1),
       [](ShaderTokens& p) {
         // There are no pad rows either, but the opcode itself is refused before the matrix
         // sequence is considered.
         p.ins(op::kTex, {t(0)}).ins(pop::kTexm3x3tex, {t(1), ts(0)});
       },
       no_options, DecodeReason::UnsupportedOpcode,
       "opcode requires unsupported texture dimensionality or unimplemented depth/matrix semantics"},
      {"DefAfterCode", ps1(1),
       [](ShaderTokens& p) {
         // The move already counts as executable code, so the definition comes too late.
         p.ins(op::kMov, {r(0), vs_(0)}).ins(op::kDef, {dst(kConst, 0), 0, 0, 0, 0});
       },
       no_options, DecodeReason::InvalidOperand,
       "DEF requires one unmodified full constant before executable instructions"},
      {"DefTwice", ps1(1),
       [](ShaderTokens& p) {
         // Both definitions carry the same values; a constant may still be defined just once.
         p.ins(op::kDef, {dst(kConst, 1), 0, 0, 0, 0})
             .ins(op::kDef, {dst(kConst, 1), 0, 0, 0, 0})
             .ins(op::kMov, {r(0), cs(1)});
       },
       no_options, DecodeReason::InvalidOperand,
       "DEF requires one unmodified full constant before executable instructions"},
      {"TemporaryReadBeforeWrite", ps1(1),
       [](ShaderTokens& p) {
         // Nothing has written r1, so its components are not available to the move.
         p.ins(op::kMov, {r(0), rs(1)});
       },
       no_options, DecodeReason::InvalidOperand, "temporary source component read before write or after PHASE loss"},
      // Modified constants: valid up to PS 1.3 (with the modifiers of the
      // version; the decoder refuses _x2 there), refused in PS 1.4.
      {"NegatedConstant", ps1(1),
       [](ShaderTokens& p) {
         p.ins(op::kMov, {r(0), cs(0).modifier(kNegate)});
       },
       no_options, DecodeReason::None, ""},
      {"SignedScaledConstant", ps1(3),
       [](ShaderTokens& p) {
         p.ins(op::kAdd, {r(0), cs(0).modifier(kSignedScale), vs_(0)});
       },
       no_options, DecodeReason::None, ""},
      {"NegatedConstantInPs14", ps1(4),
       [](ShaderTokens& p) {
         // The program of NegatedConstant with another version: the modifier that passes in 1.1 is
         // refused in 1.4.
         p.ins(op::kMov, {r(0), cs(0).modifier(kNegate)});
       },
       no_options, DecodeReason::InvalidOperand, "PS1.x source modifiers cannot be applied to constants"},
      {"DoubledConstantInPs14", ps1(4),
       [](ShaderTokens& p) {
         p.ins(op::kMov, {r(0), cs(0).modifier(kTimesTwo)});
       },
       no_options, DecodeReason::InvalidOperand, "PS1.x source modifiers cannot be applied to constants"},
      {"LegacyCndCondition", ps1(1),
       [](ShaderTokens& p) {
         // The first move defines r0, so reading it is fine; the refusal is about the condition,
         // which names the whole register where r0.a is required.
         p.ins(op::kMov, {r(0), vs_(0)}).ins(op::kCnd, {r(0), rs(0), vs_(0), vs_(1)});
       },
       no_options, DecodeReason::InvalidOperand, "legacy CND condition must be unmodified r0.a"},
      {"LegacyCmpAlias", ps1(2),
       [](ShaderTokens& p) {
         // r0 is defined beforehand, which leaves its double role as destination and first source
         // as the point of this row.
         p.ins(op::kMov, {r(0), vs_(0)}).ins(op::kCmp, {r(0), rs(0), vs_(0), vs_(1)});
       },
       no_options, DecodeReason::InvalidOperand, "legacy CMP destination cannot alias its sources"},
      {"TextureAfterArithmetic", ps1(1),
       [](ShaderTokens& p) {
         // This version has no PHASE that could open a new texture block, so a tex after the first
         // arithmetic instruction has no valid place.
         p.ins(op::kMov, {r(0), vs_(0)}).ins(op::kTex, {t(0)});
       },
       no_options, DecodeReason::InvalidOperand, "texture addressing must precede arithmetic within its phase"},
      {"UnavailableSampler", ps1(1),
       [](ShaderTokens& p) {
         // Mask 1 leaves stage 0 alone available, while the tex on t1 needs stage 1.
         p.ins(op::kTex, {t(1)}).ins(op::kMov, {r(0), ts(1)});
       },
       [](PixelImportOptions& o) { o.available_samplers = 1; }, DecodeReason::InvalidOperand,
       "texture instruction requires an unavailable 2D sampler"},
      {"UnavailableCoordinate", ps1(1),
       [](ShaderTokens& p) {
         // Same program as the row above with the sampler present but coordinate 1 missing. The
         // code differs as well: InvalidRegister instead of InvalidOperand.
         p.ins(op::kTex, {t(1)}).ins(op::kMov, {r(0), ts(1)});
       },
       [](PixelImportOptions& o) { o.available_coordinates = 1; }, DecodeReason::InvalidRegister,
       "legacy texture coordinate input unavailable"},
      {"DepthStageDependentRead", ps1(1),
       [](ShaderTokens& p) {
         // Mask 2 marks stage 1, the destination of the dependent read, as depth. The first tex on
         // stage 0 is not affected.
         p.ins(op::kTex, {t(0)}).ins(pop::kTexreg2ar, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)});
       },
       [](PixelImportOptions& o) { o.depth_mask = 2; }, DecodeReason::UnsupportedOpcode,
       "dependent PS1 depth sampling is not integrated"},
      {"CubeStageTwoCoordinateRead", ps1(1),
       [](ShaderTokens& p) {
         // Stage 1 is a cube here, but this instruction supplies two coordinates, too few to
         // address one.
         p.ins(op::kTex, {t(0)}).ins(pop::kTexreg2gb, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)});
       },
       [](PixelImportOptions& o) { o.cube_mask = 2; }, DecodeReason::UnsupportedOpcode,
       "two-coordinate dependent instruction cannot sample a cube"},
      {"LaterSourceRegister", ps1(1),
       [](ShaderTokens& p) {
         // t1 has been written by the time it is read, yet that is not enough: the source needs a
         // lower register number than the destination, and here t1 feeds t0.
         p.ins(op::kTex, {t(1)}).ins(pop::kTexreg2ar, {t(0), ts(1)}).ins(op::kMov, {r(0), ts(0)});
       },
       no_options, DecodeReason::InvalidRegister, "dependent legacy texture source must be a preceding t register"},
      {"Bx2OnNonMatrixInPs11", ps1(1),
       [](ShaderTokens& p) {
         p.ins(op::kTex, {t(0)})
             .ins(pop::kTexreg2ar, {t(1), ts(0).modifier(kSignedScale)})
             .ins(op::kMov, {r(0), ts(1)});
       },
       no_options, DecodeReason::UnsupportedModifier, "PS1.1 _bx2 is allowed only for texture matrix instructions"},
      {"SaturatedTexture", ps1(1),
       [](ShaderTokens& p) {
         p.ins(op::kTex, {t(0).saturate()}).ins(op::kMov, {r(0), ts(0)});
       },
       no_options, DecodeReason::UnsupportedModifier, "texture instruction result modifiers are unsupported/invalid"},
      {"PartialLegacyTextureDestination", ps1(1),
       [](ShaderTokens& p) {
         // The mask covers two channels, whereas the legacy form has to write the whole register.
         p.ins(op::kTex, {t(0, kXy)}).ins(op::kMov, {r(0), ts(0)});
       },
       no_options, DecodeReason::InvalidRegister, "legacy texture instruction requires full t0..t3 destination"},
      {"Ps14DependentRead", ps1(4),
       [](ShaderTokens& p) {
         // r1.xyz is written in phase 1, survives PHASE and serves as the coordinate in phase 2.
         // The next two rows break this pattern in different ways.
         p.ins(pop::kTexcrd, {r(1, kXyz), ts(0)})
             .ins(op::kPhase, {})
             .ins(pop::kTexld, {r(2), rs(1)})
             .ins(op::kMov, {r(0), rs(2)});
       },
       no_options, DecodeReason::None, ""},
      {"Ps14DependentReadInPhase1", ps1(4),
       [](ShaderTokens& p) {
         // The same read placed before PHASE is refused as an unavailable register, because r1 was
         // filled in the same phase.
         p.ins(pop::kTexcrd, {r(1, kXyz), ts(0)})
             .ins(pop::kTexld, {r(2), rs(1)})
             .ins(op::kPhase, {})
             .ins(op::kMov, {r(0), vs_(0)});
       },
       no_options, DecodeReason::InvalidRegister, "dependent texture source is unavailable in this phase"},
      {"Ps14DependentReadWithoutPhase", ps1(4),
       [](ShaderTokens& p) {
         // With no PHASE in the program at all, the read fails on initialisation instead and gives
         // InvalidOperand, not InvalidRegister.
         p.ins(pop::kTexcrd, {r(1, kXyz), ts(0)}).ins(pop::kTexld, {r(0), rs(1)});
       },
       no_options, DecodeReason::InvalidOperand, "dependent texld requires XYZ initialized in the previous phase"},
      {"Ps14ProjectedByW", ps1(4),
       [](ShaderTokens& p) {
         // Division by w needs the xyw selection on the source; the next row drops the selection,
         // keeps the modifier and is refused.
         p.ins(pop::kTexld, {r(0), xyw(ts(0)).modifier(kDivideByW)});
       },
       no_options, DecodeReason::None, ""},
      {"Ps14DivideByWNeedsXyw", ps1(4),
       [](ShaderTokens& p) {
         p.ins(pop::kTexld, {r(0), ts(0).modifier(kDivideByW)});
       },
       no_options, DecodeReason::InvalidOperand, "_dw requires tN.xyw"},
      {"Ps14DivideByZOnIterator", ps1(4),
       [](ShaderTokens& p) {
         // _dz belongs to reads through a temporary register, and t0 is an iterator.
         p.ins(pop::kTexld, {r(0), ts(0).modifier(kDivideByZ)});
       },
       no_options, DecodeReason::InvalidOperand, "_dz requires dependent texld rN.xyz"},
      {"Ps14BadSelector", ps1(4),
       [](ShaderTokens& p) {
         p.ins(pop::kTexld, {r(0), ts(0).swizzle(1, 0, 2, 3)});
       },
       no_options, DecodeReason::UnsupportedModifier, "PS1.4 texture selector must be xyz/default or xyw"},
      {"Ps14InconsistentSelector", ps1(4),
       [](ShaderTokens& p) {
         // Each selection is valid by itself. The refusal comes from reading t0 as xyz in one
         // instruction and as xyw in another.
         p.ins(pop::kTexld, {r(0), ts(0)}).ins(pop::kTexld, {r(1), xyw(ts(0))});
       },
       no_options, DecodeReason::InvalidOperand, "inconsistent xyz/xyw selection for the same iterator"},
      {"Ps14TexcrdMask", ps1(4),
       [](ShaderTokens& p) {
         // TEXCRD yields two or three components, so a full four-channel mask claims one that it
         // does not define.
         p.ins(pop::kTexcrd, {r(0), ts(0)});
       },
       no_options, DecodeReason::InvalidOperand, "TEXCRD mask must match its defined rg/rgb result"},
      {"Ps14PartialTexld", ps1(4),
       [](ShaderTokens& p) {
         // The opposite rule to TEXCRD: TEXLD must write the four channels.
         p.ins(pop::kTexld, {r(0, kXyz), ts(0)});
       },
       no_options, DecodeReason::InvalidOperand, "TEXLD needs full destination and a bound sampler"},
      {"Ps14DestinationBeyondR5", ps1(4),
       [](ShaderTokens& p) {
         p.ins(pop::kTexld, {t(0), ts(0)});
       },
       no_options, DecodeReason::InvalidRegister, "PS1.4 texture destination requires r0..r5"},
      {"Ps14ProjectedCube", ps1(4),
       [](ShaderTokens& p) {
         // The accepted program of Ps14ProjectedByW, refused once stage 0 is bound as a cube.
         p.ins(pop::kTexld, {r(0), xyw(ts(0)).modifier(kDivideByW)});
       },
       [](PixelImportOptions& o) { o.cube_mask = 1; }, DecodeReason::UnsupportedModifier,
       "projected PS1.4 cube lookup is not integrated"},
      {"Ps14ProjectedDepth", ps1(4),
       [](ShaderTokens& p) {
         // There is no _dw here: selecting xyw is already treated as projection when the stage is
         // a depth stage.
         p.ins(pop::kTexld, {r(0), xyw(ts(0))});
       },
       [](PixelImportOptions& o) { o.depth_mask = 1; }, DecodeReason::UnsupportedModifier,
       "PS1.4 projected depth lookup is not integrated"},
      {"Ps14ColorInPhase1", ps1(4),
       [](ShaderTokens& p) {
         // The first move reads v0 before PHASE, where colours cannot be read. The same move after
         // PHASE is allowed, as the Texdepth row shows.
         p.ins(op::kMov, {r(0), vs_(0)}).ins(op::kPhase, {}).ins(op::kMov, {r(0), vs_(0)});
       },
       no_options, DecodeReason::InvalidOperand, "PS1.4 color input is unavailable in phase 1"},
      {"Ps14IteratorReadByArithmetic", ps1(4),
       [](ShaderTokens& p) {
         // An iterator has to go through texld or texcrd into a temporary register before
         // arithmetic can use it.
         p.ins(op::kMov, {r(0), ts(0)});
       },
       no_options, DecodeReason::InvalidOperand, "PS1.4 texture iterator cannot be read by arithmetic"},
      {"Texdepth", ps1(4),
       [](ShaderTokens& p) {
         // TEXCRD fills r5 in phase 1, so r5.rg is defined when TEXDEPTH reads it in phase 2. The
         // closing move is still needed for r0.
         p.ins(pop::kTexcrd, {r(5, kXyz), ts(0)})
             .ins(op::kPhase, {})
             .ins(op::kTexdepth, {r(5)})
             .ins(op::kMov, {r(0), vs_(0)});
       },
       no_options, DecodeReason::None, ""},
      {"TexdepthWithoutPhase", ps1(4),
       [](ShaderTokens& p) {
         // The Texdepth program without its PHASE: r5 is initialised, but there is no phase 2.
         p.ins(pop::kTexcrd, {r(5, kXyz), ts(0)}).ins(op::kTexdepth, {r(5)}).ins(op::kMov, {r(0), vs_(0)});
       },
       no_options, DecodeReason::InvalidOperand, "TEXDEPTH requires initialized r5.rg in phase 2 after PHASE"},
      {"R5ReadAfterTexdepth", ps1(4),
       [](ShaderTokens& p) {
         // TEXDEPTH uses up r5, so the later move can no longer read it although phase 1 had
         // written it.
         p.ins(pop::kTexcrd, {r(5, kXyz), ts(0)})
             .ins(op::kPhase, {})
             .ins(op::kTexdepth, {r(5)})
             .ins(op::kMov, {r(0), rs(5)});
       },
       no_options, DecodeReason::InvalidOperand, "r5 is unavailable after TEXDEPTH"},
      {"Ps14KillOnTemporary", ps1(4),
       [](ShaderTokens& p) {
         // Version 1.4 accepts a temporary register here once its xyz is written; the next row
         // shows that 1.1 refuses that register file.
         p.ins(pop::kTexcrd, {r(1, kXyz), ts(0)}).ins(op::kTexkill, {r(1)}).ins(op::kMov, {r(0), cs(0)});
       },
       no_options, DecodeReason::None, ""},
      {"LegacyKillOnTemporary", ps1(1),
       [](ShaderTokens& p) {
         p.ins(op::kTexkill, {r(1)}).ins(op::kMov, {r(0), vs_(0)});
       },
       no_options, DecodeReason::InvalidRegister, "TEXKILL register file invalid"},
      {"KillOnUnavailableCoordinate", ps1(1),
       [](ShaderTokens& p) {
         // Mask 3 provides coordinates 0 and 1, and the kill asks for t2.
         p.ins(op::kTexkill, {t(2)}).ins(op::kMov, {r(0), vs_(0)});
       },
       [](PixelImportOptions& o) { o.available_coordinates = 3; }, DecodeReason::InvalidRegister,
       "TEXKILL coordinate unavailable"},
      {"BemInPhase1", ps1(4),
       [](ShaderTokens& p) {
         // BEM stands before PHASE, writes exactly .rg and takes its second source from r1, which
         // texld has just filled. The two rows after this each break one of these conditions.
         p.ins(pop::kTexld, {r(1), ts(1)})
             .ins(op::kBem, {r(2, kXy), cs(0), rs(1)})
             .ins(op::kPhase, {})
             .ins(op::kMov, {r(0), vs_(0)});
       },
       no_options, DecodeReason::None, ""},
      {"BemWithoutPhase", ps1(4),
       [](ShaderTokens& p) {
         p.ins(pop::kTexld, {r(1), ts(1)}).ins(op::kBem, {r(0, kXy), cs(0), rs(1)});
       },
       no_options, DecodeReason::InvalidOperand, "BEM requires one phase-1 .rg instruction"},
      {"BemFromConstant", ps1(4),
       [](ShaderTokens& p) {
         // The constant as first source is fine, as the accepted row shows; the second source is
         // what must be a temporary register.
         p.ins(op::kBem, {r(2, kXy), cs(0), cs(1)}).ins(op::kPhase, {}).ins(op::kMov, {r(0), vs_(0)});
       },
       no_options, DecodeReason::InvalidOperand, "BEM second source must be a temporary register"},
  };
  return cases;
}

// Builds, decodes and imports each program in turn, then compares code, text and the ok flag,
// which has to agree with the code.
TEST(PixelImport, CreationAndBindingRules) {
  for (const ImportCase& c : import_cases()) {
    SCOPED_TRACE(c.name);
    ShaderTokens tokens(c.version);
    c.write(tokens);
    tokens.end();
    const DecodedShaderProgram program = decode_ps(tokens);
    // A program that the decoder refuses would say nothing about the import, so it is reported and
    // skipped while the other rows still run.
    EXPECT_TRUE(program.status.ok) << program.status.reason;
    if (!program.status.ok) continue;
    // Fresh options for each row, so that masks set by one case do not leak into the next.
    PixelImportOptions options = default_pixel_options();
    c.configure(options);
    const PixelImportResult result = import_pixel_source(program, options, false);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_STREQ(result.status.reason, c.reason);
    EXPECT_EQ(result.status.ok, c.code == DecodeReason::None);
  }
}

// The decoder already refuses some of these scales; the import holds the
// rule on its own, so the shift is set on the decoded instruction.
TEST(PixelImport, ResultScaleRangeDependsOnVersion) {
  struct Row {
    uint32_t minor;
    int8_t shift;
    bool accepted;
  };
  // The rows sit around the limits. Minor versions 1 to 3 take shifts from -1 to 2, so 3 and -2
  // are refused there; 1.4 reaches from -3 to 3.
  const Row rows[] = {{1, 2, true},   {1, 3, false}, {4, 3, true},  {3, -1, true},
                      {3, -2, false}, {4, -2, true}, {4, -3, true}, {2, -3, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "ps.1." << row.minor << " shift " << int(row.shift));
    ShaderTokens p(ps1(row.minor));
    p.ins(op::kMul, {r(0), cs(0), cs(1)}).end();
    DecodedShaderProgram program = decode_ps(p);
    ASSERT_TRUE(program.status.ok);
    // The shift lives in an unsigned byte, so -1 is stored as 0xFF and the import has to read it
    // back as signed. Row {3, -1} would fail if it did not.
    program.instructions[0].destination.components[2] = static_cast<uint8_t>(row.shift);
    const PixelImportResult result = import_pixel_source(program, default_pixel_options(), false);
    EXPECT_EQ(result.status.ok, row.accepted);
    if (!row.accepted) {
      EXPECT_STREQ(result.status.reason, "result scale unavailable in this version");
    }
  }
}

// The masks have one bit per stage or coordinate, so 1 means stage 0 and t0. A 2D lookup without
// projection reads just x and y of its coordinate, and the texture instruction counts as
// executable like the move.
TEST(PixelImport, SummaryOfASampledMove) {
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).ins(op::kMov, {r(0), ts(0)}).end();
  const PixelImportResult result = import_ps(p);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_EQ(result.summary.samplers_used, 1);
  EXPECT_EQ(result.summary.coordinates_read, 1);
  EXPECT_EQ(result.summary.coordinate_components[0], kXy);
  EXPECT_EQ(result.summary.colors_read, 0);
  EXPECT_EQ(result.summary.executable_instruction_count, 2u);
  EXPECT_EQ(result.summary.instruction_count, 2u);
}

TEST(PixelImport, CoissuedPairCountsOncePairedAndTwiceExecutable) {
  ShaderTokens p(ps1(1));
  // The two halves read different colours through different channels, so the summary can show
  // which half contributed what.
  p.ins(op::kMov, {r(0, kXyz), vs_(0)}).coissue(op::kMov, {r(0, kW), alpha(vs_(1))}).end();
  const PixelImportResult result = import_ps(p);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_EQ(result.summary.coissued_pair_count, 1u);
  EXPECT_EQ(result.summary.executable_instruction_count, 2u);
  // Bits 0 and 1 for v0 and v1. The components follow from what each half uses: xyz through the
  // RGB mask, and w through the alpha selection.
  EXPECT_EQ(result.summary.colors_read, 3);
  EXPECT_EQ(result.summary.color_components[0], kXyz);
  EXPECT_EQ(result.summary.color_components[1], kW);
}

// The first half is valid and the second reads r1, which was never written, so the status has to
// point at the second instruction.
TEST(PixelImport, PartnerRefusalNamesThePartner) {
  ShaderTokens p(ps1(1));
  p.ins(op::kMov, {r(0, kXyz), vs_(0)}).coissue(op::kMov, {r(0, kW), rs(1)}).end();
  const DecodedShaderProgram program = decode_ps(p);
  const PixelImportResult result = import_pixel_source(program, default_pixel_options(), false);
  ASSERT_FALSE(result.status.ok);
  EXPECT_STREQ(result.status.reason, "temporary source component read before write or after PHASE loss");
  // Both halves are moves, so the token cannot tell them apart; the offset is what identifies the
  // partner.
  EXPECT_EQ(result.status.offset, program.instructions[1].token_offset);
  EXPECT_EQ(result.status.token, uint32_t{op::kMov});
}

TEST(PixelImport, MatrixAndBumpSummaries) {
  ShaderTokens matrix(ps1(1));
  matrix.ins(op::kTex, {t(0)})
      .ins(pop::kTexm3x2pad, {t(1), ts(0)})
      .ins(pop::kTexm3x2tex, {t(2), ts(0)})
      .ins(op::kMov, {r(0), ts(2)})
      .end();
  const PixelImportResult m = import_ps(matrix);
  ASSERT_TRUE(m.status.ok) << m.status.reason;
  // Bits 0 and 2: the pad row in t1 reads its coordinate but samples nothing, so bit 1 stays
  // clear. Each matrix row uses three coordinate components.
  EXPECT_EQ(m.summary.samplers_used, 0b101);
  EXPECT_EQ(m.summary.coordinate_components[1], kXyz);
  EXPECT_EQ(m.summary.coordinate_components[2], kXyz);

  ShaderTokens bump(ps1(1));
  bump.ins(op::kTex, {t(0)}).ins(op::kTexbem, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)}).end();
  PixelImportOptions options = default_pixel_options();
  options.signed_sources_available = 1;
  // Bit 1 makes stage 1 projected, and component 2 selects z as the divisor. That adds z to the xy
  // the lookup needs, giving the xyz expected below.
  options.projected_mask = 2;
  options.projection_components[1] = 2;
  const PixelImportResult b = import_ps(bump, options);
  ASSERT_TRUE(b.status.ok) << b.status.reason;
  // Only stage 0, which supplies the bump data, needs signed data; both stages are sampled.
  EXPECT_EQ(b.summary.signed_samplers, 1);
  EXPECT_EQ(b.summary.bump_used, 1);
  EXPECT_EQ(b.summary.samplers_used, 0b11);
  EXPECT_EQ(b.summary.coordinate_components[1], kXyz);  // xy and the projection component z
}

TEST(PixelImport, DefinitionsAndPhaseFlags) {
  ShaderTokens p(ps1(4));
  // Register c3 holds values within -1 to 1, which must come back unchanged, while the first two
  // values of c4 lie outside that range.
  p.ins(op::kDef, {dst(kConst, 3), float_bits(0.5f), float_bits(-1.0f), 0, float_bits(1.0f)})
      .ins(op::kDef, {dst(kConst, 4), float_bits(2.0f), float_bits(-1.5f), float_bits(0.25f), float_bits(1.0f)})
      .ins(pop::kTexcrd, {r(5, kXyz), ts(0)})
      .ins(op::kPhase, {})
      .ins(op::kTexdepth, {r(5)})
      .ins(op::kTexkill, {t(1)})
      .ins(op::kMov, {r(0), cs(3)})
      .end();
  const PixelImportResult result = import_ps(p);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_EQ(result.summary.constants[3].defined, 1);
  EXPECT_EQ(result.summary.constants[3].words[1], float_bits(-1.0f));
  // 2.0 becomes 1.0 and -1.5 becomes -1.0; 0.25 and 1.0 are kept as written.
  EXPECT_EQ(result.summary.constants[4].words, (std::array<uint32_t, 4>{float_bits(1.0f), float_bits(-1.0f),
                                                                        float_bits(0.25f), float_bits(1.0f)}))
      << "definitions beyond -1..1 read as the nearest end";
  EXPECT_EQ(result.summary.constants[2].defined, 0);
  EXPECT_EQ(result.summary.phase_present, 1);
  EXPECT_EQ(result.summary.depth_written, 1);
  EXPECT_EQ(result.summary.texture_kill_used, 1);
  // TEXCRD, TEXDEPTH, TEXKILL and the move make four. The total of seven adds the two definitions
  // and PHASE, which do not count as executable.
  EXPECT_EQ(result.summary.executable_instruction_count, 4u);
  EXPECT_EQ(result.summary.instruction_count, 7u);
  EXPECT_EQ(result.summary.coordinate_components[0], kXyz);
  // The kill is the sole user of t1 and tests three components, so it counts as a coordinate read
  // even though nothing is sampled.
  EXPECT_EQ(result.summary.coordinate_components[1], kXyz);
}

TEST(PixelImport, InstructionSafetyLimit) {
  ShaderTokens p(ps1(1));
  p.ins(op::kMov, {r(0), vs_(0)}).end();
  DecodedShaderProgram program = decode_ps(p);
  ASSERT_TRUE(program.status.ok);
  DecodedInstruction nop;
  // 4095 default instructions and the move make 4096, the largest accepted count; the further one
  // inserted below makes 4097. They go in front, so the move still ends the program and defines
  // r0.
  program.instructions.insert(program.instructions.begin(), 4095, nop);
  EXPECT_TRUE(import_pixel_source(program, default_pixel_options(), false).status.ok);
  program.instructions.insert(program.instructions.begin(), nop);
  const PixelImportResult refused = import_pixel_source(program, default_pixel_options(), false);
  EXPECT_EQ(refused.status.code, DecodeReason::InstructionLimit);
  EXPECT_STREQ(refused.status.reason, "pixel instruction safety limit exceeded");
  EXPECT_EQ(refused.status.offset, 0u);
}

// The first program has a 1.1 version of the vertex stage and the second is a pixel shader of a
// later model, so neither a matching number nor a matching stage is enough alone.
TEST(PixelImport, RefusesOtherStagesAndVersions) {
  ShaderTokens vs11(kVs11);
  vs11.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).end();
  EXPECT_EQ(import_ps(vs11).status.code, DecodeReason::UnsupportedVersion);
  ShaderTokens ps20(ps(2, 0));
  ps20.ins2(op::kMov, {dst(kPixelColorOut, 0), src(kConst, 0)}).end();
  const PixelImportResult refused = import_ps(ps20);
  EXPECT_EQ(refused.status.code, DecodeReason::UnsupportedVersion);
  EXPECT_STREQ(refused.status.reason, "Source import requires PS 1.1 through 1.4");
}

#if !defined(_WIN32)
TEST(PixelImport, RefusalIsLoggedOnlyWhenAsked) {
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).end();
  // The host sink keeps the lines of earlier tests, which would upset both the empty check and the
  // count of one.
  clear_host_log_lines();
  import_ps(p, default_pixel_options(), false);
  EXPECT_TRUE(host_log_lines().empty());
  import_ps(p, default_pixel_options(), true);
  const std::vector<std::string> lines = host_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The missing output belongs to the shader as a whole, so the line carries offset 0 and token 0,
  // not those of the tex instruction.
  EXPECT_EQ(lines[0],
            "[ERROR] pixel source import code=invalid_operand offset=0 token=00000000 reason=shader must define all "
            "four r0 output channels");
}
#endif

}  // namespace
}  // namespace vorla::shader

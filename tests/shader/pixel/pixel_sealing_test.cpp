// Sealing of pixel shaders 1.x: the fixed fragment interface, the operation
// sequences each Direct3D construct lowers to, and the translation of module
// builder refusals.

#include "runtime/shader/pixel/pixel_sealing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/shader/module_description.h"
#include "runtime/shader/pixel/pixel_sealing_testing.h"
#include "tests/shader/pixel/pixel_test_shaders.h"

#if !defined(_WIN32)
#include "runtime/core/log.h"
#include "runtime/core/log_host_sink.h"
#endif

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;
using ir::shader::Module;
using ir::shader::Operation;

// Operation stores its opcode as a raw byte, so expected kinds are cast to the same type before
// comparison.
uint8_t kind(OperationKind k) { return static_cast<uint8_t>(k); }

// Returns a reference into result.module, so the PixelSealResult must be a named object that
// outlives every use of the reference. The checks here are EXPECTs because ASSERT needs a void
// function. After a refusal the caller therefore carries on with the shared empty Module instead
// of a null dereference, and its own size ASSERT normally ends the test.
const Module& sealed_module(const PixelSealResult& result) {
  EXPECT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_NE(result.module, nullptr);
  static const Module empty;
  return result.module ? *result.module : empty;
}

TEST(PixelSealing, SampledMoveGivesThreeOperationsOnTheFixedInterface) {
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).ins(op::kMov, {r(0), ts(0)}).end();
  const PixelSealResult result = seal_ps(p);
  const Module& m = sealed_module(result);
  ASSERT_EQ(m.operations.size(), 3u);
  EXPECT_EQ(m.operations[0].opcode, kind(OperationKind::Sample));
  // Temporaries hold both register files: r0 is temporary 0 and t0 is temporary 6, which is why
  // the move below reads index 6.
  EXPECT_EQ(m.operations[0].dest_index, 6);
  EXPECT_EQ(m.operations[0].operands[0].storage, kOperandInput);
  // The two colours come first in the inputs, so coordinate set n is input n + 2; set 0 is input 2
  // and set 7 is input 9.
  EXPECT_EQ(m.operations[0].operands[0].index, 2);
  EXPECT_EQ(m.operations[0].projection, kProjectionFromSignature);
  EXPECT_EQ(m.operations[1].opcode, kind(OperationKind::Move));
  EXPECT_EQ(m.operations[1].dest_index, 0);
  EXPECT_EQ(m.operations[1].operands[0].index, 6);
  // The last operation has no instruction of its own: it copies r0 to colour output 0 once the
  // program has ended.
  EXPECT_EQ(m.operations[2].dest_storage, kDestinationOutput);
  EXPECT_EQ(m.operations[2].dest_index, 0);
  ASSERT_EQ(m.samplers.size(), 1u);
  EXPECT_EQ(m.samplers[0], (SamplerRecord{0, 7, 0}));
  // Header, inputs and outputs of every sealed module.
  EXPECT_EQ(m.stage, ir::shader::kStageFragment);
  EXPECT_EQ(m.temporary_count, 16);
  EXPECT_EQ(m.uniform_rows, 24);
  EXPECT_EQ(m.temporaries_defined, 0);
  EXPECT_EQ(m.numeric_flags, (std::array<uint8_t, 5>{0, 0, 0, 1, 0}));
  EXPECT_EQ(m.numeric_modes, (std::array<uint8_t, 4>{1, 0, 2, 1}));
  // All ten inputs are declared although this shader reads only one coordinate set, because the
  // interface does not depend on use.
  ASSERT_EQ(m.inputs.size(), 10u);
  EXPECT_EQ(m.inputs[1], (InputRecord{1, 0xF, kInputColor, 1, 1, 1, 1}));
  EXPECT_EQ(m.inputs[9], (InputRecord{9, 0xF, kInputTexcoord, 7, 0, 0, 1}));
  ASSERT_EQ(m.outputs.size(), 1u);
  EXPECT_EQ(m.outputs[0], (OutputRecord{kOutputColor, 0, 0xF, kInitNone, kSaturateNone}));
  // One offset per operation, counted in tokens. The version token is 0, tex with its destination
  // takes 1 and 2, and mov starts at 3. The added output move borrows the offset of the last
  // instruction, hence the second 3.
  EXPECT_EQ(result.operation_token_offsets, (std::vector<uint32_t>{1, 3, 3}));
  EXPECT_EQ(result.summary.samplers_used, 1);
}

// texdepth works on r5 in the second phase, so texcrd has to fill r5 before the phase marker. The
// depth result bypasses the temporaries and goes straight to output 1, with only the x component
// written.
TEST(PixelSealing, TexdepthAddsADepthOutput) {
  ShaderTokens p(ps1(4));
  p.ins(pop::kTexcrd, {r(5, kXyz), ts(0)})
      .ins(op::kPhase, {})
      .ins(op::kTexdepth, {r(5)})
      .ins(op::kMov, {r(0), vs_(0)})
      .end();
  const PixelSealResult m_sealed = seal_ps(p);
  const Module& m = sealed_module(m_sealed);
  ASSERT_EQ(m.outputs.size(), 2u);
  EXPECT_EQ(m.outputs[1], (OutputRecord{kOutputDepth, 0, 1, kInitNone, kSaturateNone}));
  // The operation is looked up by opcode, so the test does not depend on how many operations
  // texcrd and phase lower to.
  const auto depth = std::find_if(m.operations.begin(), m.operations.end(),
                                  [](const Operation& o) { return o.opcode == kind(OperationKind::DepthRatio); });
  // This must stay an ASSERT: the lines below dereference the iterator.
  ASSERT_NE(depth, m.operations.end());
  EXPECT_EQ(depth->dest_storage, kDestinationOutput);
  EXPECT_EQ(depth->dest_index, 1);
  EXPECT_EQ(depth->dest_mask, 1);
  EXPECT_EQ(m.summary.writes_depth, 1);
}

// Runs one program under both settings of omit_constant_definitions. By default neither overrides
// nor literals reach the module. When definitions are kept, c0 and c1 each get an override, but
// both point at literal 0 because their four components have the same bits.
TEST(PixelSealing, ConstantDefinitionsShareBitIdenticalLiterals) {
  ShaderTokens p(ps1(1));
  const uint32_t half = float_bits(0.5f);
  p.ins(op::kDef, {dst(kConst, 0), half, half, half, half})
      .ins(op::kDef, {dst(kConst, 1), half, half, half, half})
      .ins(op::kAdd, {r(0), cs(0), cs(1)})
      .end();
  const PixelSealResult omitted = seal_ps(p);
  EXPECT_TRUE(sealed_module(omitted).uniform_overrides.empty());
  EXPECT_TRUE(sealed_module(omitted).literals.empty());

  PixelImportOptions options = default_pixel_options();
  options.omit_constant_definitions = 0;
  const PixelSealResult kept = seal_ps(p, options);
  const Module& m = sealed_module(kept);
  ASSERT_EQ(m.uniform_overrides.size(), 2u);
  ASSERT_EQ(m.literals.size(), 1u);
  EXPECT_EQ(m.uniform_overrides[0], (ConstantDefinition{0, 0}));
  EXPECT_EQ(m.uniform_overrides[1], (ConstantDefinition{1, 0}));
  EXPECT_EQ(m.literals[0], (ir::shader::Literal{half, half, half, half}));
}

// Operations 0 and 1 are the two leading moves, so the alpha half is operation 2 and the colour
// half operation 3, in the order they were written.
TEST(PixelSealing, CoissuedColourCndTakesItsFirstChoiceBeforePs14) {
  // cnd r0.a, r0.a, r1, c0 then +cnd r0.rgb, r0.a, c0, r1: the colour half
  // becomes a move of c0; the alpha half and a ps.1.4 pair stay selections.
  for (const uint32_t version : {ps1(1), ps1(3), ps1(4)}) {
    SCOPED_TRACE(version);
    ShaderTokens p(version);
    p.ins(op::kMov, {r(0), vs_(0)})
        .ins(op::kMov, {r(1), vs_(1)})
        .ins(op::kCnd, {r(0, kW), alpha(rs(0)), rs(1), cs(0)})
        .coissue(op::kCnd, {r(0, kXyz), alpha(rs(0)), cs(0), rs(1)})
        .end();
    const PixelSealResult result = seal_ps(p);
    const Module& m = sealed_module(result);
    // Only a lower bound is checked, as the operations that follow the two halves are not the
    // subject here.
    ASSERT_GE(m.operations.size(), 4u);
    EXPECT_EQ(m.operations[2].opcode, kind(OperationKind::Select));
    const Operation& colour = m.operations[3];
    if (version == ps1(4)) {
      EXPECT_EQ(colour.opcode, kind(OperationKind::Select));
    } else {
      EXPECT_EQ(colour.opcode, kind(OperationKind::Move));
      EXPECT_EQ(colour.arity, 1);
      // c0 was the second source of the cnd; with the condition and the other choice dropped it
      // becomes the only operand.
      EXPECT_EQ(colour.operands[0].storage, kOperandUniform);
      EXPECT_EQ(colour.operands[0].index, 0);
    }
  }
}

// Each half writes its own scratch temporary first, and copies into r0 and r1 follow only after
// both halves have read their sources. Writing r0.rgb directly would make the second half read the
// new r0.r.
TEST(PixelSealing, CoissuedPairReadsBothSourcesBeforeEitherWrite) {
  // r0.rgb = r1.a, r1.a = r0.r: a swap that must see the old values.
  ShaderTokens p(ps1(1));
  p.ins(op::kMov, {r(0), vs_(0)})
      .ins(op::kMov, {r(1), vs_(1)})
      .ins(op::kMov, {r(0, kXyz), alpha(rs(1))})
      .coissue(op::kMov, {r(1, kW), rs(0).swizzle(0, 0, 0, 0)})
      .end();
  const PixelSealResult result = seal_ps(p);
  const Module& m = sealed_module(result);
  // Two loads, two halves into scratch, two copies out of scratch, and the final output move.
  ASSERT_EQ(m.operations.size(), 7u);
  EXPECT_EQ(m.operations[2].dest_index, sealed::kCoissueFirst);
  EXPECT_EQ(m.operations[2].dest_mask, kXyz);
  EXPECT_EQ(m.operations[3].dest_index, sealed::kCoissueSecond);
  EXPECT_EQ(m.operations[3].dest_mask, kW);
  EXPECT_EQ(m.operations[3].operands[0].index, 0);  // reads r0 before the move below
  EXPECT_EQ(m.operations[4].dest_index, 0);
  EXPECT_EQ(m.operations[4].operands[0].index, sealed::kCoissueFirst);
  EXPECT_EQ(m.operations[4].dest_mask, kXyz);
  EXPECT_EQ(m.operations[5].dest_index, 1);
  EXPECT_EQ(m.operations[5].operands[0].index, sealed::kCoissueSecond);
  EXPECT_EQ(m.operations[5].dest_mask, kW);
  const std::vector<uint32_t>& at = result.operation_token_offsets;
  // Each copy carries the offset of the half it completes, so a refusal at a copy still points to
  // the right instruction. With three tokens per mov, the halves start at tokens 7 and 10.
  EXPECT_EQ(at[4], at[2]);
  EXPECT_EQ(at[5], at[3]);
  EXPECT_LT(at[2], at[3]);
}

// texbeml on stage 1 perturbs its coordinates with the texel of stage 0, then scales the sampled
// colour by a luminance taken from that same texel.
TEST(PixelSealing, BumpMappingSignsTheSourceStageAndNarrowsTheSampledOne) {
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).ins(pop::kTexbeml, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)}).end();
  PixelImportOptions options = default_pixel_options();
  options.signed_sources_available = 1;
  const PixelSealResult m_sealed = seal_ps(p, options);
  const Module& m = sealed_module(m_sealed);
  ASSERT_EQ(m.samplers.size(), 2u);
  // The last field turns to 1 for stage 0 because its texel supplies the offset and
  // signed_sources_available is set. Stage 1 is merely sampled and keeps 0.
  EXPECT_EQ(m.samplers[0], (SamplerRecord{0, 7, 1}));
  EXPECT_EQ(m.samplers[1], (SamplerRecord{1, kSamplerTwoDimensional, 0}));
  // sample t0, bump offset, offset sample, luminance, multiply, move, final move
  ASSERT_EQ(m.operations.size(), 7u);
  const Operation& offset = m.operations[1];
  EXPECT_EQ(offset.opcode, kind(OperationKind::BumpOffset));
  EXPECT_EQ(offset.dest_index, sealed::kBumpOffset);
  EXPECT_EQ(offset.operands[2].storage, kOperandUniform);
  EXPECT_EQ(offset.operands[2].index, 9);  // the bump matrix of stage 1
  const Operation& sample = m.operations[2];
  // The offset travels as a second operand of the sample, beside the coordinates, and
  // planar_offset marks that it is there.
  EXPECT_EQ(sample.planar_offset, 1);
  EXPECT_EQ(sample.arity, 2);
  EXPECT_EQ(sample.operands[1].index, sealed::kBumpOffset);
  const Operation& luminance = m.operations[3];
  EXPECT_EQ(luminance.opcode, kind(OperationKind::BumpLuminance));
  // Luminance is read from the third component of the source texel, replicated to all four places.
  EXPECT_EQ(luminance.operands[0].swizzle, (std::array<uint8_t, 4>{2, 2, 2, 2}));
  // Row 17 is also specific to stage 1, eight rows above its matrix in row 9 and within the 24
  // uniform rows.
  EXPECT_EQ(luminance.operands[1].index, 17);
  EXPECT_EQ(luminance.operands[2].swizzle, (std::array<uint8_t, 4>{1, 1, 1, 1}));
  EXPECT_EQ(m.operations[4].opcode, kind(OperationKind::Multiply));
}

TEST(PixelSealing, MatricesKillAndPs14TexturesLower) {
  ShaderTokens matrix(ps1(2));
  matrix.ins(op::kTex, {t(0)})
      .ins(pop::kTexm3x3pad, {t(1), ts(0).modifier(kSignedScale)})
      .ins(pop::kTexm3x3pad, {t(2), ts(0).modifier(kSignedScale)})
      .ins(pop::kTexm3x3, {t(3), ts(0).modifier(kSignedScale)})
      .ins(op::kTexkill, {t(1)})
      .ins(op::kMov, {r(0), ts(3)});
  matrix.end();
  // texkill after a matrix is a second declaration of t1.
  EXPECT_STREQ(seal_ps(matrix).status.reason, "legacy texture register declared more than once");

  ShaderTokens m33(ps1(2));
  m33.ins(op::kTex, {t(0)})
      .ins(pop::kTexm3x3pad, {t(1), ts(0).modifier(kSignedScale)})
      .ins(pop::kTexm3x3pad, {t(2), ts(0).modifier(kSignedScale)})
      .ins(pop::kTexm3x3, {t(3), ts(0).modifier(kSignedScale)})
      .ins(op::kMov, {r(0), ts(3)})
      .end();
  const PixelSealResult m_sealed = seal_ps(m33);
  const Module& m = sealed_module(m_sealed);
  // sample, two pads, final dot, (0,0,0,1), three row moves, move, final move
  ASSERT_EQ(m.operations.size(), 10u);
  // Each pad leaves one dot product in its own scratch temporary, and the closing texm3x3 puts the
  // third in kMatrixFinal. The result is then assembled: the literal (0,0,0,1) supplies w, and the
  // three row moves bring in the dot products.
  EXPECT_EQ(m.operations[1].dest_index, sealed::kMatrixPad);
  EXPECT_EQ(m.operations[2].dest_index, sealed::kMatrixPad + 1);
  EXPECT_EQ(m.operations[1].operands[1].affine_a, 1);  // _bx2: 2x - 1
  EXPECT_EQ(m.operations[1].operands[1].affine_b, -2);
  EXPECT_EQ(m.operations[3].dest_index, sealed::kMatrixFinal);
  EXPECT_EQ(m.operations[4].operands[0].storage, kOperandLiteral);
  // 0x3F800000 is the bit pattern of 1.0f; literals are stored as bits, not as floats.
  EXPECT_EQ(m.literals.at(m.operations[4].operands[0].index), (ir::shader::Literal{0, 0, 0, 0x3F800000}));

  ShaderTokens kill14(ps1(4));
  kill14.ins(pop::kTexld, {r(1), xyw(ts(2)).modifier(kDivideByW)})
      .ins(pop::kTexcrd, {r(2, kXy), xyw(ts(3)).modifier(kDivideByW)})
      .ins(op::kTexkill, {t(4)})
      .ins(op::kAdd, {r(0), rs(1), rs(2).swizzle(0, 1, 0, 1)})
      .end();
  const PixelSealResult k_sealed = seal_ps(kill14);
  const Module& k = sealed_module(k_sealed);
  // texld, texcrd, texkill and add give one operation each, followed by the output move.
  ASSERT_EQ(k.operations.size(), 5u);
  EXPECT_EQ(k.operations[0].projection, kProjectionExplicit);
  EXPECT_EQ(k.operations[0].projection_component, 3);
  EXPECT_EQ(k.operations[0].operands[0].swizzle, (std::array<uint8_t, 4>{0, 1, 3, 3}));
  // In ps.1.4 the destination register selects the stage: texld into r1 samples stage 1 although
  // its coordinates come from t2.
  EXPECT_EQ(k.samplers.at(0), (SamplerRecord{1, kSamplerTwoDimensional, 0}));
  EXPECT_EQ(k.operations[1].opcode, kind(OperationKind::Project));
  // The projection writes all four components even though texcrd asked for xy alone.
  EXPECT_EQ(k.operations[1].dest_mask, 0xF);
  const Operation& kill = k.operations[2];
  EXPECT_EQ(kill.opcode, kind(OperationKind::TextureKill));
  EXPECT_EQ(kill.operands[0].index, 6);  // coordinate set 4
  EXPECT_EQ(kill.dest_mask, 0xF);
  EXPECT_EQ(k.summary.has_discard, 1);
}

// The operand value is x * 2^affine_a + affine_b / 2, negated last if flag is set. For x = 0.75,
// kSignedScale (1, -2) gives 1.5 - 1 = 0.5, and kComplement (negate, 0, -2) gives -(0.75 - 1) =
// 0.25.
TEST(PixelSealing, SourceModifiersBecomeAffineOperands) {
  struct Row {
    uint32_t modifier;
    uint8_t negate;
    int8_t scale;
    int8_t bias;
  };
  const Row rows[] = {{0, 0, 0, 0},
                      {kNegate, 1, 0, 0},
                      {kBias, 0, 0, -1},
                      {kBiasNegate, 1, 0, -1},
                      {kSignedScale, 0, 1, -2},
                      {kSignedScaleNegate, 1, 1, -2},
                      {kComplement, 1, 0, -2},
                      {kTimesTwo, 0, 1, 0},
                      {kTimesTwoNegate, 1, 1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.modifier);
    // ps.1.4 is used because the times-two modifiers do not exist in earlier 1.x versions.
    ShaderTokens p(ps1(4));
    // r1 is loaded first so that the modified source reads a defined register; the operand under
    // test is thus in operation 1.
    p.ins(op::kMov, {r(1), cs(0)}).ins(op::kMov, {r(0), rs(1).modifier(row.modifier)}).end();
    const PixelSealResult m_sealed = seal_ps(p);
    const Module& m = sealed_module(m_sealed);
    ASSERT_EQ(m.operations.size(), 3u);
    const ir::shader::Operand& operand = m.operations[1].operands[0];
    EXPECT_EQ(operand.flag, row.negate);
    EXPECT_EQ(operand.affine_a, row.scale);
    EXPECT_EQ(operand.affine_b, row.bias);
  }
}

// The tokens are decoded and sealed twice from scratch, so equality has to come from the contents
// of the modules, including their hash.
TEST(PixelSealing, EqualProgramsSealToEqualModules) {
  ShaderTokens p(ps1(3));
  p.ins(op::kTex, {t(0)})
      .ins(op::kTexcoord, {t(1)})
      .ins(op::kMad, {r(0).saturate(), ts(0), ts(1), vs_(0).modifier(kBias)})
      .ins(op::kCmp, {r(1), vs_(1), rs(0), cs(0)})
      .ins(pop::kLrp, {r(0), rs(1), rs(0), vs_(0)})
      .end();
  const PixelSealResult a = seal_ps(p);
  const PixelSealResult b = seal_ps(p);
  ASSERT_TRUE(a.module && b.module) << a.status.reason;
  EXPECT_TRUE(ir::shader::equal_shader_modules(*a.module, *b.module));
  EXPECT_EQ(a.module->hash, b.module->hash);
  EXPECT_EQ(a.module->operations[1].result_clamp, 1);  // texcoord saturates
  // cmp tests its first source against zero, whereas cnd compares with one half.
  EXPECT_EQ(a.module->operations[3].selection_predicate, kSelectAgainstZero);
}

// texkill on t0 after tex t0 declares the register twice, which the import step refuses. Sealing
// must pass on that status field by field and yield no module.
TEST(PixelSealing, ImportRefusalIsReturnedUnchanged) {
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).ins(op::kTexkill, {t(0)}).ins(op::kMov, {r(0), ts(0)}).end();
  const DecodedShaderProgram program = decode_ps(p);
  const PixelImportResult imported = import_pixel_source(program, default_pixel_options(), false);
  const PixelSealResult sealed = seal_pixel_semantics(program, default_pixel_options(), false);
  EXPECT_EQ(sealed.module, nullptr);
  EXPECT_EQ(sealed.status.code, imported.status.code);
  EXPECT_EQ(sealed.status.offset, imported.status.offset);
  EXPECT_EQ(sealed.status.token, imported.status.token);
  EXPECT_STREQ(sealed.status.reason, imported.status.reason);
}

// The hook is set outside the fixture and would outlast a test. TearDown clears it even when an
// ASSERT has ended the body early, so later tests seal unaltered descriptions.
class BuilderRefusal : public ::testing::Test {
 protected:
  void TearDown() override { set_pixel_description_hook_for_testing(nullptr); }
};

TEST_F(BuilderRefusal, CodesAreTranslatedAndLocated) {
  struct Row {
    const char* name;
    PixelDescriptionHook hook;
    DecodeReason code;
    bool at_last_instruction;
  };
  // Each hook spoils the lowered description in one way. Temporary 3 is in range but never
  // written, and 40 lies beyond the 16 temporaries. Slot 0 is already taken by the first input,
  // and the last row exceeds the operation limit by one.
  const Row rows[] = {
      {"UndefinedReadInFinalMove", [](Module& d) { d.operations.back().operands[0].index = 3; },
       DecodeReason::InvalidOperand, true},
      {"TemporaryOutOfRange", [](Module& d) { d.operations.back().operands[0].index = 40; },
       DecodeReason::InvalidRegister, true},
      {"DuplicateInput", [](Module& d) { d.inputs[1].slot = 0; }, DecodeReason::InvalidDeclaration, false},
      {"TooManyOperations",
       [](Module& d) { d.operations.resize(ir::shader::kMaxFragmentOperations + 1, d.operations.back()); },
       DecodeReason::InstructionLimit, false},
  };
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).ins(op::kMov, {r(0), ts(0)}).end();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_pixel_description_hook_for_testing(row.hook);
    const PixelSealResult result = seal_ps(p);
    EXPECT_EQ(result.module, nullptr);
    EXPECT_FALSE(result.status.ok);
    EXPECT_EQ(result.status.code, row.code);
    // Faults in the final move are reported at token 3, the mov it borrows its offset from. Faults
    // that belong to no single operation report 0.
    EXPECT_EQ(result.status.offset, row.at_last_instruction ? 3u : 0u);
    EXPECT_EQ(result.status.token, 0u);
  }
}

#if !defined(_WIN32)
TEST_F(BuilderRefusal, IsLoggedWithTheOperationIndex) {
  set_pixel_description_hook_for_testing([](Module& d) { d.inputs[1].slot = 0; });
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).ins(op::kMov, {r(0), ts(0)}).end();
  clear_host_log_lines();
  // Logging is off by default in seal_ps, so it is requested here; the lines were cleared just
  // before to make the count of one exact.
  const PixelSealResult result = seal_ps(p, default_pixel_options(), true);
  ASSERT_FALSE(result.status.ok);
  const std::vector<std::string> lines = host_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // 4294967295 is the largest 32-bit value and stands for no operation, since a duplicate input
  // slot cannot be tied to one.
  EXPECT_EQ(lines[0], std::string("[ERROR] pixel semantic sealing refused: operation=4294967295 offset=0 reason=") +
                          result.status.reason);
}
#endif

}  // namespace
}  // namespace vorla::shader

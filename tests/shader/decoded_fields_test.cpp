// What the decoder fills in for accepted streams: the records the imports and
// the analysis read.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/shader/opcode_tables.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader {
namespace {

using namespace testing;

// Each test assembles a token stream with a builder, decodes it and compares the resulting records
// with values worked out by hand from the operands. Shader tests that expect acceptance go through
// this helper, which reports a refusal with its code, offset and reason. It uses EXPECT because
// gtest's fatal ASSERT macros cannot be used in a function that returns a value, so a refused
// program still comes back to the caller. Callers therefore assert the instruction count before
// they index into it. The vertex declaration and name table tests call their own functions
// directly and need no such step.
DecodedShaderProgram decode_ok(const ShaderTokens& program, DecodeMode mode = DecodeMode::Device) {
  DecodedShaderProgram decoded = decode_shader_program(program.data(), program.size(), false, mode);
  EXPECT_TRUE(decoded.status.ok) << decode_reason_name(decoded.status.code) << " at " << decoded.status.offset << ": "
                                 << decoded.status.reason;
  return decoded;
}

// Offsets count tokens from the version token at 0. The comment starts at 1 and takes three
// tokens, def starts at 4 and takes six, so the mov starts at 10. Adding or resizing anything in
// the builder chain shifts every later offset expected here.
TEST(ShaderDecodedFields, VertexOneOneProgram) {
  ShaderTokens program(kVs11);
  program.comment({0x11111111, 0x22222222})
      .ins(op::kDef, {dst(kConst, 5), float_bits(1.0f), float_bits(0.5f), float_bits(-2.0f), float_bits(0.0f)})
      .ins(op::kMov, {dst(kAddress, 0, 0x1), src(kConst, 0).swizzle(1, 1, 1, 1)})
      .ins(op::kM4x4, {dst(kRasterOut, 0), src(kInput, 0), src(kConst, 4).relative()})
      .ins(op::kMad, {dst(kTexcoordOut, 7, 0x3), src(kInput, 2).modifier(kNegate).swizzle(3, 2, 1, 0), src(kConst, 95),
                      src(kTemp, 11)})
      .end();
  const DecodedShaderProgram decoded = decode_ok(program);
  EXPECT_EQ(decoded.stage, kStageVertex);
  EXPECT_EQ(decoded.major_version, 1);
  EXPECT_EQ(decoded.minor_version, 1);
  EXPECT_EQ(decoded.mode, DecodeMode::Device);
  EXPECT_EQ(decoded.tokens, program.tokens());
  // Comments go into a list of their own and do not appear among the instructions, which is why
  // the stream yields four instructions. The payload count of 2 leaves out the comment's own
  // header token.
  ASSERT_EQ(decoded.comments.size(), 1u);
  EXPECT_EQ(decoded.comments[0].token_offset, 1u);
  EXPECT_EQ(decoded.comments[0].payload_words, 2u);
  ASSERT_EQ(decoded.instructions.size(), 4u);

  const DecodedInstruction& def = decoded.instructions[0];
  EXPECT_EQ(def.opcode, op::kDef);
  EXPECT_EQ(def.token_offset, 4u);
  // Six words are the opcode, the destination and four constants. The constants count as literals,
  // so source_count stays 0, and they are compared as raw bits rather than as floats.
  EXPECT_EQ(def.word_count, 6);
  EXPECT_EQ(def.source_count, 0);
  EXPECT_EQ(def.literal_count, 4);
  EXPECT_EQ(def.literal[1], float_bits(0.5f));
  EXPECT_EQ(def.literal[2], float_bits(-2.0f));
  EXPECT_EQ(def.destination.register_type, kConst);
  EXPECT_EQ(def.destination.register_number, 5);

  const DecodedInstruction& mova = decoded.instructions[1];
  EXPECT_EQ(mova.token_offset, 10u);
  EXPECT_EQ(mova.destination.write_mask(), 0x1);
  // Checking the first and last components shows that the replicated swizzle reached both ends of
  // the field.
  EXPECT_EQ(mova.sources[0].swizzle(0), 1);
  EXPECT_EQ(mova.sources[0].swizzle(3), 1);

  const DecodedInstruction& m4x4 = decoded.instructions[2];
  EXPECT_TRUE(m4x4.has_destination);
  EXPECT_EQ(m4x4.destination.register_type, kRasterOut);
  // The matrix is recorded as the single operand c4, just as the token names it; the record does
  // not expand it into further rows.
  EXPECT_EQ(m4x4.source_count, 2);
  // In this 1.1 program relative addressing is only a flag on the source, with no address token
  // following it. Compare the 3.0 test, where the flag stays 0 and relative_address is filled in
  // instead.
  EXPECT_EQ(m4x4.sources[1].relative, 1);
  EXPECT_EQ(m4x4.sources[1].register_number, 4);
  EXPECT_EQ(m4x4.sources[0].relative, 0);

  const DecodedInstruction& mad = decoded.instructions[3];
  EXPECT_EQ(mad.word_count, 5);
  EXPECT_EQ(mad.source_count, 3);
  EXPECT_EQ(mad.destination.register_number, 7);
  EXPECT_EQ(mad.destination.write_mask(), 0x3);
  EXPECT_EQ(mad.sources[0].modifier(), kNegate);
  // The reversed swizzle gives each component a different value, so reading the fields in the
  // wrong order would be caught.
  EXPECT_EQ(mad.sources[0].swizzle(0), 3);
  EXPECT_EQ(mad.sources[0].swizzle(1), 2);
  EXPECT_EQ(mad.sources[2].register_type, kTemp);
  EXPECT_EQ(mad.sources[2].register_number, 11);
  EXPECT_EQ(mad.control, 0);
}

TEST(ShaderDecodedFields, PixelOneFourScalesPhasesAndTexld) {
  ShaderTokens program(ps1(4));
  program.ins(op::kTex, {dst(kTemp, 0), src(kTexture, 0)})
      .ins(op::kPhase, {})
      .ins(op::kMov, {dst(kTemp, 1).shift(-3).saturate(), src(kTemp, 0).modifier(kDivideByZ)})
      .coissue(op::kAdd, {dst(kTemp, 1, 0x8).shift(3), src(kTemp, 0), src(kConst, 7)})
      .end();
  const DecodedShaderProgram decoded = decode_ok(program);
  ASSERT_EQ(decoded.instructions.size(), 4u);
  EXPECT_EQ(decoded.stage, kStagePixel);
  EXPECT_EQ(decoded.minor_version, 4);
  EXPECT_EQ(decoded.instructions[0].source_count, 1);
  // In 1.4 tex has an explicit source, giving three words: opcode, destination and source. The 1.1
  // program below has two words and no source for the same opcode.
  EXPECT_EQ(decoded.instructions[0].word_count, 3);
  EXPECT_EQ(decoded.instructions[1].opcode, kPhaseOpcode);
  EXPECT_FALSE(decoded.instructions[1].has_destination);
  const DecodedInstruction& mov = decoded.instructions[2];
  // The shift must come back signed. The destination token holds it in four bits, where -3 is
  // stored as 13, so a missing sign extension would show up here.
  EXPECT_EQ(mov.destination.shift(), -3);
  EXPECT_TRUE(mov.destination.saturate());
  EXPECT_EQ(mov.sources[0].modifier(), kDivideByZ);
  const DecodedInstruction& add = decoded.instructions[3];
  // The pairing mark sits on the second instruction of the pair, the one that was emitted with
  // coissue.
  EXPECT_EQ(add.coissue, 1);
  EXPECT_EQ(add.destination.shift(), 3);
  EXPECT_FALSE(add.destination.saturate());

  // Before PS 1.4 tex and texcoord name only their destination.
  ShaderTokens older(ps1(1));
  older.ins(op::kTex, {dst(kTexture, 0)}).ins(op::kTexcoord, {dst(kTexture, 1)}).ins(op::kTexkill, {dst(kTexture, 2)}).end();
  const DecodedShaderProgram decoded_older = decode_ok(older);
  ASSERT_EQ(decoded_older.instructions.size(), 3u);
  for (const DecodedInstruction& instruction : decoded_older.instructions) {
    EXPECT_EQ(instruction.word_count, 2);
    EXPECT_EQ(instruction.source_count, 0);
    EXPECT_TRUE(instruction.has_destination);
  }
}

// Covers the tokens whose presence changes how the operands after them are read: declarations, the
// predicate and the separate address tokens. A mistake in consuming one of them would displace the
// operands that follow.
TEST(ShaderDecodedFields, ModelTwoThreeDeclarationsPredicatesAndRelativeAddresses) {
  ShaderTokens program(vs(3, 0));
  program.ins2(op::kDcl, {dcl_usage(5, 3), dst(kInput, 2, 0x3)})
      .ins2(op::kDcl, {dcl_texture(4), dst(kSampler, 3)})
      .ins2(op::kDefb, {dst(kConstBool, 2), 1})
      .ins2(op::kMov, {dst(kTemp, 4).saturate(), src(kPredicate, 0).modifier(kNot), src(kConst, 12).relative(), a0_component(2)},
            0, true)
      .ins2(op::kSetp, {dst(kPredicate, 0), src(kTemp, 0), src(kTemp, 1)}, 4)
      .ins2(op::kLoop, {reg(kLoop, 0).swizzle(0, 1, 2, 3), src(kConstInt, 0)})
      .ins2(op::kAdd, {dst(kTemp, 0), src(kInput, 0).relative(), loop_counter(), src(kConst, 1)})
      .ins2(op::kEndLoop, {})
      .end();
  const DecodedShaderProgram decoded = decode_ok(program);
  ASSERT_EQ(decoded.instructions.size(), 8u);
  EXPECT_EQ(decoded.major_version, 3);

  const DecodedInstruction& input = decoded.instructions[0];
  EXPECT_TRUE(input.has_declaration);
  EXPECT_EQ(input.declaration_usage, 5);
  EXPECT_EQ(input.declaration_usage_index, 3);
  // A usage declaration leaves the texture type at 0; the sampler declaration that follows fills
  // that field with 4.
  EXPECT_EQ(input.declaration_texture_type, 0);
  EXPECT_EQ(input.destination.register_number, 2);
  EXPECT_EQ(input.destination.write_mask(), 0x3);
  EXPECT_EQ(input.word_count, 3);

  const DecodedInstruction& sampler = decoded.instructions[1];
  EXPECT_EQ(sampler.declaration_texture_type, 4);
  EXPECT_EQ(sampler.destination.register_type, kSampler);

  const DecodedInstruction& defb = decoded.instructions[2];
  // defb carries one literal word, where def carries four.
  EXPECT_EQ(defb.literal_count, 1);
  EXPECT_EQ(defb.literal[0], 1u);

  const DecodedInstruction& mov = decoded.instructions[3];
  EXPECT_TRUE(mov.predicated);
  EXPECT_EQ(mov.predicate.register_type, kPredicate);
  EXPECT_EQ(mov.predicate.modifier(), kNot);
  EXPECT_TRUE(mov.destination.saturate());
  // The predicate and the address token are both consumed without being counted as sources. The
  // five words are opcode, destination, predicate, c12 and its address component, yet source_count
  // is 1.
  EXPECT_EQ(mov.source_count, 1);
  EXPECT_EQ(mov.sources[0].register_number, 12);
  EXPECT_EQ(mov.sources[0].relative, 0);
  EXPECT_EQ(mov.sources[0].relative_address.present, 1);
  EXPECT_EQ(mov.sources[0].relative_address.register_type, kAddress);
  EXPECT_EQ(mov.sources[0].relative_address.component, 2);
  EXPECT_EQ(mov.word_count, 5);

  EXPECT_EQ(decoded.instructions[4].control, 4);
  EXPECT_EQ(decoded.instructions[5].source_count, 2);
  // The loop register stands first, where other instructions have their destination, but it is
  // read and not written. Both operands are therefore sources.
  EXPECT_FALSE(decoded.instructions[5].has_destination);

  const DecodedInstruction& add = decoded.instructions[6];
  EXPECT_EQ(add.sources[0].relative_address.register_type, kLoop);
  EXPECT_EQ(add.sources[0].relative_address.component, 0);
  // Finding c1 here proves that the loop counter token was attached to the first source and not
  // taken as the second one.
  EXPECT_EQ(add.sources[1].register_number, 1);
  EXPECT_EQ(add.sources[1].relative_address.present, 0);
}

TEST(ShaderDecodedFields, AnalysisModeReadsTheVertexOneOneDeclarationAsModelTwo) {
  ShaderTokens program(kVs11);
  program.ins(op::kDcl, {dcl_usage(3, 1), dst(kInput, 4)}).ins(op::kMov, {dst(kTemp, 0), src(kConst, 200)}).end();
  const DecodedShaderProgram decoded = decode_ok(program, DecodeMode::Analysis);
  EXPECT_EQ(decoded.mode, DecodeMode::Analysis);
  ASSERT_EQ(decoded.instructions.size(), 2u);
  const DecodedInstruction& dcl = decoded.instructions[0];
  EXPECT_EQ(dcl.opcode, op::kDcl);
  EXPECT_EQ(dcl.token_offset, 1u);
  EXPECT_EQ(dcl.word_count, 3);
  EXPECT_TRUE(dcl.has_declaration);
  EXPECT_EQ(dcl.declaration_usage, 3);
  EXPECT_EQ(dcl.declaration_usage_index, 1);
  EXPECT_EQ(dcl.destination.register_number, 4);
  // The mov starts at 4 only if the declaration consumed all three of its words, starting from
  // token 1.
  EXPECT_EQ(decoded.instructions[1].token_offset, 4u);
  EXPECT_EQ(decoded.instructions[1].sources[0].register_number, 200);

  // A malformed declaration token is refused at its own position.
  ShaderTokens bad(kVs11);
  bad.ins(op::kDcl, {0x00000003, dst(kInput, 4)}).end();
  const DecodedShaderProgram refused = decode_shader_program(bad.data(), bad.size(), false, DecodeMode::Analysis);
  EXPECT_FALSE(refused.status.ok);
  EXPECT_EQ(refused.status.code, DecodeReason::InvalidDeclaration);
  // Version is token 0 and dcl is token 1, so the offset points at the declaration token itself
  // and not at its instruction. A refusal also leaves the instruction and token lists empty, so no
  // partial result is exposed.
  EXPECT_EQ(refused.status.offset, 2u);
  EXPECT_EQ(refused.status.token, 0x00000003u);
  EXPECT_TRUE(refused.instructions.empty());
  EXPECT_TRUE(refused.tokens.empty());
}

// Element offsets are in bytes and are counted separately for each stream. The skip is in
// four-byte units and moves the next element without producing a record.
TEST(ShaderDecodedFields, DeclarationElementsConstantsAndExtents) {
  DeclarationTokens declaration;
  declaration.constants(4, 2)
      .stream(0)
      .element(0, kFloat3)
      .skip(2)
      .element(3, kD3dColor)
      .stream(2)
      .nop()
      .element(7, kShort4)
      .element(8, kUbyte4)
      .end();
  const DecodedDeclaration decoded = decode_vertex_declaration(declaration.data(), declaration.size(), false);
  ASSERT_TRUE(decoded.status.ok) << decoded.status.reason;
  ASSERT_EQ(decoded.elements.size(), 4u);
  // In stream 0 the float3 ends at 12, the skip of 2 adds 8, and the colour lands at 20. Stream 2
  // starts again at 0, so ubyte4 follows the eight bytes of short4.
  const DeclarationElement expected[] = {{0, 0, kFloat3, 0}, {0, 3, kD3dColor, 20}, {2, 7, kShort4, 0}, {2, 8, kUbyte4, 8}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded.elements[i].stream, expected[i].stream);
    EXPECT_EQ(decoded.elements[i].input_register, expected[i].input_register);
    EXPECT_EQ(decoded.elements[i].type, expected[i].type);
    EXPECT_EQ(decoded.elements[i].offset, expected[i].offset);
  }
  // An extent is the end of the last element: 20 + 4 = 24 for stream 0 and 8 + 4 = 12 for stream
  // 2. Stream 1 is never selected and stays at 0.
  EXPECT_EQ(decoded.stream_extents[0], 24u);
  EXPECT_EQ(decoded.stream_extents[1], 0u);
  EXPECT_EQ(decoded.stream_extents[2], 12u);
  EXPECT_EQ(decoded.stream_mask, 0x5);
  // One bit per input register: 0, 3, 7 and 8 give 0x1 + 0x8 + 0x80 + 0x100 = 0x189. The stream
  // mask works the same way, with bits 0 and 2 giving 0x5.
  EXPECT_EQ(decoded.input_mask, 0x189);
  ASSERT_EQ(decoded.constants.size(), 2u);
  EXPECT_EQ(decoded.constants[0].register_index, 4);
  EXPECT_EQ(decoded.constants[1].register_index, 5);
  // The constant block has one header token and then four words per register, so register 4 owns
  // tokens 1 to 4 and register 5 owns tokens 5 to 8.
  EXPECT_EQ(decoded.constants[1].words[0], declaration.tokens()[5]);
  EXPECT_EQ(decoded.constants[1].words[3], declaration.tokens()[8]);
  EXPECT_EQ(decoded.tokens, declaration.tokens());
}

// The reason codes are written as numbers, so renumbering them breaks this test. Code 20 is the
// last named one checked, and 21 and the largest 32-bit value must both fall back to "unknown".
TEST(ShaderDecodedFields, ReasonNamesAndOpcodeNames) {
  const struct {
    uint32_t code;
    const char* name;
  } names[] = {{0, "none"}, {1, "empty_input"}, {6, "truncated"}, {12, "invalid_phase"}, {17, "inaccessible_input"},
               {20, "source_limit"}, {21, "unknown"}, {0xFFFFFFFF, "unknown"}};
  for (const auto& row : names) EXPECT_STREQ(decode_reason_name(row.code), row.name) << row.code;
  EXPECT_STREQ(shader_opcode_name(66), "tex/texld");
  EXPECT_STREQ(shader_opcode_name(95), "texldl");
  EXPECT_STREQ(shader_opcode_name(kPhaseOpcode), "phase");
  // 75 lies between opcodes that do have names, so the lookup has to handle gaps as well as values
  // past the end.
  EXPECT_STREQ(shader_opcode_name(75), "unknown");
  EXPECT_STREQ(shader_opcode_name(0xFFFF), "unknown");
}

}  // namespace
}  // namespace vorla::shader

// The decoder's refusals and acceptances at the edges of each rule, one table
// per rule set. Every row checks status, reason code, offset and token.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader {
namespace {

using namespace testing;

// Feeds hand-built token streams to the program and declaration decoders and compares the complete
// status that comes back. Rows are built by accepts and refuses, declaration sends a row to the
// other decoder, and run_cases decodes them one after another. Rows share no state, so their order
// matters only to the reader. Offsets count words from the start of the stream, so a program's
// version is word 0 and its first instruction starts at word 1. An expected token of 0 often means
// that the decoder had no word to report, because the stream or the instruction ended first.
enum class Input { Program, Declaration };

// One row of a table. The builders below fill it by position, so reordering the fields or
// inserting one changes what their arguments mean. The defaults describe a program accepted in
// device mode.
struct Case {
  // Shown through SCOPED_TRACE, which is how a failure inside the shared loop is traced back to
  // its row.
  std::string name;
  // The whole stream, including version and END where the row wants them; it may be empty.
  std::vector<uint32_t> tokens;
  bool ok = true;
  // Compared on accepted rows too, so a decoder that succeeds but leaves a code behind fails the
  // row.
  DecodeReason code = DecodeReason::None;
  // Index of the offending word, not a byte offset. When END is missing it equals the stream
  // length: four words without END give 4.
  uint32_t offset = 0;
  // The raw word at fault, or 0 when none was available or none had been read yet.
  uint32_t token = 0;
  const char* reason = "";  // checked when not empty
  // Used for programs alone; the declaration decoder takes no mode. The two modes differ in what
  // they allow for VS 1.1, such as dcl and constants above c95.
  DecodeMode mode = DecodeMode::Device;
  // Left out by both builders, so a row is a program unless it is wrapped in declaration().
  Input input = Input::Program;
};

// An accepted row expects the neutral status in full: code None, offset 0, token 0 and an empty
// reason.
Case accepts(std::string name, std::vector<uint32_t> tokens, DecodeMode mode = DecodeMode::Device) {
  // The strings and vectors arrive by value and are moved on, which matters for the streams of
  // 65536 words.
  return Case{std::move(name), std::move(tokens), true, DecodeReason::None, 0, 0, "", mode};
}

// Leaving out `reason` checks only that some text is given. Because `mode` comes after it, a row
// that needs analysis mode without naming the text has to pass "" explicitly, as the c256 row
// does.
Case refuses(std::string name, std::vector<uint32_t> tokens, DecodeReason code, uint32_t offset, uint32_t token,
             const char* reason = "", DecodeMode mode = DecodeMode::Device) {
  return Case{std::move(name), std::move(tokens), false, code, offset, token, reason, mode};
}

// Wraps a finished row, so accepts and refuses serve both decoders. Forgetting the wrapper would
// run a declaration through the program decoder, which would take its first word for a version.
Case declaration(Case row) {
  row.input = Input::Declaration;
  return row;
}

// Decodes each row once with logging off and compares every field of the status. Mismatches are
// collected with EXPECT, so one run shows all the wrong fields of a row and goes on to the next.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The status is copied out of a temporary result that is gone by the next statement. The
    // reason pointer is still read below, so its text must not be stored inside that result.
    const DecodeStatus status =
        row.input == Input::Program
            ? decode_shader_program(row.tokens.data(), row.tokens.size(), false, row.mode).status
            : decode_vertex_declaration(row.tokens.data(), row.tokens.size(), false).status;
    EXPECT_EQ(status.ok, row.ok) << status.reason;
    // On a mismatch the code's name and the decoder's text are printed, since a bare enum value
    // says little.
    EXPECT_EQ(status.code, row.code) << decode_reason_name(status.code) << ": " << status.reason;
    // Offset and token are checked apart from the code, because two rules can share a code.
    // InvalidRegister, for example, is reported at word 2 for a destination and at word 3 for the
    // first source.
    EXPECT_EQ(status.offset, row.offset);
    EXPECT_EQ(status.token, row.token);
    // ASSERT returns from run_cases, so a null reason ends the table here and the rows after it
    // are not decoded.
    ASSERT_NE(status.reason, nullptr);
    // Success must leave the text empty; leftover text from an earlier check fails the row.
    if (row.ok) {
      EXPECT_STREQ(status.reason, "");
    } else {
      // A refusal has to carry some text even where the row does not say which.
      EXPECT_STRNE(status.reason, "");
      // An empty expected text means "not stated", not "expect no text", so the comparison is
      // skipped.
      if (std::strlen(row.reason) != 0) {
        EXPECT_STREQ(status.reason, row.reason);
      }
    }
  }
}

// VS 1.1 "mov r0, c0" repeated: three words each.
std::vector<uint32_t> vs11_movs(size_t count) {
  // The result holds 2 + 3 * count words. The mov with index n starts at word 1 + 3n, so in the
  // stream of 4097 the one over the limit has n = 4096 and starts at word 12289.
  ShaderTokens program(kVs11);
  for (size_t i = 0; i < count; ++i) program.ins(op::kMov, {dst(kTemp, 0), src(kConst, 0)});
  // Returned by value, since the builder that holds the words is local to this function.
  return program.end().tokens();
}

// A valid program of exactly `total` tokens: version, comments, END.
std::vector<uint32_t> program_of_size(size_t total) {
  // Comments fill the space because they add words without adding instructions, so the token limit
  // can be reached without meeting the instruction limit first.
  std::vector<uint32_t> tokens{kVs11};
  // The version and END take two words, so `total` must be at least 2; below that the unsigned
  // subtraction wraps and the loop would try to fill a huge span.
  size_t left = total - 2;
  while (left > 0) {
    // One of the remaining words goes to the comment's own header. A payload of 0x7FFF is the
    // largest that keeps the header's high bit clear, and the table below shows that bit being
    // refused. For 65536 words, `left` starts at 65534: the first payload is 32767, leaving 32766,
    // and the second is 32765, leaving 0. With a single word left the payload is 0 and the comment
    // is a bare header.
    const size_t payload = std::min<size_t>(left - 1, 0x7FFF);
    // The low half marks a comment and the payload length sits above it: 32767 words give
    // 0x7FFFFFFE, 32765 give 0x7FFDFFFE.
    tokens.push_back(0xFFFEu | static_cast<uint32_t>(payload) << 16);
    // The filler is skipped by length and not decoded, so its value only has to be the same
    // throughout.
    tokens.insert(tokens.end(), payload, 0xCAFEF00Du);
    // The extra one is the header, so `left` reaches exactly 0 and the loop cannot step past it.
    left -= payload + 1;
  }
  tokens.push_back(0x0000FFFF);
  return tokens;
}

// Lets a row spell out raw words, for streams where the exact bits or a cut-off end are the point.
// Nothing is appended, so END has to be written out where the row needs it.
std::vector<uint32_t> just(std::initializer_list<uint32_t> tokens) { return tokens; }

// Covers the rules that apply before operands matter: size budgets, the version word, comments and
// END. Both budgets are inclusive: 65536 tokens and 4096 instructions pass, one more of either is
// refused. The token budget is checked against the length alone, which is why its refusal reports
// offset 0 and token 0 although the stream begins with a valid version.
TEST(ShaderDecodeTable, FramingBudgetsAndVersions) {
  // The expected token for the 4097th instruction is its opcode word alone; the operands follow in
  // words of their own.
  const uint32_t mov_r0_c0 = op::kMov;
  // In a version word the high half is 0xFFFE for vertex or 0xFFFF for pixel, and the low half
  // holds major and minor, so 0xFFFE0201 is the VS 2.x row. A lone END sits where the version
  // belongs and is refused as a version. The comment header 0x0003FFFE promises three payload
  // words but two follow, so the refusal names the header at word 1 and not the end of the stream.
  std::vector<Case> cases = {
      refuses("empty program", {}, DecodeReason::EmptyInput, 0, 0, "version token missing"),
      accepts("65536 tokens", program_of_size(65536)),
      refuses("65537 tokens refused before any token is read", program_of_size(65537), DecodeReason::TokenLimit,
              0, 0, "input exceeds decoder token budget"),
      refuses("one token after END", just({kVs11, 0x0000FFFF, 0x12345678}), DecodeReason::TrailingTokens, 2,
              0x12345678, "tokens follow shader END"),
      refuses("stream ends before END", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kConst, 0)}).tokens(),
              DecodeReason::MissingEnd, 4, 0, "shader END is missing inside supplied token span"),
      accepts("4096 instructions", vs11_movs(4096)),
      refuses("4097th instruction", vs11_movs(4097), DecodeReason::InstructionLimit, 1 + 3 * 4096, mov_r0_c0,
              "decoded instruction count exceeds safety budget"),
      refuses("comment longer than the stream", just({kVs11, 0x0003FFFE, 1, 2}), DecodeReason::Truncated, 1,
              0x0003FFFE, "comment payload exceeds supplied token span"),
      refuses("comment with its high bit", just({kVs11, 0x8000FFFE, 0x0000FFFF}), DecodeReason::ReservedBits, 1,
              0x8000FFFE, "comment high bit is reserved"),
      refuses("instruction cut by the end of the stream", just({kVs11, op::kMov, dst(kTemp, 0)}),
              DecodeReason::Truncated, 1, op::kMov, "instruction operands exceed supplied token span"),
      accepts("VS 1.1", just({0xFFFE0101, 0x0000FFFF})),
      accepts("PS 1.1", just({0xFFFF0101, 0x0000FFFF})),
      accepts("PS 1.2", just({0xFFFF0102, 0x0000FFFF})),
      accepts("PS 1.3", just({0xFFFF0103, 0x0000FFFF})),
      accepts("PS 1.4", just({0xFFFF0104, 0x0000FFFF})),
      accepts("VS 2.0", just({0xFFFE0200, 0x0000FFFF})),
      accepts("VS 2.x", just({0xFFFE0201, 0x0000FFFF})),
      accepts("VS 3.0", just({0xFFFE0300, 0x0000FFFF})),
      accepts("PS 2.0", just({0xFFFF0200, 0x0000FFFF})),
      accepts("PS 2.x", just({0xFFFF0201, 0x0000FFFF})),
      accepts("PS 3.0", just({0xFFFF0300, 0x0000FFFF})),
      accepts("VS 1.0, read as 1.1", just({0xFFFE0100, 0x0000FFFF})),
      refuses("VS 1.2", just({0xFFFE0102, 0x0000FFFF}), DecodeReason::UnsupportedVersion, 0, 0xFFFE0102,
              "expected VS 1.1, PS 1.1-1.4, or VS/PS 2.0/2.x/3.0"),
      refuses("PS 1.0", just({0xFFFF0100, 0x0000FFFF}), DecodeReason::UnsupportedVersion, 0, 0xFFFF0100),
      refuses("PS 1.5", just({0xFFFF0105, 0x0000FFFF}), DecodeReason::UnsupportedVersion, 0, 0xFFFF0105),
      refuses("VS 1.4", just({0xFFFE0104, 0x0000FFFF}), DecodeReason::UnsupportedVersion, 0, 0xFFFE0104),
      refuses("VS 2.2", just({0xFFFE0202, 0x0000FFFF}), DecodeReason::UnsupportedVersion, 0, 0xFFFE0202),
      refuses("PS 3.1", just({0xFFFF0301, 0x0000FFFF}), DecodeReason::UnsupportedVersion, 0, 0xFFFF0301),
      refuses("wrong version prefix", just({0xFFFD0101, 0x0000FFFF}), DecodeReason::UnsupportedVersion, 0,
              0xFFFD0101),
      refuses("END alone", just({0x0000FFFF}), DecodeReason::UnsupportedVersion, 0, 0x0000FFFF),
      refuses("version only", just({kVs11}), DecodeReason::MissingEnd, 1, 0),
  };
  // The streams are built in full before the first decode, including the two of more than 65000
  // words.
  run_cases(cases);
}

// Model 1 instructions carry no length, so the decoder has to know from the opcode and version how
// many words follow. The rows go through opcode availability, phase and co-issue order, then
// destinations and sources. Many come in pairs that differ in one property, such as version, mode
// or register number, so the refusal can be put down to that property.
TEST(ShaderDecodeTable, ModelOneOpcodesAndOperands) {
  // Shared by a PS 1.3 and a PS 1.4 row. Register 5 would be out of range in PS 1.3 as well, yet
  // the expected code is UnsupportedOpcode at word 1, so the opcode has to be judged before its
  // operands.
  const uint32_t texdepth_r5 = dst(kTemp, 5);
  // Bit 30 marks co-issue, and the refusal reports the opcode word with that bit still set. The
  // shift binds tighter than the or, so no brackets are needed.
  const uint32_t coissued_mov = op::kMov | 1u << 30;
  // With the first instruction at word 1, its destination is word 2 and its first source word 3,
  // which explains most offsets here. The second phase marker is at 5: version 0, phase 1, mov 2
  // to 4. The third co-issued row reports 7 because two movs of three words come first. DEF is
  // followed by four raw values that carry no parameter marker, so they must not be checked as
  // operands. A co-issued pair writes mask 0x7 (colour) and then 0x8 (alpha).
  std::vector<Case> cases = {
      refuses("texdepth in PS 1.3", ShaderTokens(ps1(3)).ins(op::kTexdepth, {texdepth_r5}).end().tokens(),
              DecodeReason::UnsupportedOpcode, 1, op::kTexdepth,
              "opcode unavailable in the selected model-1 instruction set"),
      accepts("texdepth in PS 1.4", ShaderTokens(ps1(4)).ins(op::kTexdepth, {texdepth_r5}).end().tokens()),
      refuses("texm3x2depth in PS 1.2",
              ShaderTokens(ps1(2)).ins(op::kTexm3x2depth, {dst(kTexture, 1), src(kTexture, 0)}).end().tokens(),
              DecodeReason::UnsupportedOpcode, 1, op::kTexm3x2depth),
      refuses("rcp in a pixel program", ShaderTokens(ps1(4)).ins(op::kRcp, {dst(kTemp, 0), src(kTemp, 0)}).end().tokens(),
              DecodeReason::UnsupportedOpcode, 1, op::kRcp),
      refuses("bem in a vertex program",
              ShaderTokens(kVs11).ins(op::kBem, {dst(kTemp, 0), src(kTemp, 0), src(kTemp, 1)}).end().tokens(),
              DecodeReason::UnsupportedOpcode, 1, op::kBem),
      refuses("a second phase marker",
              ShaderTokens(ps1(4)).ins(op::kPhase, {}).ins(op::kMov, {dst(kTemp, 0), src(kTemp, 1)})
                  .ins(op::kPhase, {}).end().tokens(),
              DecodeReason::InvalidPhase, 5, op::kPhase, "PS 1.4 contains more than one phase marker"),
      accepts("one phase marker",
              ShaderTokens(ps1(4)).ins(op::kTexcoord, {dst(kTemp, 0), src(kTexture, 0)}).ins(op::kPhase, {})
                  .ins(op::kMov, {dst(kTemp, 1), src(kTemp, 0)}).end().tokens()),
      refuses("a co-issued first instruction",
              ShaderTokens(ps1(1)).coissue(op::kMov, {dst(kTemp, 0, 0x8), src(kTexture, 0)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 1, coissued_mov,
              "coissue requires a preceding instruction in PS 1.1 through 1.4"),
      accepts("a co-issued second instruction",
              ShaderTokens(ps1(1)).ins(op::kMov, {dst(kTemp, 0, 0x7), src(kTexture, 0)})
                  .coissue(op::kMov, {dst(kTemp, 0, 0x8), src(kTexture, 1)}).end().tokens()),
      refuses("two co-issued in a row",
              ShaderTokens(ps1(1)).ins(op::kMov, {dst(kTemp, 0, 0x7), src(kTexture, 0)})
                  .coissue(op::kMov, {dst(kTemp, 0, 0x8), src(kTexture, 1)})
                  .coissue(op::kMov, {dst(kTemp, 1, 0x8), src(kTexture, 1)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 7, coissued_mov),
      refuses("co-issue in a vertex program",
              ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)})
                  .coissue(op::kMov, {dst(kTemp, 1), src(kInput, 0)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 4, coissued_mov),
      refuses("instruction bits beyond co-issue", just({kVs11, op::kMov | 1u << 24, dst(kTemp, 0), src(kInput, 0), 0xFFFF}),
              DecodeReason::ReservedBits, 1, op::kMov | 1u << 24),
      // Device mode: VS 1.1 has no dcl and stops at c95.
      refuses("dcl in VS 1.1, device", just({kVs11, op::kDcl, dcl_usage(0), dst(kInput, 0), 0xFFFF}),
              DecodeReason::UnsupportedOpcode, 1, op::kDcl),
      accepts("dcl in VS 1.1, analysis", just({kVs11, op::kDcl, dcl_usage(0), dst(kInput, 0), 0xFFFF}),
              DecodeMode::Analysis),
      refuses("VS 1.1 dcl with control bits, analysis", just({kVs11, op::kDcl | 1u << 16, dcl_usage(0), dst(kInput, 0), 0xFFFF}),
              DecodeReason::ReservedBits, 1, op::kDcl | 1u << 16, "VS1 DCL instruction control bits are reserved",
              DecodeMode::Analysis),
      refuses("VS 1.1 dcl cut short, analysis", just({kVs11, op::kDcl, dcl_usage(0)}), DecodeReason::Truncated, 1,
              op::kDcl, "VS1 declaration is truncated", DecodeMode::Analysis),
      accepts("c95 in device mode", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kConst, 95)}).end().tokens()),
      refuses("c96 in device mode", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kConst, 96)}).end().tokens(),
              DecodeReason::InvalidRegister, 3, src(kConst, 96), "source register exceeds model 1 limits"),
      accepts("c255 in analysis mode",
              ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kConst, 255)}).end().tokens(), DecodeMode::Analysis),
      refuses("c256 in analysis mode",
              ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kConst, 256)}).end().tokens(),
              DecodeReason::InvalidRegister, 3, src(kConst, 256), "", DecodeMode::Analysis),
      refuses("r12 in VS 1.1", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 12), src(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidRegister, 2, dst(kTemp, 12), "destination register exceeds model 1 limits"),
      refuses("r2 in PS 1.3", ShaderTokens(ps1(3)).ins(op::kMov, {dst(kTemp, 2), src(kTemp, 0)}).end().tokens(),
              DecodeReason::InvalidRegister, 2, dst(kTemp, 2)),
      accepts("r5 and t5 in PS 1.4", ShaderTokens(ps1(4)).ins(op::kTexcoord, {dst(kTemp, 5), src(kTexture, 5)}).end().tokens()),
      // Destinations.
      accepts("PS 1.4 destination times eight",
              ShaderTokens(ps1(4)).ins(op::kMov, {dst(kTemp, 0).shift(3), src(kTemp, 1)}).end().tokens()),
      refuses("PS 1.3 destination times eight",
              ShaderTokens(ps1(3)).ins(op::kMov, {dst(kTemp, 0).shift(3), src(kTemp, 1)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 2, dst(kTemp, 0).shift(3),
              "pixel destination scale is unavailable in this version"),
      accepts("PS 1.3 destination divided by two",
              ShaderTokens(ps1(3)).ins(op::kMov, {dst(kTemp, 0).shift(-1), src(kTemp, 1)}).end().tokens()),
      refuses("PS 1.3 destination divided by four",
              ShaderTokens(ps1(3)).ins(op::kMov, {dst(kTemp, 0).shift(-2), src(kTemp, 1)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 2, dst(kTemp, 0).shift(-2)),
      refuses("PS destination scale field 4",
              ShaderTokens(ps1(4)).ins(op::kMov, {dst(kTemp, 0).shift(4), src(kTemp, 1)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 2, dst(kTemp, 0).shift(4)),
      refuses("empty write mask", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0, 0), src(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kTemp, 0, 0), "destination write mask is empty"),
      refuses("destination without marker",
              ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0).without_bits(0x80000000u), src(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kTemp, 0).without_bits(0x80000000u)),
      refuses("destination relative bit",
              ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0).relative(), src(kInput, 0)}).end().tokens(),
              DecodeReason::ReservedBits, 2, dst(kTemp, 0).relative()),
      refuses("destination modifier beyond saturate",
              ShaderTokens(ps1(1)).ins(op::kMov, {dst(kTemp, 0).with_bits(2u << 20), src(kTemp, 1)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 2, dst(kTemp, 0).with_bits(2u << 20)),
      refuses("saturate in VS 1.1",
              ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0).saturate(), src(kInput, 0)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 2, dst(kTemp, 0).saturate(),
              "vertex 1.1 destination scaling/saturation unsupported"),
      refuses("writing a vertex input", ShaderTokens(kVs11).ins(op::kMov, {dst(kInput, 0), src(kTemp, 0)}).end().tokens(),
              DecodeReason::InvalidRegister, 2, dst(kInput, 0), "vertex input registers are read-only"),
      refuses("writing a pixel colour input", ShaderTokens(ps1(1)).ins(op::kMov, {dst(kInput, 0), src(kTemp, 0)}).end().tokens(),
              DecodeReason::InvalidRegister, 2, dst(kInput, 0), "pixel color input registers are read-only"),
      accepts("mov a0.x", ShaderTokens(kVs11).ins(op::kMov, {dst(kAddress, 0, 0x1), src(kConst, 0)}).end().tokens()),
      refuses("mov a0.xy", ShaderTokens(kVs11).ins(op::kMov, {dst(kAddress, 0, 0x3), src(kConst, 0)}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kAddress, 0, 0x3), "a0.x may only be written by MOV"),
      refuses("add a0.x", ShaderTokens(kVs11).ins(op::kAdd, {dst(kAddress, 0, 0x1), src(kConst, 0), src(kConst, 1)}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kAddress, 0, 0x1)),
      refuses("mov to a constant", ShaderTokens(kVs11).ins(op::kMov, {dst(kConst, 0), src(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidRegister, 2, dst(kConst, 0), "only DEF may write a constant register"),
      accepts("def c7 in PS 1.1", ShaderTokens(ps1(1)).ins(op::kDef, {dst(kConst, 7), 1, 2, 3, 4}).end().tokens()),
      refuses("def with a partial mask", ShaderTokens(ps1(1)).ins(op::kDef, {dst(kConst, 7, 0x7), 1, 2, 3, 4}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kConst, 7, 0x7), "DEF requires an unmodified full constant destination"),
      refuses("def to a temporary", ShaderTokens(ps1(1)).ins(op::kDef, {dst(kTemp, 0), 1, 2, 3, 4}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kTemp, 0)),
      // Sources.
      refuses("times-two source in PS 1.3",
              ShaderTokens(ps1(3)).ins(op::kMov, {dst(kTemp, 0), src(kTemp, 1).modifier(kTimesTwo)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 3, src(kTemp, 1).modifier(kTimesTwo),
              "source modifier is unavailable in this pixel version"),
      accepts("times-two source in PS 1.4",
              ShaderTokens(ps1(4)).ins(op::kMov, {dst(kTemp, 0), src(kTemp, 1).modifier(kTimesTwo)}).end().tokens()),
      accepts("complement in PS 1.1",
              ShaderTokens(ps1(1)).ins(op::kMov, {dst(kTemp, 0), src(kTemp, 1).modifier(kComplement)}).end().tokens()),
      refuses("source modifier 11 in PS 1.4",
              ShaderTokens(ps1(4)).ins(op::kMov, {dst(kTemp, 0), src(kTemp, 1).modifier(kAbsolute)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 3, src(kTemp, 1).modifier(kAbsolute)),
      refuses("bias in VS 1.1", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kInput, 0).modifier(kBias)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 3, src(kInput, 0).modifier(kBias),
              "vertex 1.1 source supports only no modifier or negate"),
      accepts("c[a0.x + 4]", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kConst, 4).relative()}).end().tokens()),
      refuses("relative temporary", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kTemp, 4).relative()}).end().tokens(),
              DecodeReason::InvalidOperand, 3, src(kTemp, 4).relative(), "relative a0.x addressing requires a vertex constant"),
      refuses("relative in a pixel program",
              ShaderTokens(ps1(1)).ins(op::kMov, {dst(kTemp, 0), src(kConst, 0).relative()}).end().tokens(),
              DecodeReason::InvalidOperand, 3, src(kConst, 0).relative(), "pixel 1.x has no relative addressing"),
      refuses("reading a0 in VS 1.1", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kAddress, 0)}).end().tokens(),
              DecodeReason::InvalidRegister, 3, src(kAddress, 0), "vertex source must be temporary, input or constant"),
      refuses("source reserved bit 14", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), src(kInput, 0).with_bits(1u << 14)}).end().tokens(),
              DecodeReason::ReservedBits, 3, src(kInput, 0).with_bits(1u << 14), "source reserved bits are nonzero"),
      refuses("source without marker", ShaderTokens(kVs11).ins(op::kMov, {dst(kTemp, 0), 0x00E40000}).end().tokens(),
              DecodeReason::InvalidOperand, 3, 0x00E40000, "source parameter marker missing"),
  };
  // Rows without a mode run in device mode, so the analysis rows name theirs; the same dcl stream
  // is refused in one and accepted in the other.
  run_cases(cases);
}

// From model 2 on, an instruction word carries its operand count in bits 24 to 27, and that count
// has to agree with what the opcode needs. These rows cover both directions of disagreement, then
// register ranges per version, modifiers, predicates, relative addressing and dcl. Extra words sit
// inside the instruction: a predicate comes right after the destination, and a relative address
// right after the parameter it belongs to.
TEST(ShaderDecodeTable, ModelTwoThreeFramingAndOperands) {
  // The add has three operand words, a destination and two sources, hence 3 in the length bits. In
  // model 1 the same bits are reserved, and a row in the table before this one refuses bit 24
  // there.
  const uint32_t add = op::kAdd | 3u << 24;
  // The add takes words 1 to 4. One word short, the length covers words 2 and 3, so the second
  // source at 4 counts as missing and token 0 is reported although a word is there. One word long,
  // the length reaches word 5 and takes in END, which is reported as surplus with token
  // 0x0000FFFF. Controls sit from bit 16 upwards, so ifc with control 7 is 7u << 16 plus a length
  // of 2. A bad predicate is reported at 3, a bad relative address at 4.
  std::vector<Case> cases = {
      accepts("VS 2.0 add", ShaderTokens(vs(2, 0)).ins2(op::kAdd, {dst(kTemp, 0), src(kConst, 0), src(kInput, 1)}).end().tokens()),
      refuses("length one word short",
              ShaderTokens(vs(2, 0)).ins2(op::kAdd, {dst(kTemp, 0), src(kConst, 0), src(kInput, 1)}, 0, false, -1).end().tokens(),
              DecodeReason::Truncated, 4, 0, "operand missing within encoded instruction length"),
      refuses("length one word long",
              ShaderTokens(vs(2, 0)).ins2(op::kAdd, {dst(kTemp, 0), src(kConst, 0), src(kInput, 1)}, 0, false, 1).end().tokens(),
              DecodeReason::InvalidOperand, 5, 0x0000FFFF, "encoded length contains surplus operands"),
      refuses("length past the stream", just({vs(2, 0), add, dst(kTemp, 0), src(kConst, 0)}), DecodeReason::Truncated, 1,
              add, "instruction operands exceed supplied token span"),
      refuses("opcode 97", just({vs(2, 0), 97, 0xFFFF}), DecodeReason::UnsupportedOpcode, 1, 97,
              "opcode unavailable in model 2/3"),
      refuses("empty opcode slot 75", just({ps(2, 0), 75, 0xFFFF}), DecodeReason::UnsupportedOpcode, 1, 75),
      refuses("instruction high bits", just({vs(2, 0), op::kNop | 1u << 29, 0xFFFF}), DecodeReason::ReservedBits, 1,
              op::kNop | 1u << 29, "model 2/3 instruction high bits are reserved"),
      refuses("ifc with control 0", ShaderTokens(vs(2, 1)).ins2(op::kIfc, {src(kTemp, 0), src(kTemp, 1)}, 0).end().tokens(),
              DecodeReason::InvalidOperand, 1, op::kIfc | 2u << 24, "comparison control must be GT/EQ/GE/LT/NE/LE"),
      refuses("ifc with control 7", ShaderTokens(vs(2, 1)).ins2(op::kIfc, {src(kTemp, 0), src(kTemp, 1)}, 7).end().tokens(),
              DecodeReason::InvalidOperand, 1, op::kIfc | 7u << 16 | 2u << 24),
      refuses("texld with control 3",
              ShaderTokens(ps(2, 0)).ins2(op::kTex, {dst(kTemp, 0), src(kTexture, 0), src(kSampler, 0)}, 3).end().tokens(),
              DecodeReason::InvalidOperand, 1, op::kTex | 3u << 16 | 3u << 24, "texture control must be ordinary/projected/biased"),
      accepts("texld projected",
              ShaderTokens(ps(2, 0)).ins2(op::kTex, {dst(kTemp, 0), src(kTexture, 0), src(kSampler, 0)}, 1).end().tokens()),
      refuses("add with a control",
              ShaderTokens(vs(2, 0)).ins2(op::kAdd, {dst(kTemp, 0), src(kConst, 0), src(kInput, 1)}, 1).end().tokens(),
              DecodeReason::ReservedBits, 1, add | 1u << 16, "opcode has no instruction controls"),
      // Register namespaces.
      refuses("v2 in PS 2.0", ShaderTokens(ps(2, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kInput, 2)}).end().tokens(),
              DecodeReason::InvalidRegister, 3, src(kInput, 2), "register outside shader-model namespace"),
      accepts("v9 in PS 3.0", ShaderTokens(ps(3, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kInput, 9)}).end().tokens()),
      refuses("c224 in PS 3.0", ShaderTokens(ps(3, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kConst, 224)}).end().tokens(),
              DecodeReason::InvalidRegister, 3, src(kConst, 224)),
      accepts("c2047 in VS 2.0", ShaderTokens(vs(2, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kConst, 2047)}).end().tokens()),
      refuses("oD in VS 3.0", ShaderTokens(vs(3, 0)).ins2(op::kMov, {dst(kColorOut, 0), src(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidRegister, 2, dst(kColorOut, 0)),
      accepts("o11 in VS 3.0", ShaderTokens(vs(3, 0)).ins2(op::kMov, {dst(kTexcoordOut, 11), src(kInput, 0)}).end().tokens()),
      refuses("vFace in PS 2.0", ShaderTokens(ps(2, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kMiscInput, 1)}).end().tokens(),
              DecodeReason::InvalidRegister, 3, src(kMiscInput, 1)),
      refuses("register type 20", ShaderTokens(vs(3, 0)).ins2(op::kMov, {dst(kTemp, 0), src(20, 0)}).end().tokens(),
              DecodeReason::InvalidRegister, 3, src(20, 0)),
      refuses("parameter reserved bit 15",
              ShaderTokens(vs(2, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kInput, 0).with_bits(1u << 15)}).end().tokens(),
              DecodeReason::ReservedBits, 3, src(kInput, 0).with_bits(1u << 15), "parameter reserved bits are nonzero"),
      refuses("parameter without marker",
              ShaderTokens(vs(2, 0)).ins2(op::kMov, {dst(kTemp, 0).without_bits(0x80000000u), src(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kTemp, 0).without_bits(0x80000000u), "parameter marker missing"),
      // Destinations.
      refuses("destination shift", ShaderTokens(ps(2, 0)).ins2(op::kMov, {dst(kTemp, 0).shift(1), src(kTemp, 1)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 2, dst(kTemp, 0).shift(1), "model 2/3 destination scale or modifier is reserved"),
      refuses("partial precision in VS 2.0",
              ShaderTokens(vs(2, 0)).ins2(op::kMov, {dst(kTemp, 0).partial_precision(), src(kInput, 0)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 2, dst(kTemp, 0).partial_precision(),
              "partial precision and centroid are pixel modifiers"),
      accepts("partial precision in PS 2.0",
              ShaderTokens(ps(2, 0)).ins2(op::kMov, {dst(kTemp, 0).partial_precision().saturate(), src(kTemp, 1)}).end().tokens()),
      refuses("centroid on mov", ShaderTokens(ps(3, 0)).ins2(op::kMov, {dst(kTemp, 0).centroid(), src(kTemp, 1)}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kTemp, 0).centroid(), "centroid belongs to input declarations"),
      accepts("centroid on dcl", ShaderTokens(ps(3, 0)).ins2(op::kDcl, {dcl_usage(5, 1), dst(kInput, 0).centroid()}).end().tokens()),
      accepts("defi", ShaderTokens(vs(2, 0)).ins2(op::kDefi, {dst(kConstInt, 3), 4, 0, 1, 0}).end().tokens()),
      refuses("defi to a float constant", ShaderTokens(vs(2, 0)).ins2(op::kDefi, {dst(kConst, 3), 4, 0, 1, 0}).end().tokens(),
              DecodeReason::InvalidOperand, 2, dst(kConst, 3), "constant definition requires unmodified full constant destination"),
      refuses("defb cut short", just({vs(2, 0), op::kDefb | 1u << 24, dst(kConstBool, 0), 0xFFFF}), DecodeReason::Truncated,
              3, 0, "constant definition payload missing"),
      // Sources and predicates.
      refuses("bias source", ShaderTokens(ps(2, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kTemp, 1).modifier(kBias)}).end().tokens(),
              DecodeReason::UnsupportedModifier, 3, src(kTemp, 1).modifier(kBias), "source modifier unavailable in model 2/3"),
      accepts("absolute source", ShaderTokens(vs(3, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kTemp, 1).modifier(kAbsolute)}).end().tokens()),
      refuses("not on a temporary",
              ShaderTokens(vs(2, 1)).ins2(op::kIf, {src(kTemp, 0).modifier(kNot)}).ins2(op::kEndIf, {}).end().tokens(),
              DecodeReason::InvalidOperand, 2, src(kTemp, 0).modifier(kNot), "logical NOT requires boolean or predicate source"),
      accepts("not on a boolean", ShaderTokens(vs(2, 0)).ins2(op::kIf, {src(kConstBool, 0).modifier(kNot)}).ins2(op::kEndIf, {}).end().tokens()),
      accepts("predicated by !p0",
              ShaderTokens(vs(2, 1)).ins2(op::kMov, {dst(kTemp, 0), src(kPredicate, 0).modifier(kNot), src(kInput, 0)}, 0, true)
                  .end().tokens()),
      refuses("predicated by a temporary",
              ShaderTokens(vs(2, 1)).ins2(op::kMov, {dst(kTemp, 0), src(kTemp, 1), src(kInput, 0)}, 0, true).end().tokens(),
              DecodeReason::InvalidOperand, 3, src(kTemp, 1), "instruction predicate must be p0 or !p0"),
      refuses("predicated by -p0",
              ShaderTokens(vs(2, 1)).ins2(op::kMov, {dst(kTemp, 0), src(kPredicate, 0).modifier(kNegate), src(kInput, 0)}, 0, true)
                  .end().tokens(),
              DecodeReason::InvalidOperand, 3, src(kPredicate, 0).modifier(kNegate)),
      // Relative addressing.
      accepts("c[a0.y + 2] in VS 2.0",
              ShaderTokens(vs(2, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kConst, 2).relative(), a0_component(1)}).end().tokens()),
      refuses("a0 with a mixed swizzle",
              ShaderTokens(vs(2, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kConst, 2).relative(), reg(kAddress, 0).swizzle(0, 1, 1, 1)})
                  .end().tokens(),
              DecodeReason::InvalidOperand, 4, reg(kAddress, 0).swizzle(0, 1, 1, 1),
              "relative address must select one replicated component"),
      accepts("v[aL] in PS 3.0", ShaderTokens(ps(3, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kInput, 0).relative(), loop_counter()}).end().tokens()),
      refuses("a0 in a pixel program",
              ShaderTokens(ps(3, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kInput, 0).relative(), a0_component(0)}).end().tokens(),
              DecodeReason::InvalidRegister, 4, a0_component(0)),
      refuses("relative in PS 2.0",
              ShaderTokens(ps(2, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kConst, 0).relative(), loop_counter()}).end().tokens(),
              DecodeReason::InvalidOperand, 3, src(kConst, 0).relative(), "pixel relative addressing requires model 3"),
      refuses("relative through a temporary",
              ShaderTokens(vs(3, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kConst, 0).relative(), src(kTemp, 0)}).end().tokens(),
              DecodeReason::InvalidOperand, 4, src(kTemp, 0), "relative address must be unmodified a0 or aL"),
      refuses("relative token missing",
              ShaderTokens(vs(3, 0)).ins2(op::kMov, {dst(kTemp, 0), src(kConst, 0).relative()}).end().tokens(),
              DecodeReason::Truncated, 4, 0, "operand missing within encoded instruction length"),
      // Declarations.
      accepts("dcl_cube s1", ShaderTokens(ps(2, 0)).ins2(op::kDcl, {dcl_texture(3), dst(kSampler, 1)}).end().tokens()),
      refuses("sampler of texture type 1", ShaderTokens(ps(2, 0)).ins2(op::kDcl, {dcl_texture(1), dst(kSampler, 1)}).end().tokens(),
              DecodeReason::InvalidDeclaration, 2, dcl_texture(1), "invalid sampler dimension or declaration semantic"),
      refuses("input with a texture type", ShaderTokens(vs(3, 0)).ins2(op::kDcl, {dcl_texture(2), dst(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidDeclaration, 2, dcl_texture(2)),
      refuses("usage 14", ShaderTokens(vs(3, 0)).ins2(op::kDcl, {dcl_usage(14), dst(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidDeclaration, 2, dcl_usage(14)),
      refuses("declaration token without marker", ShaderTokens(vs(3, 0)).ins2(op::kDcl, {0, dst(kInput, 0)}).end().tokens(),
              DecodeReason::InvalidDeclaration, 2, 0, "declaration marker missing or reserved bits nonzero"),
      refuses("dcl of one word", just({vs(3, 0), op::kDcl, 0xFFFF}), DecodeReason::Truncated, 2, 0, "declaration token missing"),
      accepts("sincos of VS 3.0 reads one source",
              ShaderTokens(vs(3, 0)).ins2(op::kSinCos, {dst(kTemp, 0, 0x3), src(kTemp, 1).swizzle(0, 0, 0, 0)}).end().tokens()),
      refuses("sincos of VS 3.0 with three sources",
              ShaderTokens(vs(3, 0)).ins2(op::kSinCos, {dst(kTemp, 0, 0x3), src(kTemp, 1), src(kConst, 0), src(kConst, 1)}).end().tokens(),
              DecodeReason::InvalidOperand, 4, src(kConst, 0), "encoded length contains surplus operands"),
      accepts("sincos of VS 2.0 reads three sources",
              ShaderTokens(vs(2, 0)).ins2(op::kSinCos, {dst(kTemp, 0, 0x3), src(kTemp, 1), src(kConst, 0), src(kConst, 1)}).end().tokens()),
  };
  // Sincos shows why the version goes with the row: three sources pass in VS 2.0, while in VS 3.0
  // the second source, at word 4, is already surplus.
  run_cases(cases);
}

// Declarations have no version word, so offsets start at 0 with the first selector or constant
// block, and END is 0xFFFFFFFF. The order of tokens carries meaning: a selector needs data after
// it, NOPs may stand between them, and a constant block ends the current stream, so data after it
// needs a new selector. The token budget is the same as for programs.
TEST(ShaderDecodeTable, VertexDeclarations) {
  // Gives a fresh builder on each call, so one row's words cannot leak into the next.
  auto d = [] { return DeclarationTokens(); };
  // The top three bits give the kind of token: 1 selects a stream, 2 is stream data, 4 is a
  // constant block. A constant header holds the count from bit 25 and the first register below it.
  // Six constants from c91 would reach c96, one past the last, and the header is 0x8C00005B. A
  // block of n constants needs 4n payload words, so the header 0x84000000 asks for eight while
  // three words remain, END among them. The element after a constant block is at 7: selector 0,
  // element 1, header 2, payload 3 to 6.
  std::vector<Case> cases = {
      declaration(refuses("empty declaration", {}, DecodeReason::EmptyInput, 0, 0, "declaration END token missing")),
      declaration(refuses("65537 tokens", std::vector<uint32_t>(65537, 0), DecodeReason::TokenLimit, 0, 0)),
      declaration(accepts("NOP between a selector and its data", d().stream(0).nop().element(0, kFloat3).end().tokens())),
      declaration(refuses("selector followed by END", d().stream(0).end().tokens(), DecodeReason::InvalidDeclaration, 1,
                          0xFFFFFFFF, "stream selector has no stream data")),
      declaration(refuses("second selector of stream 0", d().stream(0).element(0, kFloat3).stream(0).element(1, kFloat2).end().tokens(),
                          DecodeReason::UnsupportedDeclaration, 2, 0x20000000,
                          "repeated stream selector is outside conservative declaration subset")),
      declaration(refuses("selector after selector", d().stream(0).stream(1).element(0, kFloat3).end().tokens(),
                          DecodeReason::InvalidDeclaration, 1, 0x20000001, "previous stream selector has no data")),
      declaration(accepts("constants c90 to c95", d().constants(90, 6).stream(0).element(0, kFloat3).end().tokens())),
      declaration(refuses("constants c91 to c96", d().constants(91, 6).end().tokens(), DecodeReason::InvalidRegister, 0,
                          0x80000000u | 6u << 25 | 91, "declaration constants exceed c0 through c95")),
      declaration(refuses("constants cut short", d().word(0x80000000u | 2u << 25).word(1).word(2).end().tokens(),
                          DecodeReason::Truncated, 0, 0x84000000u, "constant payload exceeds supplied declaration span")),
      declaration(refuses("stream data after a constant block", d().stream(0).element(0, kFloat3).constants(0, 1).element(1, kFloat2).end().tokens(),
                          DecodeReason::InvalidDeclaration, 7, 0x40010001, "stream data requires a contiguous selected stream")),
      declaration(refuses("constants right after a selector", d().stream(0).constants(0, 1).end().tokens(),
                          DecodeReason::InvalidDeclaration, 1, 0x82000000u, "stream selector must be followed by stream data or NOP")),
      declaration(refuses("data without a selector", d().element(0, kFloat3).end().tokens(), DecodeReason::InvalidDeclaration, 0,
                          0x40020000)),
      declaration(refuses("element type 8", d().stream(0).element(0, 8).end().tokens(), DecodeReason::UnsupportedDeclaration, 1,
                          0x40080000, "vertex element type is outside the eight D3D8 stream types")),
      declaration(refuses("input register twice", d().stream(0).element(3, kFloat3).element(3, kFloat2).end().tokens(),
                          DecodeReason::UnsupportedDeclaration, 2, 0x40010003)),
      declaration(refuses("element reserved bits", d().stream(0).word(0x40000010).end().tokens(), DecodeReason::ReservedBits, 1,
                          0x40000010, "vertex element reserved bits are nonzero")),
      declaration(refuses("skip reserved bits", d().stream(0).word(0x50010001).end().tokens(), DecodeReason::ReservedBits, 1,
                          0x50010001, "skip reserved bits are nonzero")),
      declaration(refuses("tessellator stream", d().word(0x30000000).end().tokens(), DecodeReason::UnsupportedDeclaration, 0,
                          0x30000000, "tessellator streams are not decoded")),
      declaration(refuses("selector reserved bits", d().word(0x20000010).end().tokens(), DecodeReason::ReservedBits, 0,
                          0x20000010, "stream selector reserved bits are nonzero")),
      declaration(refuses("tessellator token", d().word(0x60000000).end().tokens(), DecodeReason::UnsupportedDeclaration, 0,
                          0x60000000, "tessellator and extension declarations require separate support")),
      declaration(refuses("kind 6 token", d().word(0xC0000000).end().tokens(), DecodeReason::InvalidDeclaration, 0, 0xC0000000,
                          "unknown declaration token or malformed NOP/END")),
      declaration(refuses("token after END", d().stream(0).element(0, kFloat3).end().word(0).tokens(), DecodeReason::TrailingTokens,
                          3, 0, "tokens follow declaration END")),
      declaration(refuses("no END", d().stream(0).element(0, kFloat3).tokens(), DecodeReason::MissingEnd, 2, 0,
                          "declaration END is missing inside supplied token span")),
  };
  // A failure here on an offset of 0 with an unsupported version usually means a row was added
  // without the declaration() wrapper.
  run_cases(cases);
}

}  // namespace
}  // namespace vorla::shader

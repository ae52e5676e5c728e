// Capturing a blob of unknown length: frame by frame, never past END, and
// refusing at the first frame that cannot be read. Memory here is a vector
// whose readable part the test chooses.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/shader/token_capture.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader {
namespace {

using namespace testing;

// Words [0, readable) of `memory` can be read; records the highest word read.
struct FakeMemory {
  std::vector<uint32_t> memory;
  // Words from here on exist in the vector but are refused by `read`, so a test can make memory
  // end at a chosen word.
  size_t readable = 0;
  // It starts at 0, so it cannot tell a capture that read nothing from one that read word 0.
  size_t highest_read = 0;

  static bool read(void* context, const uint32_t* base, size_t index, uint32_t* destination, size_t count) {
    auto& self = *static_cast<FakeMemory*>(context);
    // The capture has to hand over the shader's own pointer unchanged and move through the stream
    // by index alone.
    EXPECT_EQ(base, self.memory.data());
    // Returning early keeps index + count - 1 below from wrapping when both are 0.
    if (count == 0) return true;
    // The check on index comes first so that the subtraction cannot wrap. With 6 readable words,
    // index 5 and count 3 fail because 3 is more than 1.
    if (index > self.readable || count > self.readable - index) return false;
    std::copy_n(self.memory.begin() + static_cast<std::ptrdiff_t>(index), count, destination);
    self.highest_read = std::max(self.highest_read, index + count - 1);
    return true;
  }

  ApiShaderCapture capture(bool is_declaration, DecodeMode mode = DecodeMode::Device) {
    // `this` is the reader's context, so the object must stay in place for the whole call; `read`
    // updates highest_read through it.
    return capture_shader_tokens(memory.data(), is_declaration, false, mode, TokenReader{&FakeMemory::read, this});
  }
};

FakeMemory memory_of(std::vector<uint32_t> words, size_t readable) {
  FakeMemory fake;
  fake.memory = std::move(words);
  fake.readable = readable;
  return fake;
}

std::vector<uint32_t> with_tail(std::vector<uint32_t> tokens) {
  // The two extra words are readable, so a capture that runs past END is not stopped by memory but
  // shows up in the copied words or in highest_read.
  tokens.insert(tokens.end(), {0xDEADBEEF, 0xDEADBEEF});
  return tokens;
}

void expect_refused(const ApiShaderCapture& capture, DecodeReason code, uint32_t offset, uint32_t token,
                    const char* reason) {
  EXPECT_FALSE(capture.status.ok);
  EXPECT_EQ(capture.status.code, code) << capture.status.reason;
  EXPECT_EQ(capture.status.offset, offset);
  EXPECT_EQ(capture.status.token, token);
  EXPECT_STREQ(capture.status.reason, reason);
  // A refusal hands back no partial copy, even when earlier frames were read without trouble.
  EXPECT_TRUE(capture.words.empty());
}

TEST(ShaderTokenCapture, ProgramIsCopiedUpToEndAndNoFurther) {
  ShaderTokens program(ps1(4));
  // The frames differ in length: a comment of 4 words, def 6, tex 3, phase 1 and mad 5. With the
  // version and END that makes 21 words. `ins` writes no length field, so the capture has to know
  // each opcode's size itself.
  program.comment({1, 2, 3})
      .ins(op::kDef, {dst(kConst, 0), 1, 2, 3, 4})
      .ins(op::kTex, {dst(kTemp, 0), src(kTexture, 0)})
      .ins(op::kPhase, {})
      .ins(op::kMad, {dst(kTemp, 0), src(kTemp, 0), src(kConst, 0), src(kTemp, 0)})
      .end();
  FakeMemory fake = memory_of(with_tail(program.tokens()), program.size() + 2);
  const ApiShaderCapture capture = fake.capture(false);
  ASSERT_TRUE(capture.status.ok) << capture.status.reason;
  EXPECT_EQ(capture.words, program.tokens());
  // END is at index 20, and neither of the tail words after it may be touched.
  EXPECT_EQ(fake.highest_read, program.size() - 1);
}

TEST(ShaderTokenCapture, DeclarationConstantBlocksAreOneFrame) {
  DeclarationTokens declaration;
  // The constant block is one header and 3 * 4 = 12 data words, 16 words in all with stream,
  // element and END. The data starts at 0x3F800000, whose top three bits read as a stream token,
  // so walking it word by word would misread it.
  declaration.stream(0).element(0, kFloat3).constants(10, 3).end();
  FakeMemory fake = memory_of(with_tail(declaration.tokens()), declaration.size() + 2);
  const ApiShaderCapture capture = fake.capture(true);
  ASSERT_TRUE(capture.status.ok) << capture.status.reason;
  EXPECT_EQ(capture.words, declaration.tokens());
  EXPECT_EQ(fake.highest_read, declaration.size() - 1);
}

TEST(ShaderTokenCapture, AnalysisModeFramesTheVertexOneOneDeclaration) {
  ShaderTokens program(kVs11);
  // Framed as a three-word dcl, the second and third words are never read as
  // instructions; in device mode the opcode is refused.
  program.ins(op::kDcl, {dcl_usage(0), dst(kInput, 0)}).end();
  FakeMemory analysis = memory_of(program.tokens(), program.size());
  const ApiShaderCapture captured = analysis.capture(false, DecodeMode::Analysis);
  ASSERT_TRUE(captured.status.ok) << captured.status.reason;
  EXPECT_EQ(captured.words, program.tokens());

  FakeMemory device = memory_of(program.tokens(), program.size());
  // The refusal is placed at word 1, the opcode right after the version.
  expect_refused(device.capture(false, DecodeMode::Device), DecodeReason::UnsupportedOpcode, 1, op::kDcl,
                 "opcode unavailable in the selected model-1 instruction set");
}

TEST(ShaderTokenCapture, RefusalsCarryTheFrameWhereTheyHappen) {
  ShaderTokens program(vs(2, 0));
  // The version is word 0, mov takes words 1 to 3, add takes 4 to 7 and END is word 8; the limits
  // below are chosen from this layout.
  program.ins2(op::kMov, {dst(kTemp, 0), src(kInput, 0)}).ins2(op::kAdd, {dst(kTemp, 0), src(kTemp, 0), src(kConst, 0)}).end();
  // The whole opcode word with its length field, 0x03000002, is what a refused payload reports.
  const uint32_t add = program.tokens()[4];
  {
    SCOPED_TRACE("version unreadable");
    FakeMemory fake = memory_of(program.tokens(), 0);
    expect_refused(fake.capture(false), DecodeReason::InaccessibleInput, 0, 0, "version token is unreadable");
  }
  {
    SCOPED_TRACE("framing token unreadable");
    // Words 0 to 3 are readable, so the opcode of add at word 4 is not. It was never read, and the
    // token is reported as 0.
    FakeMemory fake = memory_of(program.tokens(), 4);
    expect_refused(fake.capture(false), DecodeReason::InaccessibleInput, 4, 0, "framing token is unreadable");
  }
  {
    SCOPED_TRACE("payload unreadable");
    // Now add's opcode can be read but its last parameter, word 7, cannot. The offset stays at the
    // start of the frame, and the token is the opcode word.
    FakeMemory fake = memory_of(program.tokens(), 6);
    expect_refused(fake.capture(false), DecodeReason::InaccessibleInput, 4, add, "framed payload is unreadable");
  }
  {
    SCOPED_TRACE("unknown version");
    FakeMemory fake = memory_of({0xFFFE0105, 0x0000FFFF}, 2);
    expect_refused(fake.capture(false), DecodeReason::UnsupportedVersion, 0, 0xFFFE0105,
                   "expected VS 1.1, PS 1.1-1.4, or VS/PS 2.0/3.0");
  }
  {
    SCOPED_TRACE("declaration kind 3");
    // The kind is in the top three bits: 0x60000000 >> 29 is 3. The stream token before it is
    // accepted, so the refusal is at offset 1.
    FakeMemory fake = memory_of({0x20000000, 0x60000000, 0xFFFFFFFF}, 3);
    expect_refused(fake.capture(true), DecodeReason::UnsupportedDeclaration, 1, 0x60000000,
                   "declaration token has no supported framing");
  }
  {
    SCOPED_TRACE("declaration kind 7");
    // 0xE0000000 >> 29 is 7. The text is the same as for kind 3, but the code is
    // InvalidDeclaration and not UnsupportedDeclaration.
    FakeMemory fake = memory_of({0xE0000000, 0xFFFFFFFF}, 2);
    expect_refused(fake.capture(true), DecodeReason::InvalidDeclaration, 0, 0xE0000000,
                   "declaration token has no supported framing");
  }
  {
    SCOPED_TRACE("no reader");
    // A reader without a function is refused in the same way as a version word that cannot be
    // read.
    const ApiShaderCapture capture =
        capture_shader_tokens(program.data(), false, false, DecodeMode::Device, TokenReader{});
    expect_refused(capture, DecodeReason::InaccessibleInput, 0, 0, "version token is unreadable");
  }
}

TEST(ShaderTokenCapture, BudgetsStopAStreamWithoutEnd) {
  {
    SCOPED_TRACE("65536 words without END");
    // Two comments fill the budget exactly; the next frame is past it.
    std::vector<uint32_t> words{kVs11, 0x7FFFFFFE};
    // The version, the first comment token and its 0x7FFF words take 32769 words; the second
    // comment takes 1 + 0x7FFE = 32767, which makes exactly 65536.
    words.insert(words.end(), 0x7FFF, 0);
    words.push_back(0x7FFEFFFE);
    words.insert(words.end(), 0x7FFE, 0);
    ASSERT_EQ(words.size(), 65536u);
    // END is present and readable at index 65536, so the refusal comes from the budget and not
    // from memory.
    words.push_back(0x0000FFFF);
    FakeMemory fake = memory_of(words, words.size());
    expect_refused(fake.capture(false), DecodeReason::TokenLimit, 65536, 0, "END missing within capture budget");
    EXPECT_LT(fake.highest_read, 65536u);
  }
  {
    SCOPED_TRACE("a frame crossing the budget");
    std::vector<uint32_t> words{kVs11, 0x7FFFFFFE};
    words.insert(words.end(), 0x7FFF, 0);
    // This comment has one word more than in the case above. It starts at 0x8001 = 32769 and would
    // end at 65537, so the refusal names this frame and not the budget's end.
    words.push_back(0x7FFFFFFE);
    words.insert(words.end(), 0x7FFF, 0);
    words.push_back(0x0000FFFF);
    FakeMemory fake = memory_of(words, words.size());
    expect_refused(fake.capture(false), DecodeReason::TokenLimit, 0x8001, 0x7FFFFFFE, "framed payload exceeds capture budget");
  }
  {
    SCOPED_TRACE("4097 instructions");
    ShaderTokens program(kVs11);
    // The nops fill words 1 to 4097, so the first one too many is at offset 4097; its token is 0
    // because the opcode of nop is 0.
    program.nops(4097).end();
    FakeMemory fake = memory_of(program.tokens(), program.size());
    expect_refused(fake.capture(false), DecodeReason::InstructionLimit, 4097, 0, "instruction count exceeds capture budget");
  }
  {
    SCOPED_TRACE("4096 instructions");
    ShaderTokens program(kVs11);
    program.nops(4096).end();
    FakeMemory fake = memory_of(program.tokens(), program.size());
    const ApiShaderCapture capture = fake.capture(false);
    EXPECT_TRUE(capture.status.ok) << capture.status.reason;
    // The version, 4096 nops and END: the limit itself is still accepted.
    EXPECT_EQ(capture.words.size(), 4098u);
  }
}

}  // namespace
}  // namespace vorla::shader

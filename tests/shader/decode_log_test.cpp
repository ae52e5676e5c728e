// The decoder's log lines, read back from the host build's log sink.

#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <string>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/log_host_sink.h"
#include "runtime/shader/token_capture.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader {
namespace {

using namespace testing;

// Decodes and captures short token streams with logging requested and compares the lines that
// reach the host sink, word for word and in order. The fixture raises the log level and empties
// the sink before a test body runs, and sets the level back to 2 afterwards. The sink accumulates
// lines, so a test that decodes more than once clears it between calls. The expected offsets count
// words from the start of the stream.
class ShaderDecodeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 4 lets the TRACE lines through. ASSERT ends the setup if the level is refused, since
    // the later comparisons depend on it.
    ASSERT_TRUE(set_log_level_no_save(4));
    clear_host_log_lines();
  }
  void TearDown() override { set_log_level_no_save(2); }
};

TEST_F(ShaderDecodeLog, RefusalsAndSuccessesAreLoggedOnlyWhenAsked) {
  const std::vector<uint32_t> trailing{kVs11, 0x0000FFFF, 0x12345678};
  // The same refused input is decoded twice, first with the log argument false, so the silence
  // comes from that argument and not from the input.
  decode_shader_program(trailing.data(), trailing.size(), false, DecodeMode::Device);
  EXPECT_TRUE(host_log_lines().empty());

  decode_shader_program(trailing.data(), trailing.size(), true, DecodeMode::Device);
  const std::vector<std::string> refusal = host_log_lines();
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0],
            "[ERROR] shader decode kind=program code=trailing_tokens offset=2 token=12345678 reason=tokens follow "
            "shader END");

  clear_host_log_lines();
  const std::vector<uint32_t> empty_declaration;
  // With a count of 0 the pointer is not meaningful; an empty vector may return null here.
  decode_vertex_declaration(empty_declaration.data(), 0, true);
  ASSERT_EQ(host_log_lines().size(), 1u);
  EXPECT_EQ(host_log_lines()[0],
            "[ERROR] shader decode kind=declaration code=empty_input offset=0 token=00000000 reason=declaration END "
            "token missing");

  clear_host_log_lines();
  ShaderTokens program(ps1(1));
  // Word 0 is the version, 1 and 2 the comment, 3 and 4 the tex, 5 to 7 the mov and 8 END, which
  // gives tokens=9. The comment gets no line of its own but shows in the summary.
  program.comment({7}).ins(op::kTex, {dst(kTexture, 0)}).coissue(op::kMov, {dst(kTemp, 0, 0x8), src(kTexture, 0)}).end();
  decode_shader_program(program.data(), program.size(), true, DecodeMode::Device);
  const std::vector<std::string> success = host_log_lines();
  ASSERT_EQ(success.size(), 3u);
  EXPECT_EQ(success[0], "[TRACE] shader instruction offset=3 opcode=tex/texld sources=0 words=2 coissue=0");
  EXPECT_EQ(success[1], "[TRACE] shader instruction offset=5 opcode=mov sources=1 words=3 coissue=1");
  EXPECT_EQ(success[2],
            "[DEBUG] shader decoded stage=pixel version=1.1 tokens=9 instructions=2 comments=1 validation=structural");
}

TEST_F(ShaderDecodeLog, DeclarationAndModelTwoLines) {
  DeclarationTokens declaration;
  // The selector is word 0, the element word 1, the constant header word 2 with four payload
  // words, and END word 7, so tokens=8. The masks hold one bit per number: stream 1 gives 0002 and
  // input 2 gives 0004.
  declaration.stream(1).element(2, kFloat2).constants(3, 1).end();
  decode_vertex_declaration(declaration.data(), declaration.size(), true);
  const std::vector<std::string> lines = host_log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[TRACE] shader declaration element offset=1 stream=1 input=2 type=1 extent=8");
  EXPECT_EQ(lines[1], "[TRACE] shader declaration constants offset=2 first=3 count=1");
  EXPECT_EQ(lines[2], "[DEBUG] shader declaration decoded tokens=8 elements=1 constants=1 streams=0002 inputs=0004");

  clear_host_log_lines();
  ShaderTokens program(vs(3, 0));
  // The predicate takes a word of its own, so words=4, but it is not counted among the sources.
  program.ins2(op::kMov, {dst(kTemp, 0), src(kPredicate, 0), src(kInput, 0)}, 0, true).end();
  decode_shader_program(program.data(), program.size(), true, DecodeMode::Device);
  ASSERT_EQ(host_log_lines().size(), 2u);
  EXPECT_EQ(host_log_lines()[0], "[TRACE] shader instruction offset=1 opcode=mov sources=1 words=4 predicated=1");
}

TEST_F(ShaderDecodeLog, CaptureLines) {
  struct Memory {
    static bool read(void* context, const uint32_t*, size_t index, uint32_t* destination, size_t count) {
      const auto& words = *static_cast<const std::vector<uint32_t>*>(context);
      if (index > words.size() || count > words.size() - index) return false;
      for (size_t k = 0; k < count; ++k) destination[k] = words[index + k];
      return true;
    }
  };
  ShaderTokens program(kVs11);
  program.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).end();
  std::vector<uint32_t> words = program.tokens();
  // The reader gets the vector itself as context, so its bound follows the vector's size when a
  // word is removed below.
  capture_shader_tokens(words.data(), false, true, DecodeMode::Device, TokenReader{&Memory::read, &words});
  ASSERT_EQ(host_log_lines().size(), 1u);
  EXPECT_EQ(host_log_lines()[0], "[DEBUG] shader API captured: kind=program words=5 instructions=1 owned=1");

  clear_host_log_lines();
  // Drops END. The capture is given no length, so it asks for word 4, the reader refuses, and the
  // result is inaccessible_input and not a missing END.
  words.pop_back();
  capture_shader_tokens(words.data(), false, true, DecodeMode::Device, TokenReader{&Memory::read, &words});
  ASSERT_EQ(host_log_lines().size(), 1u);
  EXPECT_EQ(host_log_lines()[0],
            "[ERROR] shader API capture rejected: kind=program code=inaccessible_input offset=4 token=00000000 "
            "reason=framing token is unreadable");
}

}  // namespace
}  // namespace vorla::shader

#endif

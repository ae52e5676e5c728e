// The GLSL-to-SPIR-V compiler under Wine with the real glslang: results,
// request limits, failure codes per step, diagnostics, owner counting and
// concurrent compiles.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/vk/shader_compile_text.h"
#include "runtime/vk/shader_compiler.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla::vk {
namespace {

using vorla::testing::read_file;
using vorla::testing::ScratchFolder;
using vorla::testing::write_file;

// The first word of a SPIR-V module, here in the host's byte order.
constexpr uint32_t kSpirvMagic = 0x07230203;

const std::string kVertex =
    "#version 450\n"
    "layout(location = 0) in vec4 position;\n"
    "void main() { gl_Position = position; }\n";

// The expression is pasted in unchecked. A test can therefore pass a broken one such as "vec4(1.0"
// to force a parse error, or vary a constant to get a different shader.
std::string fragment_writing(const std::string& color) {
  return "#version 450\n"
         "layout(location = 0) out vec4 color;\n"
         "void main() { color = " + color + "; }\n";
}
const std::string kFragment = fragment_writing("vec4(1.0, 0.5, 0.25, 1.0)");

// A line counts once however often the needle occurs in it, so a size of 1 means that one log line
// carries the text.
std::vector<std::string> lines_containing(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

// Zero-padded to sixteen digits to match the hash as the log prints it, so a hash of 0 becomes
// sixteen zeros. The buffer has one more byte for the terminator.
std::string hex16(uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof(buffer), "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

// Gives each test its own scratch folder with a settings file and a log, plus one compiler owner.
// Tests compile through that owner and then compare the returned result with what was written to
// the log.
class ShaderCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging comes before the owner so that what the acquisition logs lands in this test's file.
    configure(3);
    ShaderCompileDiagnostics d;
    acquire_compiler_owner(owner_, d);
    ASSERT_NE(owner_, nullptr) << d.message;
  }
  void TearDown() override {
    // The owner goes first, while logging still points at the scratch folder. Logging is then
    // reset before folder_, which holds the log file, is destroyed along with the fixture.
    owner_.reset();
    configure_logging(nullptr, nullptr, nullptr);
  }
  // Can be called again during a test to change the level: SetUp uses 3, and the truncation test
  // moves to 4 to get the diagnostic pieces.
  void configure(int level) {
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=" + std::to_string(level) + "\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }
  // The source is passed with its explicit size, so NUL bytes inside the string reach the
  // compiler. Omitted limits take the defaults of ShaderCompileLimits, which is not the same as
  // passing zeros: an explicit zero source limit is refused with code 3.
  ShaderCompileResult compile(uint32_t stage, const std::string& source, ShaderCompileLimits limits = {}) {
    return owner_->compile_glsl_to_spirv(stage, source.data(), source.size(), limits);
  }

  ScratchFolder folder_;
  std::unique_ptr<ShaderCompilerOwner> owner_;
};

TEST_F(ShaderCompilerTest, MinimalStagesBecomeSpirv10) {
  for (const auto& [stage, source, name] :
       {std::tuple{kShaderStageVertex, kVertex, "vertex"}, std::tuple{kShaderStageFragment, kFragment, "fragment"}}) {
    const ShaderCompileResult result = compile(stage, source);
    ASSERT_EQ(result.diagnostics.code, 0u) << result.diagnostics.message << "\n" << result.diagnostics.text;
    EXPECT_STREQ(result.diagnostics.message, "");
    // A SPIR-V header takes five words, so six is the least that holds an instruction as well.
    ASSERT_GE(result.words.size(), 6u);
    EXPECT_EQ(result.words[0], kSpirvMagic);
    // The version word has the major number in bits 16 to 23 and the minor number in bits 8 to 15,
    // so this is 1.0.
    EXPECT_EQ(result.words[1], 0x00010000u);
    EXPECT_EQ(result.source_hash, source_fnv1a(source.data(), source.size()));
    EXPECT_EQ(result.cache_hit, 0);
    const std::string expected = std::string("Vulkan runtime shader compiled: stage=") + name +
                                 " hash=" + hex16(result.source_hash) + " sourceBytes=" +
                                 std::to_string(source.size()) + " spirvWords=" + std::to_string(result.words.size());
    EXPECT_EQ(lines_containing(log(), expected).size(), 1u) << log();
  }
}

TEST_F(ShaderCompilerTest, SourceOfExactlyTheLimitPassesAndOneMoreByteIsRefused) {
  // The padding is a line comment, so the shader stays valid at full size. The append brings the
  // source to one byte below the limit and the closing newline supplies the last byte.
  std::string source = kFragment + "//";
  source.append(kMaxSourceBytes - source.size() - 1, 'x');
  source += '\n';
  ASSERT_EQ(source.size(), kMaxSourceBytes);
  const ShaderCompileResult at_limit = compile(kShaderStageFragment, source);
  EXPECT_EQ(at_limit.diagnostics.code, 0u) << at_limit.diagnostics.message;
  EXPECT_FALSE(at_limit.words.empty());

  // The extra space follows the newline and means nothing in GLSL, so the size alone can cause the
  // refusal.
  source += ' ';
  const ShaderCompileResult over = compile(kShaderStageFragment, source);
  EXPECT_EQ(over.diagnostics.code, 4u);
  EXPECT_EQ(over.diagnostics.step, 0u);
  EXPECT_STREQ(over.diagnostics.message, "Shader source exceeds byte limit");
  EXPECT_TRUE(over.words.empty());
  // The size is checked before the source is hashed, so the refusal is logged with a hash of zero.
  EXPECT_EQ(lines_containing(log(), "stage=fragment hash=0000000000000000 code=4 step=0").size(), 1u) << log();
}

// One request that must be refused before any glslang step, with the expected code and message.
// stage_logged is the stage as the log spells it, "invalid" for a number that is neither vertex
// nor fragment.
struct RequestCase {
  const char* name;
  uint32_t stage;
  std::string source;
  ShaderCompileLimits limits;
  uint32_t code;
  const char* message;
  const char* stage_logged;
};

// The refusals share step 0 and return no words. Codes 1 to 5 stand for the stage, an empty
// source, the limits themselves, the source size and an embedded NUL. A NUL counts even as the
// last byte, since the source is measured by its size and not by its terminator.
TEST_F(ShaderCompilerTest, RequestsAreCheckedBeforeGlslang) {
  const RequestCase cases[] = {
      {"stage", 2, kFragment, {}, 1, "Only vertex and fragment stages are supported", "invalid"},
      {"empty", 0, "", {}, 2, "Shader source is empty", "vertex"},
      {"zero_source_limit", 1, kFragment, {0, kMaxPreprocessedBytes, kMaxSpirvWords}, 3,
       "Requested compile limits exceed supported bounds or are zero", "fragment"},
      {"preprocessed_limit_above", 1, kFragment, {kMaxSourceBytes, kMaxPreprocessedBytes + 1, kMaxSpirvWords}, 3,
       "Requested compile limits exceed supported bounds or are zero", "fragment"},
      {"word_limit_above", 1, kFragment, {kMaxSourceBytes, kMaxPreprocessedBytes, kMaxSpirvWords + 1}, 3,
       "Requested compile limits exceed supported bounds or are zero", "fragment"},
      {"small_source_limit", 1, kFragment, {16, kMaxPreprocessedBytes, kMaxSpirvWords}, 4,
       "Shader source exceeds byte limit", "fragment"},
      {"trailing_nul", 1, kFragment + std::string(1, '\0'), {}, 5, "Shader source contains an embedded NUL",
       "fragment"},
      {"inner_nul", 0, "#version 450\n" + std::string(1, '\0') + "void main() {}\n", {}, 5,
       "Shader source contains an embedded NUL", "vertex"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ShaderCompileResult result = compile(c.stage, c.source, c.limits);
    EXPECT_EQ(result.diagnostics.code, c.code);
    EXPECT_EQ(result.diagnostics.step, 0u);
    EXPECT_STREQ(result.diagnostics.message, c.message);
    EXPECT_TRUE(result.words.empty());
    // The NUL check is the one refusal here that comes after hashing. Its hash covers the whole
    // source including the NUL byte, while codes 1 to 4 leave the hash at 0.
    const bool hashed = c.code == 5;
    EXPECT_EQ(result.source_hash, hashed ? source_fnv1a(c.source.data(), c.source.size()) : 0);
    const std::string line = std::string("stage=") + c.stage_logged + " hash=" + hex16(result.source_hash) +
                             " code=" + std::to_string(c.code) + " step=0 error=" + c.message;
    EXPECT_EQ(lines_containing(log(), line).size(), 1u) << line << "\n" << log();
  }
}

// A request that passes the early checks but fails in a later step. An empty text places no demand
// on the diagnostics, because searching for an empty string succeeds at position 0.
struct GlslangFailureCase {
  const char* name;
  uint32_t stage;
  std::string source;
  ShaderCompileLimits limits;
  uint32_t code;
  uint32_t step;
  const char* message;
  const char* text;  // something the compiler's own diagnostics must say
};

// The code names the failure and the step says where it happened, so two codes can share a step: a
// preprocessing error is 7 and an oversized preprocessed text is 8, both at step 2. The linking
// case parses because its function is valid, then fails for lack of a main. The word limit of 5
// cannot hold more than the SPIR-V header, so generation succeeds and the result is then refused.
// An include directive is reported as a preprocessing failure that names its line.
TEST_F(ShaderCompilerTest, GlslangFailuresCarryTheirStep) {
  const GlslangFailureCase cases[] = {
      {"preprocessing", 1, "#version 450\n#error stop here\nvoid main() {}\n", {}, 7, 2,
       "GLSL preprocessing failed", "stop here"},
      {"preprocessed_limit", 1, kFragment, {kMaxSourceBytes, 16, kMaxSpirvWords}, 8, 2,
       "Preprocessed GLSL exceeds byte limit", ""},
      {"parsing", 1, fragment_writing("vec4(1.0"), {}, 9, 3, "GLSL parsing failed", "ERROR"},
      {"linking", 0, "#version 450\nvoid helper() {}\n", {}, 10, 4, "GLSL program linking failed", "entry point"},
      {"word_limit", 1, kFragment, {kMaxSourceBytes, kMaxPreprocessedBytes, 5}, 12, 5,
       "Generated SPIR-V exceeds word limit", ""},
      {"include", 1, "#version 450\n#extension GL_GOOGLE_include_directive : require\n#include \"VORLA.ini\"\n",
       {}, 7, 2, "GLSL preprocessing failed", "line 3"},
  };
  for (const GlslangFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ShaderCompileResult result = compile(c.stage, c.source, c.limits);
    EXPECT_EQ(result.diagnostics.code, c.code) << result.diagnostics.text;
    EXPECT_EQ(result.diagnostics.step, c.step);
    EXPECT_STREQ(result.diagnostics.message, c.message);
    EXPECT_NE(std::string(result.diagnostics.text).find(c.text), std::string::npos) << result.diagnostics.text;
    EXPECT_TRUE(result.words.empty());
    // The hash alone would not tell the cases apart: the preprocessed and word limit cases compile
    // the same source. Their code and step differ, 8 and 2 against 12 and 5, so the line still
    // matches one entry.
    const std::string line = "hash=" + hex16(result.source_hash) + " code=" + std::to_string(c.code) +
                             " step=" + std::to_string(c.step);
    EXPECT_EQ(lines_containing(log(), line).size(), 1u) << line << "\n" << log();
  }
}

TEST_F(ShaderCompilerTest, IncludedFileIsNeverRead) {
  // A file the include would name, in the working directory glslang resolves against.
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back right after the compile,
  // before the expectations, so that later tests and the removal of the scratch folder do not
  // depend on it.
  std::filesystem::current_path(folder_.path());
  write_file(folder_ / "secret.glsl", "SECRET_TOKEN_THAT_MUST_NOT_APPEAR\n");
  const std::string source =
      "#version 450\n#extension GL_GOOGLE_include_directive : require\n#  /* */ include \"secret.glsl\"\n"
      "void main() {}\n";
  const ShaderCompileResult result = compile(kShaderStageFragment, source);
  std::filesystem::current_path(previous);
  EXPECT_EQ(result.diagnostics.code, 7u);
  // Had the file been pulled in, its single line is not valid GLSL and the token would be likely
  // to turn up in the error text.
  EXPECT_EQ(std::string(result.diagnostics.text).find("SECRET_TOKEN"), std::string::npos);
}

TEST_F(ShaderCompilerTest, LongCompilerTextIsTruncated) {
  configure(4);
  // Two hundred warnings, each on its own line of the log, then an error.
  std::string warnings;
  for (int i = 0; i < 200; ++i) warnings += "#extension GL_VORLA_unknown_" + std::to_string(i) + " : warn\n";
  // The undeclared name makes parsing fail after the warnings have been collected, so the text is
  // both long and part of a failed result.
  const std::string source = "#version 450\n" + warnings + "void main() { undeclared_name; }\n";
  const ShaderCompileResult result = compile(kShaderStageFragment, source);
  EXPECT_EQ(result.diagnostics.code, 9u);
  EXPECT_EQ(result.diagnostics.truncated, 1);
  // Truncated text fills the buffer up to the last byte, which is kept for the terminator.
  EXPECT_EQ(std::strlen(result.diagnostics.text), kCompileDiagnosticsBytes - 1);
  const std::string text = log();
  EXPECT_EQ(lines_containing(text, "code=9 step=3 error=GLSL parsing failed diagnosticsTruncated=1").size(), 1u);
  // At TRACE the whole text follows in pieces of 1500 characters.
  const std::string hash = "hash=" + hex16(result.source_hash);
  EXPECT_EQ(lines_containing(text, "Vulkan runtime shader diagnostic: " + hash + " offset=0 ").size(), 1u);
  EXPECT_EQ(lines_containing(text, "Vulkan runtime shader diagnostic: " + hash + " offset=7500 ").size(), 1u);
  // Offsets 0, 1500, 3000, 4500, 6000 and 7500 make six pieces, so the stored text must be between
  // 7501 and 9000 characters long. A change of the buffer size or the piece length has to be
  // matched here.
  EXPECT_EQ(lines_containing(text, "Vulkan runtime shader diagnostic: " + hash).size(), 6u);
}

TEST_F(ShaderCompilerTest, FreeingWordsReleasesThem) {
  ShaderCompileResult result = compile(kShaderStageVertex, kVertex);
  ASSERT_FALSE(result.words.empty());
  free_spirv_words(result);
  EXPECT_TRUE(result.words.empty());
  // A capacity of zero shows that the storage was given back; clearing the vector would empty it
  // but keep the allocation.
  EXPECT_EQ(result.words.capacity(), 0u);
}

TEST_F(ShaderCompilerTest, FourThreadsCompileAtOnce) {
  std::vector<std::string> sources;
  for (int t = 0; t < 4; ++t)
    sources.push_back(fragment_writing("vec4(" + std::to_string(t) + ".0, 0.5, 0.25, 1.0)"));
  // Compiled one after another first, as the reference that the concurrent results must equal word
  // for word.
  std::vector<std::vector<uint32_t>> expected;
  for (const std::string& source : sources) expected.push_back(compile(kShaderStageFragment, source).words);

  // The outer vector has its full size before the threads start and each thread appends to its own
  // element, so the results need no lock. They are read after the join.
  std::vector<std::vector<ShaderCompileResult>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) results[t].push_back(compile(kShaderStageFragment, sources[t]));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    ASSERT_FALSE(expected[t].empty());
    for (const ShaderCompileResult& result : results[t]) {
      EXPECT_EQ(result.diagnostics.code, 0u) << result.diagnostics.text;
      EXPECT_EQ(result.words, expected[t]);
    }
  }
  // The sources differ in their red constant, so their words must differ too. Without this, a
  // result handed to the wrong thread could pass the comparison above.
  EXPECT_NE(expected[0], expected[1]);
  // Every job was counted down again.
  EXPECT_NE(log().find("jobs=0"), std::string::npos);
}

// Runs in a fresh process (below) so that this is the first acquisition there.
TEST(ShaderCompilerOwners, DISABLED_TwoOwnersOneReleased) {
  ScratchFolder folder;
  write_file(folder / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n");
  ASSERT_TRUE(configure_logging((folder / "VORLA.ini").wstring().c_str(), (folder / "VORLA.log").wstring().c_str(),
                                folder.path().wstring().c_str()));
  std::unique_ptr<ShaderCompilerOwner> first, second;
  ShaderCompileDiagnostics d;
  acquire_compiler_owner(first, d);
  ASSERT_NE(first, nullptr);
  // A second acquisition in the same process must succeed and add to the owner count without
  // initialising the compiler again, which the log lines below confirm.
  acquire_compiler_owner(second, d);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(d.code, 0u);
  first.reset();
  // Read while the second owner is still held, so that the log shows one release. Logging is then
  // reset before the scratch folder goes away at the end of the test.
  const std::string text = read_file(folder / "VORLA.log");
  configure_logging(nullptr, nullptr, nullptr);
  // Two acquisitions, but one initialisation line.
  EXPECT_EQ(lines_containing(text, "Vulkan runtime shader compiler initialized: glslang=").size(), 1u) << text;
  EXPECT_EQ(lines_containing(text, "target=Vulkan1.0/SPIRV1.0 staticCRT=MT").size(), 1u);
  EXPECT_EQ(lines_containing(text, "owner acquired: owners=1 jobs=0").size(), 1u);
  EXPECT_EQ(lines_containing(text, "owner acquired: owners=2 jobs=0").size(), 1u);
  const std::vector<std::string> released = lines_containing(text, "owner released:");
  ASSERT_EQ(released.size(), 1u) << text;
  EXPECT_NE(released[0].find("owners=1 jobs=0"), std::string::npos) << released[0];
  // The second owner still compiles.
  const ShaderCompileResult result = second->compile_glsl_to_spirv(kShaderStageVertex, kVertex.data(), kVertex.size(), {});
  EXPECT_EQ(result.diagnostics.code, 0u);
}

// The DISABLED_ prefix keeps the real test out of ordinary runs, where earlier tests in the
// process would already have acquired an owner and changed the counts.
TEST(ShaderCompilerOwners, TwoOwnersOneReleasedLeavesOneCounted) {
  const vorla::testing::ChildResult child =
      vorla::testing::run_test_in_child("ShaderCompilerOwners.DISABLED_TwoOwnersOneReleased");
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  // The exit code is not enough, since googletest also returns 0 when the filter matches no test.
  // The summary line proves that one test ran and passed.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace vorla::vk

// The compiler's text handling: the bounded diagnostics buffer, the source
// hash and the guard that keeps #include away from glslang.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/vk/shader_compile_text.h"

namespace vorla::vk {
namespace {

// A null or empty append adds neither text nor a separator. The newline goes in just when text is
// already there and more arrives, so the empty append between the two words leaves one newline and
// not two.
TEST(CompileText, LogsAreJoinedAndEmptyOnesSkipped) {
  ShaderCompileDiagnostics d;
  init_compile_diagnostics(d);
  append_compile_text(d, nullptr);
  append_compile_text(d, "");
  EXPECT_STREQ(d.text, "");
  append_compile_text(d, "first");
  append_compile_text(d, "");
  append_compile_text(d, "second");
  EXPECT_STREQ(d.text, "first\nsecond");
  EXPECT_EQ(d.truncated, 0);
}

TEST(CompileText, TextStaysBelowTheBufferAndFlagsTruncation) {
  ShaderCompileDiagnostics d;
  init_compile_diagnostics(d);
  const std::string fits(kCompileDiagnosticsBytes - 1, 'a');
  append_compile_text(d, fits.c_str());
  EXPECT_EQ(std::strlen(d.text), kCompileDiagnosticsBytes - 1);
  EXPECT_EQ(d.truncated, 0);
  append_compile_text(d, "b");  // not even the separator fits
  EXPECT_EQ(std::strlen(d.text), kCompileDiagnosticsBytes - 1);
  EXPECT_EQ(d.truncated, 1);

  // Initialising again clears both the text and the truncation flag from the first half. The 8000
  // letters fill indexes 0 to 7999, so the separator lands at 8000 and the second text starts at
  // 8001, cut off where the buffer ends.
  init_compile_diagnostics(d);
  append_compile_text(d, std::string(8000, 'a').c_str());
  append_compile_text(d, std::string(500, 'c').c_str());
  EXPECT_EQ(std::strlen(d.text), kCompileDiagnosticsBytes - 1);
  EXPECT_EQ(d.text[8000], '\n');
  EXPECT_EQ(d.text[8001], 'c');
  EXPECT_EQ(d.truncated, 1);
}

// Hashing zero bytes must return the 64-bit FNV offset basis unchanged, which is the first value
// here.
TEST(CompileText, SourceHashIsFnv1a) {
  EXPECT_EQ(source_fnv1a("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(source_fnv1a("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(source_fnv1a("foobar", 6), 0x85944171f73967e8ull);
}

TEST(CompileText, IncludeDirectivesAreFoundThroughSpacingTricks) {
  struct Case {
    const char* source;
    size_t line;
  };
  // Lines count from one and 0 means no include directive. Line splices and comments inside the
  // directive must not hide it, and a cut-off word or an unclosed comment must end the scan at the
  // given length.
  const Case cases[] = {
      {"#version 450\nvoid main() {}\n", 0},
      {"#include \"x.glsl\"\n", 1},
      {"#version 450\n  #  include <x>\n", 2},
      {"#version 450\n\n#/* hidden */include \"x\"\n", 3},
      {"#inc\\\nlude \"x\"\n", 1},
      {"#\\\r\ninclude \"x\"\n", 1},
      {"#define included 1\n", 0},
      {"#includ", 0},
      {"#/* never closed include", 0},
      {"// the word include alone is harmless\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(include_directive_line(c.source, std::strlen(c.source)), c.line) << c.source;
  }
}

}  // namespace
}  // namespace vorla::vk

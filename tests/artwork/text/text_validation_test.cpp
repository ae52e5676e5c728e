// Run texts checked and converted to their code page with the system's
// conversions.

#include "runtime/artwork/text/text_validation.h"

#include <gtest/gtest.h>

namespace vorla::artwork {
namespace {

// A table of UTF-8 inputs goes through validate_artwork_text, and one loop checks the verdict
// together with either the converted bytes or the refusal's reason. The rows sit in pairs around
// the limits, such as 16 and 17 lines or 4096 and 4097 bytes, so moving a limit breaks a row.
struct Row {
  const char* what;
  std::string utf8;
  uint32_t code_page;
  std::string expected;  // the output, or the reason when `refused`
  bool refused;
};

TEST(ArtworkTextValidation, TextsAreConvertedOrRefusedWithTheirReasons) {
  // One "a" plus sixteen "\na" makes 17 lines; substr(2) later drops the first "a\n" and leaves
  // 16.
  const std::string seventeen_lines = [] {
    std::string text = "a";
    for (int i = 0; i < 16; ++i) text += "\na";
    return text;
  }();
  // The NUL row passes its length explicitly, since a plain literal would end at the zero byte.
  const std::vector<Row> table = {
      {"empty", "", 1252, "", false},
      {"CR LF", "A\r\nB", 1252, "A\nB", false},
      {"lone CR", "A\rB", 1252, "lone carriage return in text", true},
      {"CR at the end", "A\r", 1252, "lone carriage return in text", true},
      {"sixteen lines", seventeen_lines.substr(2), 1252, seventeen_lines.substr(2), false},
      {"seventeen lines", seventeen_lines, 1252, "text exceeds line limit", true},
      {"euro in 1251", "\xE2\x82\xAC", 1251, "\x88", false},
      {"Cyrillic in 1251", "\xD0\x94\xD0\xB0", 1251, "\xC4\xE0", false},
      {"l with stroke in 1252", "\xC5\x82", 1252, "text is not losslessly representable in declared codepage", true},
      {"Cyrillic in 1252", "\xD0\x94", 1252, "text is not losslessly representable in declared codepage", true},
      {"NUL", std::string("a\0b", 3), 1252, "text exceeds byte limit or contains NUL", true},
      {"4097 bytes", std::string(4097, 'a'), 1252, "text exceeds byte limit or contains NUL", true},
      {"4096 bytes", std::string(4096, 'a'), 1252, std::string(4096, 'a'), false},
      {"malformed UTF-8", "a\xC3", 1252, "malformed UTF-8 text", true},
      {"tab", "a\tb", 1252, "unsupported control character", true},
      {"DEL", "a\x7F", 1252, "unsupported control character", true},
      {"0x81 in 1252", "\xC2\x81", 1252, "unsupported control character", true},
      {"0x98 in 1251", "\xC2\x98", 1251, "unsupported control character", true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    // The old content must be replaced even when the accepted text is empty, as the first row
    // shows.
    std::string output = "stale";
    std::string error;
    const bool valid = validate_artwork_text(row.utf8, row.code_page, output, error);
    EXPECT_EQ(valid, !row.refused) << error;
    // On refusal just the reason is compared, so the output's content is left open there.
    EXPECT_EQ(row.refused ? error : output, row.expected);
  }
}

}  // namespace
}  // namespace vorla::artwork

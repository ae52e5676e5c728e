// Pattern texts, the test at an address and the unique search: a malformed
// text must refuse (match nowhere), never match somewhere else.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/fixes/code_pattern.h"

namespace vorla::fixes {
namespace {

constexpr int32_t W = CodePattern::kWildcard;

struct ParseCase {
  const char* text;
  std::vector<int32_t> elements;  // empty: the empty pattern
};

TEST(CodePattern, ParsesTokensAndRefusesMalformedTextAsAWhole) {
  const ParseCase cases[] = {
      {"8B 4E ??", {0x8B, 0x4E, W}},
      {"   8B  4E    ??", {0x8B, 0x4E, W}},
      {"8B4E??", {0x8B, 0x4E, W}},
      {"00 FF 9A", {0x00, 0xFF, 0x9A}},
      {"8b 4e", {}},     // lower-case digits
      {"8B 4", {}},      // a text that ends in a single digit
      {"?0", {}},        // a question mark and a digit
      {"8B G0", {}},
      {"8B\t4E", {}},    // only spaces separate tokens
      {"", {}},
      {"   ", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const CodePattern pattern = parse_code_pattern(c.text);
    ASSERT_EQ(pattern.count, c.elements.size());
    for (size_t i = 0; i < c.elements.size(); ++i) EXPECT_EQ(pattern.elements[i], c.elements[i]);
  }
  EXPECT_EQ(parse_code_pattern(nullptr).count, 0u);
}

TEST(CodePattern, KeepsTheFirst128TokensAndIgnoresTheRest) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += i == 129 ? "zz" : "C3 ";  // the ignored tail may be malformed
  const CodePattern pattern = parse_code_pattern(text.c_str());
  ASSERT_EQ(pattern.count, 128u);
  EXPECT_EQ(pattern.elements[127], 0xC3);
}

TEST(CodePattern, MatchesOnlyWithEnoughBytesAndEqualNonWildcards) {
  const uint8_t code[] = {0x8B, 0x4E, 0x10, 0xE8};
  EXPECT_TRUE(code_pattern_matches_at(code, 4, "8B 4E ?? E8"));
  EXPECT_TRUE(code_pattern_matches_at(code, 3, "8B 4E ??"));
  EXPECT_FALSE(code_pattern_matches_at(code, 3, "8B 4E ?? E8"));  // fewer bytes than elements
  EXPECT_FALSE(code_pattern_matches_at(code, 4, "8B 4F ?? E8"));
  EXPECT_FALSE(code_pattern_matches_at(code, 4, "8b 4e"));         // empty matches nowhere
  EXPECT_FALSE(code_pattern_matches_at(code, 4, ""));
  EXPECT_FALSE(code_pattern_matches_at(nullptr, 4, "8B"));
}

TEST(CodePattern, UniqueSearchAnswersOnlyASingleOccurrence) {
  std::vector<uint8_t> section(256, 0xCC);
  const std::vector<uint8_t> site{0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10};
  std::copy(site.begin(), site.end(), section.begin() + 40);
  const char* pattern = "55 8B EC 83 EC ??";
  EXPECT_EQ(find_unique_code_pattern(section.data(), section.size(), pattern), section.data() + 40);

  // At the very end of the range the whole pattern still fits.
  std::vector<uint8_t> at_end(section.size(), 0xCC);
  std::copy(site.begin(), site.end(), at_end.end() - site.size());
  EXPECT_EQ(find_unique_code_pattern(at_end.data(), at_end.size(), pattern), at_end.data() + 250);

  std::vector<uint8_t> twice = section;
  std::copy(site.begin(), site.end(), twice.begin() + 200);  // identical second copy
  EXPECT_EQ(find_unique_code_pattern(twice.data(), twice.size(), pattern), nullptr);

  const std::vector<uint8_t> none(256, 0xCC);
  EXPECT_EQ(find_unique_code_pattern(none.data(), none.size(), pattern), nullptr);
  EXPECT_EQ(find_unique_code_pattern(section.data() + 40, 5, pattern), nullptr);  // longer than the range
  EXPECT_EQ(find_unique_code_pattern(section.data(), section.size(), "55 8b"), nullptr);
}

TEST(CodePattern, ProbeRangeMustEndInsideTheSection) {
  constexpr uintptr_t start = 0x401000;
  constexpr size_t size = 0x2000;
  constexpr uintptr_t end = start + size;
  EXPECT_TRUE(code_range_in_section(start, size, start));
  EXPECT_TRUE(code_range_in_section(start, size, end - 128));
  EXPECT_FALSE(code_range_in_section(start, size, end - 127));
  EXPECT_FALSE(code_range_in_section(start, size, start - 1));
  EXPECT_FALSE(code_range_in_section(start, size, end + 10));
  EXPECT_FALSE(code_range_in_section(start, 100, start));  // smaller than one probe
}

}  // namespace
}  // namespace vorla::fixes

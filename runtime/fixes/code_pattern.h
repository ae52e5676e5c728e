#pragma once
// Byte patterns that find the game's instructions. A fix never trusts an
// address: it searches its code section for a pattern that must occur
// exactly once, and tests the bytes at a found address before patching.
//
// Pattern text: two-character tokens, each two upper-case hexadecimal digits
// for a byte or "??" for any byte, with any number of spaces before a token
// ("8B 4E ?? E8"). A malformed text parses to the empty pattern, which
// matches nowhere: a typo refuses the fix instead of patching elsewhere.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorla::fixes {

struct CodePattern {
  static constexpr uint32_t kMaxElements = 128;
  static constexpr int32_t kWildcard = -1;

  std::array<int32_t, kMaxElements> elements{};  // 0-255, or kWildcard
  uint32_t count = 0;                            // 0: empty, matches nowhere
};

// The pattern of `text`; tokens past the 128th are ignored.
CodePattern parse_code_pattern(const char* text);

// True when the pattern is not empty, at least its element count of bytes
// are `available` at `address`, and every byte that is not a wildcard equals.
bool code_pattern_matches_at(const uint8_t* address, size_t available, const char* text);

// The same for a pattern already parsed (searches parse once, not per offset).
bool code_pattern_matches(const CodePattern& pattern, const uint8_t* address, size_t available);

// The one place in [start, start + length) where the pattern matches; null
// when the pattern is empty or longer than the range, is not found, or is
// found twice or more.
const uint8_t* find_unique_code_pattern(const uint8_t* start, size_t length, const char* text);

// The bytes a fix may read at an address to test a pattern there.
inline constexpr uint32_t kPatternProbeLength = 128;

// True when the kPatternProbeLength bytes at `address` lie inside the
// section [section_start, section_start + section_size).
bool code_range_in_section(uintptr_t section_start, size_t section_size, uintptr_t address);

}  // namespace vorla::fixes

/*
 * Turns pattern text into a list of byte values and wildcards, then compares that list with code
 * bytes. The search parses once and tries each offset with code_pattern_matches. Malformed text
 * and a missing or repeated match both end in no address, so a caller has a single failure to
 * handle.
 */
#include "runtime/fixes/code_pattern.h"

namespace vorla::fixes {
namespace {

// The value of an upper-case hexadecimal digit, or -1.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CodePattern parse_code_pattern(const char* text) {
  CodePattern pattern;
  if (!text) return pattern;
  const char* at = text;
  while (*at != '\0' && pattern.count < CodePattern::kMaxElements) {
    if (*at == ' ') {
      ++at;
      continue;
    }
    const char first = at[0];
    const char second = at[1];
    // A lone last character is half a token and voids the whole pattern, as does a bad digit
    // below.
    if (second == '\0') return CodePattern{};
    if (first == '?' && second == '?') {
      pattern.elements[pattern.count++] = CodePattern::kWildcard;
    } else {
      const int high = digit_value(first);
      const int low = digit_value(second);
      if (high < 0 || low < 0) return CodePattern{};
      // "8B" becomes 8 * 16 + 11 = 139.
      pattern.elements[pattern.count++] = high * 16 + low;
    }
    at += 2;
  }
  return pattern;
}

bool code_pattern_matches(const CodePattern& pattern, const uint8_t* address, size_t available) {
  if (pattern.count == 0 || !address || available < pattern.count) return false;
  // Compared in order; the first difference ends the test.
  for (uint32_t i = 0; i < pattern.count; ++i) {
    const int32_t element = pattern.elements[i];
    if (element != CodePattern::kWildcard && element != address[i]) return false;
  }
  return true;
}

bool code_pattern_matches_at(const uint8_t* address, size_t available, const char* text) {
  return code_pattern_matches(parse_code_pattern(text), address, available);
}

const uint8_t* find_unique_code_pattern(const uint8_t* start, size_t length, const char* text) {
  const CodePattern pattern = parse_code_pattern(text);
  // A pattern longer than the range must leave here, or the loop's length - pattern.count would
  // wrap to a huge bound.
  if (pattern.count == 0 || !start || pattern.count > length) return nullptr;
  const uint8_t* found = nullptr;
  for (size_t offset = 0; offset <= length - pattern.count; ++offset) {
    if (!code_pattern_matches(pattern, start + offset, length - offset)) continue;
    // Offsets advance by one byte, so overlapping matches also count as a second find.
    if (found) return nullptr;
    found = start + offset;
  }
  return found;
}

bool code_range_in_section(uintptr_t section_start, size_t section_size, uintptr_t address) {
  if (address < section_start) return false;
  const uint64_t offset = address - section_start;
  // In a section of 0x1000 bytes the last accepted offset is 0xF80, which leaves exactly 128
  // bytes.
  return offset <= section_size && section_size - offset >= kPatternProbeLength;
}

}  // namespace vorla::fixes

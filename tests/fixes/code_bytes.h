#pragma once
// The bytes of a stand-in for a game module's code, laid out by offset:
// chosen bytes, 32-bit words, near calls between offsets and pattern texts
// with their wildcards as zeros; the rest is int3.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/fixes/code_pattern.h"

namespace vorla::fixes {

class CodeBytes {
 public:
  explicit CodeBytes(uint32_t size) : bytes_(size, 0xCC) {}
  void put(uint32_t at, std::initializer_list<uint8_t> bytes) { std::memcpy(&bytes_[at], bytes.begin(), bytes.size()); }
  void put_u32(uint32_t at, uint32_t value) { std::memcpy(&bytes_[at], &value, 4); }
  // E8 with the displacement from the end of the call to `target`.
  void call(uint32_t at, uint32_t target) {
    bytes_[at] = 0xE8;
    put_u32(at + 1, target - (at + 5));
  }
  void put_pattern(uint32_t at, const char* text) {
    const CodePattern pattern = parse_code_pattern(text);
    for (uint32_t i = 0; i < pattern.count; ++i)
      bytes_[at + i] = pattern.elements[i] == CodePattern::kWildcard ? 0 : static_cast<uint8_t>(pattern.elements[i]);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace vorla::fixes

#pragma once
// 64-bit arithmetic with an overflow test before each step. IR checks never
// widen to a larger type: they test first and refuse.

#include <cstdint>
#include <limits>

namespace vorla::ir {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// False, with result untouched, when a + b passes 2^64 - 1.
constexpr bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& result) {
  if (a > kU64Max - b) return false;
  result = a + b;
  return true;
}

// False, with result untouched, when a * b passes 2^64 - 1.
constexpr bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& result) {
  if (a != 0 && b > kU64Max / a) return false;
  result = a * b;
  return true;
}

}  // namespace vorla::ir

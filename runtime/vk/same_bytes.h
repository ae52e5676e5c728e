#pragma once
// Byte equality of plain records, for the comparisons every draw makes of
// its constant blocks and binding records against the ones last recorded.
// The C runtime's memcmp orders its operands and tests each eight-byte word
// on its own; equality needs no order, so a row of 32 bytes is folded into
// one word and tested once (64 bytes in four vector rows where the target
// has them). Most of those blocks are equal, so the whole block is read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorla::vk {

inline bool same_bytes(const void* a, const void* b, std::size_t size) {
  const auto* left = static_cast<const unsigned char*>(a);
  const auto* right = static_cast<const unsigned char*>(b);
  const auto word = [](const unsigned char* from) {
    std::uint64_t value;
    std::memcpy(&value, from, sizeof(value));
    return value;
  };
  std::size_t at = 0;
#if defined(__SSE2__)
  const auto row_difference = [&](std::size_t offset) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + offset)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + offset)));
  };
  for (; at + 64 <= size; at += 64) {
    const __m128i folded =
        _mm_or_si128(_mm_or_si128(row_difference(at), row_difference(at + 16)),
                     _mm_or_si128(row_difference(at + 32), row_difference(at + 48)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_setzero_si128())) != 0xFFFF) return false;
  }
#endif
  for (; at + 32 <= size; at += 32) {
    const std::uint64_t differ = (word(left + at) ^ word(right + at)) |
                                 (word(left + at + 8) ^ word(right + at + 8)) |
                                 (word(left + at + 16) ^ word(right + at + 16)) |
                                 (word(left + at + 24) ^ word(right + at + 24));
    if (differ != 0) return false;
  }
  for (; at + 8 <= size; at += 8) {
    if (word(left + at) != word(right + at)) return false;
  }
  for (; at < size; ++at) {
    if (left[at] != right[at]) return false;
  }
  return true;
}

// Two objects of one plain type hold the same bytes.
template <typename T>
bool same_bytes(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>);
  return same_bytes(&a, &b, sizeof(T));
}

}  // namespace vorla::vk

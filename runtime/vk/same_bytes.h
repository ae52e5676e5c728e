#pragma once
// Byte equality of plain records, for the comparisons every draw makes of
// its constant blocks and binding records against the ones last recorded.
// The C runtime's memcmp orders its operands and tests each eight-byte word
// on its own; equality needs no order, so a row of 32 bytes is folded into
// one word and tested once (64 bytes in four vector rows where the target
// has them). Most of those blocks are equal, so the whole block is read.
//
// Byte equality is value equality only for a record without padding: a
// padding byte is whatever its storage held (a record made on the stack, or
// copied member by member), so two equal records would compare unequal at
// random and a memory checker would report the read. Every typed comparison
// therefore takes only records whose bytes are all fields (reserved fields
// spelled out where the layout needs a gap).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorla::vk {

namespace padding_detail {

// Reading a padding byte of a default record through bit_cast is not a
// constant expression: the specialisation below then drops out.
template <typename T>
constexpr bool every_byte_read() {
  const auto bytes = std::bit_cast<std::array<unsigned char, sizeof(T)>>(T{});
  unsigned sum = 0;
  for (unsigned char byte : bytes) sum += byte;
  return sum + 1 != 0;
}

template <typename T, typename = void>
struct PaddingFree : std::false_type {};
template <typename T>
struct PaddingFree<T, std::enable_if_t<every_byte_read<T>()>> : std::true_type {};

}  // namespace padding_detail

// Every byte of a T belongs to one of its fields. A type that cannot be made
// and copied in a constant expression (one holding a pointer or a union)
// counts as padded: its bytes are not known to be its value.
template <typename T>
inline constexpr bool kPaddingFree = padding_detail::PaddingFree<T>::value;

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
  static_assert(kPaddingFree<T>, "a record compared by its bytes must have no padding");
  return same_bytes(&a, &b, sizeof(T));
}

}  // namespace vorla::vk

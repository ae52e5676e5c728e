#pragma once
// Bounded reads of vertex attributes from untrusted bytes: every caller
// proves the whole attribute lies inside the span before it reads, and reads
// without alignment assumptions.

#include <cstdint>
#include <cstring>

namespace vorla::vk::sun {

// The offset of `count` bytes of `vertex` at `base` + `stride` x `vertex`;
// false when the vertex is negative or the bytes do not lie inside `length`.
inline bool attribute_byte_offset(uint64_t length, uint64_t base, uint64_t stride, int64_t vertex, uint64_t count,
                                  uint64_t& out) {
  if (vertex < 0 || stride == 0 || length < base || length - base < count) return false;
  if (static_cast<uint64_t>(vertex) > (length - base - count) / stride) return false;
  out = base + stride * static_cast<uint64_t>(vertex);
  return true;
}

inline float read_float_at(const uint8_t* bytes, uint64_t offset) {
  float value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

inline uint16_t read_index_at(const uint8_t* bytes, uint64_t position) {
  uint16_t value;
  std::memcpy(&value, bytes + 2 * position, sizeof(value));
  return value;
}

}  // namespace vorla::vk::sun

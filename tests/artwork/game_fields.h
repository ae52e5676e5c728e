// Fields of i686-shaped game objects that the artwork tests build below
// 4 GiB: 4-byte words and floats at byte offsets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "runtime/fixes/game_word.h"

namespace vorla::artwork::test {

inline uint32_t word_of(const void* address) {
  const std::optional<uint32_t> word = fixes::game_word_of(address);
  EXPECT_TRUE(word.has_value()) << "a game address above 4 GiB: " << address;
  return word.value_or(0);
}
inline void put_word(void* object, uint32_t offset, uint32_t value) {
  fixes::write_game_word(static_cast<uint8_t*>(object) + offset, value);
}
inline uint32_t get_word(const void* object, uint32_t offset) {
  return fixes::read_game_word(static_cast<const uint8_t*>(object) + offset);
}
inline void put_float(void* object, uint32_t offset, float value) {
  std::memcpy(static_cast<uint8_t*>(object) + offset, &value, sizeof value);
}
inline float get_float(const void* object, uint32_t offset) {
  float value;
  std::memcpy(&value, static_cast<const uint8_t*>(object) + offset, sizeof value);
  return value;
}

}  // namespace vorla::artwork::test

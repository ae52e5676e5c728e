#pragma once
// Game words in tests of the fixes: a fixture address as the 4-byte word the
// game's code and objects hold (a test failure when it lies above 4 GiB),
// and such a word written into a mapped fixture image.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/fixes/game_word.h"
#include "tests/support/fixtures/pe_image.h"

namespace vorla::fixes {

inline uint32_t word_of(const void* address) {
  const std::optional<uint32_t> word = game_word_of(address);
  EXPECT_TRUE(word.has_value()) << "fixture address above 4 GiB";
  return word.value_or(0);
}

inline void put_image_word(testing::MappedImage& image, uint32_t rva, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  write_game_word(bytes.data(), value);
  image.write(rva, bytes);
}

}  // namespace vorla::fixes

// Defaults and value operations of the draw records.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "runtime/vk/draw_types.h"

namespace vorla::vk {
namespace {

template <class T>
std::vector<size_t> bytes_differing_from_zero(const T& value) {
  std::vector<size_t> offsets;
  // Inspecting an object through unsigned char is allowed for any type, and it takes in padding
  // bytes as well as fields.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  for (size_t i = 0; i < sizeof(T); ++i)
    if (bytes[i] != 0) offsets.push_back(i);
  return offsets;
}

// The 32-bit words of a record that are not zero, by byte offset.
template <class T>
std::map<size_t, uint32_t> nonzero_words(const T& value) {
  // The loop below steps by four bytes, so a size that is not a multiple of 4 would make the last
  // copy read past the object.
  static_assert(sizeof(T) % 4 == 0);
  std::map<size_t, uint32_t> words;
  for (size_t at = 0; at < sizeof(T); at += 4) {
    uint32_t word;
    // Copying the word avoids reading the record through a pointer of an unrelated type.
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&value) + at, 4);
    if (word != 0) words[at] = word;
  }
  return words;
}

uint32_t bits(float value) {
  uint32_t word;
  std::memcpy(&word, &value, 4);
  return word;
}

TEST(DrawTypes, DefaultFixedFunctionBlockDiffersFromZeroOnlyWhereDefaultsSayAndTwoDefaultsCompareEqual) {
  const FixedFunctionConstants block;
  std::map<size_t, uint32_t> expected;
  // The stages lie 48 bytes apart, so these words are at 36, 84 and so on up to 7 * 48 + 36 = 372.
  // Moving a field in the block breaks these offsets.
  for (size_t stage = 0; stage < 8; ++stage) expected[stage * 48 + 36] = 1;  // parameters.y
  expected[452] = bits(1.0f);  // fog_parameters: end
  expected[456] = bits(1.0f);  // density
  expected[484] = bits(1.0f);  // fog_depth.y
  // Eight entries of 32 bytes, the last starting at 2256 + 7 * 32 = 2480; only the first two words
  // of each are 1.
  for (size_t i = 0; i < 8; ++i) {
    expected[2256 + i * 32] = bits(1.0f);  // residency geometry (1, 1, 0, 0)
    expected[2256 + i * 32 + 4] = bits(1.0f);
  }
  EXPECT_EQ(nonzero_words(block), expected);

  FixedFunctionConstants other;
  // A changed field shows that the init function overwrites old contents and does not rely on a
  // fresh block.
  other.fog[0] = 7;
  init_fixed_function_constants(other);
  EXPECT_EQ(std::memcmp(&block, &other, sizeof(block)), 0);
}

TEST(DrawTypes, LightingResetClearsOnlyTheLightingRange) {
  FixedFunctionConstants block;
  // The fill value is not zero, so a cleared byte can be told from one the reset left alone.
  std::memset(static_cast<void*>(&block), 0xAB, sizeof(block));
  init_fixed_lighting_constants(block);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&block);
  for (size_t i = 0; i < sizeof(block); ++i) {
    // The range is half open: it starts at normal_transform and ends just before texture_matrices.
    // A field moved across either bound changes what the reset clears.
    const bool lighting = i >= offsetof(FixedFunctionConstants, normal_transform) &&
                          i < offsetof(FixedFunctionConstants, texture_matrices);
    ASSERT_EQ(bytes[i], lighting ? 0 : 0xAB) << "byte " << i;
  }
}

TEST(DrawTypes, ConstantsDefaultToAZeroPushBlockAndTheDefaultFixedBlock) {
  Constants constants;
  // Filled with non-zero bytes first, so the zeros found below must come from the init function.
  std::memset(static_cast<void*>(&constants), 0x5A, sizeof(constants));
  init_fixed_function_constants(constants);
  EXPECT_TRUE(bytes_differing_from_zero(constants.state).empty());
  const FixedFunctionConstants block;
  EXPECT_EQ(std::memcmp(&constants.fixed, &block, sizeof(block)), 0);
}

TEST(DrawTypes, UniformBlockDefaults) {
  const shader::VertexGlslUniforms vertex;
  EXPECT_EQ(nonzero_words(vertex), (std::map<size_t, uint32_t>{{1536, bits(1.0f)},
                                                               {1540, bits(-1.0f)},
                                                               {1552, bits(1.0f)},
                                                               {1556, bits(1.0f)},
                                                               {1560, bits(1.0f)},
                                                               {1572, bits(1.0f)}}));
  shader::PixelGlslUniforms pixel;
  pixel.c[0][0] = 3.0f;
  init_pixel_constants(pixel);
  std::map<size_t, uint32_t> expected{{748, bits(1.0f)}};  // toward_sun_floor.w
  // Two adjacent words in each of eight 32-byte entries, from 384 and 388 up to 608 and 612.
  for (size_t i = 0; i < 8; ++i) {
    expected[384 + i * 32] = bits(1.0f);
    expected[388 + i * 32] = bits(1.0f);
  }
  EXPECT_EQ(nonzero_words(pixel), expected);
}

TEST(DrawTypes, DrawStateAndSamplerKeyDefaults) {
  const DrawStateA state;
  EXPECT_EQ(state.multisample_antialias, 1u);
  EXPECT_EQ(state.stencil_compare_mask, 0xFFFFFFFFu);
  EXPECT_EQ(state.stencil_write_mask, 0xFFFFFFFFu);
  EXPECT_EQ(state.min_depth, 0.0f);
  EXPECT_EQ(state.max_depth, 1.0f);
  EXPECT_EQ(state.fog_end, 1.0f);
  EXPECT_EQ(state.fog_density, 1.0f);
  EXPECT_EQ(state.fog_flag, 1u);
  EXPECT_EQ(state.pretransformed_depth_clamp, 0u);
  EXPECT_EQ(state.scissor_enable, 0u);

  const SamplerKey key;
  const uint32_t expected[] = {1, 1, 1, 1, 0, 0, bits(0.0f), 0, 0, 1};
  // Comparing the first 40 bytes as ten words fixes the order of the leading fields as well as
  // their values. The remaining defaults are checked by name.
  EXPECT_EQ(std::memcmp(&key, expected, sizeof(expected)), 0);
  EXPECT_EQ(key.cube, 0u);
  EXPECT_EQ(key.depth_compare, 0u);
  EXPECT_EQ(key.resident_level, 0u);
  EXPECT_EQ(key.resident, 0u);
  EXPECT_EQ(key.max_anisotropy, 1u);
}

TEST(DrawTypes, VertexSpanTakesExactly164BytesPerVertex) {
  Vertex vertices[3] = {};
  // The distance between elements is measured as well as the size: two steps of 164 bytes give
  // 328, and kVertexStride has to agree with both.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&vertices[2]) - reinterpret_cast<unsigned char*>(&vertices[0]),
            2 * 164);
  EXPECT_EQ(sizeof(vertices), 3 * kVertexStride);
}

}  // namespace
}  // namespace vorla::vk

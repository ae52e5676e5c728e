// The texture format table and the extent and rectangle rules shared by
// textures, surfaces and copies.

#include "runtime/d3d8vk/resources/texture_formats.h"

#include <gtest/gtest.h>

namespace vorla::vk {
namespace {

TEST(TextureFormats, TheTableAndItsSupportBits) {
  const TextureFormatInfo* dxt1 = find_texture_format(0x31545844);
  ASSERT_NE(dxt1, nullptr);
  EXPECT_EQ(dxt1->capability_bit, 3u);
  EXPECT_EQ(dxt1->block_bytes, 8u);
  EXPECT_EQ(find_texture_format(kFormatDxt5)->block_bytes, 16u);
  EXPECT_EQ(find_texture_format(kFormatV8U8)->block_bytes, 2u);
  EXPECT_EQ(find_texture_format(23), nullptr);  // R5G6B5
  EXPECT_EQ(find_texture_format(kFormatD24S8), nullptr);
  EXPECT_TRUE(texture_format_supported(kFormatDxt1, 1u << 3));
  // Every bit except bit 3 is set, so support hangs on the format's own bit and no other.
  EXPECT_FALSE(texture_format_supported(kFormatDxt1, ~(1u << 3)));
  // A format absent from the table is unsupported even with all bits set.
  EXPECT_FALSE(texture_format_supported(23, ~0u));
  // Each row's capability bit is its position, and the IR's format code.
  for (uint32_t i = 0; i < kTextureFormats.size(); ++i) {
    // A row inserted in the middle would shift every later bit, so the order of the table is part
    // of its meaning.
    EXPECT_EQ(kTextureFormats[i].capability_bit, i);
  }
}

TEST(TextureFormats, ExtentsAndChains) {
  // Two limits apply: a side of at most 16384 and an area of at most 16384 × 1024 texels, which
  // equals 4096 × 4096.
  EXPECT_TRUE(texture_extent_valid(16384, 1024));
  EXPECT_FALSE(texture_extent_valid(16384, 1025));
  EXPECT_FALSE(texture_extent_valid(16385, 1));
  EXPECT_FALSE(texture_extent_valid(0, 1));
  EXPECT_FALSE(texture_extent_valid(1, 0));
  EXPECT_TRUE(texture_extent_valid(4096, 4096));
  // The longer side sets the count: 256 halves down to 1 in nine levels, while 64 stays at 1 once
  // it gets there.
  EXPECT_EQ(full_level_count(256, 64), 9u);
  EXPECT_EQ(full_level_count(1, 1), 1u);
  // Halving rounds down, so 3 goes straight to 1.
  EXPECT_EQ(full_level_count(3, 1), 2u);
  const TextureFormatInfo& dxt1 = *find_texture_format(kFormatDxt1);
  EXPECT_EQ(level_pitch(dxt1, 2), 8u);
  EXPECT_EQ(level_size(dxt1, 2, 2), 8u);
  // Partial blocks count whole: 5 texels need 2 blocks, 9 need 3, and each takes 8 bytes, 48 in
  // all.
  EXPECT_EQ(level_size(dxt1, 5, 9), 2u * 3u * 8u);
}

// The two checks are independent: {-4, 0, 4, 4} is aligned but outside, and {0, 0, 6, 4} is inside
// but not aligned. An edge is aligned on a multiple of 4 or on the level's own edge, which is why
// a 2 × 2 level passes whole.
TEST(TextureFormats, RectanglesInsideAndOnBlockEdges) {
  const TextureFormatInfo& dxt1 = *find_texture_format(kFormatDxt1);
  const TextureFormatInfo& argb = *find_texture_format(kFormatA8R8G8B8);
  struct Case {
    TexelRect rect;
    uint32_t width, height;
    bool inside, dxt_aligned;
  };
  const Case cases[] = {
      {{0, 0, 2, 2}, 2, 2, true, true},    // ends on the level's edge
      {{1, 0, 2, 2}, 2, 2, true, false},   // starts inside a block
      {{0, 0, 6, 4}, 8, 8, true, false},   // ends inside a block
      {{0, 0, 8, 4}, 8, 8, true, true},
      {{4, 4, 8, 8}, 8, 8, true, true},
      {{0, 0, 9, 4}, 8, 8, false, false},
      {{-4, 0, 4, 4}, 8, 8, false, true},
      {{4, 0, 4, 4}, 8, 8, false, true},   // empty
      {{0, 4, 4, 0}, 8, 8, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rect_in_extent(c.rect, c.width, c.height), c.inside)
        << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom;
    EXPECT_EQ(rect_block_aligned(c.rect, dxt1, c.width, c.height), c.dxt_aligned)
        << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom;
    // Blocks of this format are single texels, so any edge is aligned, even outside the level.
    EXPECT_TRUE(rect_block_aligned(c.rect, argb, c.width, c.height));
  }
}

}  // namespace
}  // namespace vorla::vk

/*
 * Checks how a list of map sizes is planned as one shared atlas or as separate maps. The tests
 * reuse one SunMapLayout for successive plans, so a plan must overwrite what the previous one
 * left. Where the byte budget decides, it is set at the exact cost of four bytes per texel or one
 * byte under it.
 */
#include "runtime/effects/sun/sun_map_layout.h"

#include <gtest/gtest.h>

namespace vorla::vk::sun {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(SunMapLayout, ThreeMapsShareAnAtlasWhenItFits) {
  const uint32_t sizes[] = {2048, 2048, 2048};
  SunMapLayout layout;
  ASSERT_TRUE(plan_sun_map_layout(sizes, 3, kSunAtlasWhenFits, 64 * kMiB, layout));
  EXPECT_TRUE(layout.atlas);
  EXPECT_EQ(layout.width, 4096u);
  EXPECT_EQ(layout.height, 4096u);
  EXPECT_EQ(layout.bytes, 64 * kMiB);
  EXPECT_EQ(layout.placements[1].x, 2048u);
  EXPECT_EQ(layout.placements[1].y, 0u);
  EXPECT_EQ(layout.placements[2].x, 0u);
  EXPECT_EQ(layout.placements[2].y, 2048u);
  EXPECT_EQ(layout.placements[3].resolution, 0u);  // the fourth tile stays empty

  // One byte short of the 4096 x 4096 x 4 bytes the atlas needs, so the plan falls back to
  // separate maps: 3 x 2048 x 2048 x 4 = 48 MiB.
  ASSERT_TRUE(plan_sun_map_layout(sizes, 3, kSunAtlasWhenFits, 64 * kMiB - 1, layout));
  EXPECT_FALSE(layout.atlas);
  EXPECT_EQ(layout.width, 0u);
  EXPECT_EQ(layout.bytes, 48 * kMiB);
  EXPECT_EQ(layout.placements[2].x, 0u);
  EXPECT_EQ(layout.placements[2].resolution, 2048u);
}

TEST(SunMapLayout, ModesAndLimits) {
  const uint32_t large[] = {4096, 4096};
  SunMapLayout layout;
  // The budget is unlimited, so it is the size of the atlas that rules this out, and the refusal
  // leaves a count of zero.
  EXPECT_FALSE(plan_sun_map_layout(large, 2, kSunAtlasRequired, ~uint64_t{0}, layout));
  EXPECT_EQ(layout.count, 0u);
  ASSERT_TRUE(plan_sun_map_layout(large, 2, kSunAtlasWhenFits, ~uint64_t{0}, layout));
  EXPECT_FALSE(layout.atlas);
  const uint32_t small[] = {256, 128};
  ASSERT_TRUE(plan_sun_map_layout(small, 2, kSunSeparateMaps, ~uint64_t{0}, layout));
  EXPECT_FALSE(layout.atlas);
  ASSERT_TRUE(plan_sun_map_layout(small, 2, kSunAtlasRequired, ~uint64_t{0}, layout));
  // Tiles take the larger size: two columns of 256 give 512 by 256, and the second map uses 128 of
  // its tile.
  EXPECT_EQ(layout.width, 512u);
  EXPECT_EQ(layout.height, 256u);
  EXPECT_EQ(layout.placements[1].resolution, 128u);
  const uint32_t one[] = {512};
  ASSERT_TRUE(plan_sun_map_layout(one, 1, kSunAtlasWhenFits, 512 * 512 * 4, layout));
  EXPECT_TRUE(layout.atlas);
  EXPECT_EQ(layout.width, 512u);
  EXPECT_FALSE(plan_sun_map_layout(one, 1, kSunSeparateMaps, 512 * 512 * 4 - 1, layout));
  const uint32_t bad[] = {4097};
  EXPECT_FALSE(plan_sun_map_layout(bad, 1, kSunAtlasWhenFits, ~uint64_t{0}, layout));
  EXPECT_FALSE(plan_sun_map_layout(small, 5, kSunAtlasWhenFits, ~uint64_t{0}, layout));
}

TEST(SunMapLayout, MatchingComparesShapeAndSizes) {
  const uint32_t a[] = {1024, 512};
  const uint32_t b[] = {1024, 256};
  SunMapLayout x;
  SunMapLayout y;
  ASSERT_TRUE(plan_sun_map_layout(a, 2, kSunSeparateMaps, ~uint64_t{0}, x));
  ASSERT_TRUE(plan_sun_map_layout(b, 2, kSunSeparateMaps, ~uint64_t{0}, y));
  // Both layouts are separate with two maps, so only the second size differs.
  EXPECT_FALSE(sun_map_layout_matches(x, y));
  EXPECT_TRUE(sun_map_layout_matches(x, x));
}

}  // namespace
}  // namespace vorla::vk::sun

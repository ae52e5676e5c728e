#include "runtime/vk/present_placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorla::vk {
namespace {

TEST(PresentPlacement, RectangleFitsTheRenderAspectCentredInTheOutput) {
  struct Case {
    uint32_t render_w, render_h, output_w, output_h;
    bool preserve;
    PlacementRect expected;
  };
  const Case cases[] = {
      // Without the aspect rule the whole output is drawn.
      {640, 480, 1920, 1080, false, {0, 0, 1920, 1080}},
      // 4:3 on 16:9: pillars left and right.
      {640, 480, 1920, 1080, true, {240, 0, 1440, 1080}},
      // 16:9 on 4:3: bars above and below.
      {1920, 1080, 1024, 768, true, {0, 96, 1024, 576}},
      // Same aspect: the whole output.
      {800, 600, 1600, 1200, true, {0, 0, 1600, 1200}},
      // Odd leftovers round the offset down.
      {4, 3, 321, 180, true, {40, 0, 240, 180}},
      // A sliver never collapses to zero.
      {100000, 1, 10, 10, true, {0, 4, 10, 1}},
      {1, 100000, 10, 10, true, {4, 0, 1, 10}},
      // Products beyond 32 bits.
      {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFF, true, {0, 1, 0xFFFFFFFE, 0xFFFFFFFD}},
      // A zero output is the (empty) output.
      {640, 480, 0, 1080, true, {0, 0, 0, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.render_w << "x" << c.render_h << " on " << c.output_w << "x" << c.output_h);
    const PlacementRect rect = place_render_image(c.render_w, c.render_h, c.output_w, c.output_h, c.preserve);
    EXPECT_EQ(rect.x, c.expected.x);
    EXPECT_EQ(rect.y, c.expected.y);
    EXPECT_EQ(rect.width, c.expected.width);
    EXPECT_EQ(rect.height, c.expected.height);
    EXPECT_LE(uint64_t(rect.x) + rect.width, c.output_w);
    EXPECT_LE(uint64_t(rect.y) + rect.height, c.output_h);
  }
}

TEST(PresentPlacement, CoverageTellsWhetherBarsRemain) {
  EXPECT_TRUE(covers_output({0, 0, 640, 480}, 640, 480));
  EXPECT_FALSE(covers_output({1, 0, 639, 480}, 640, 480));
  EXPECT_FALSE(covers_output({0, 0, 640, 479}, 640, 480));
  EXPECT_FALSE(covers_output({240, 0, 1440, 1080}, 1920, 1080));
}

TEST(PresentPlacement, RedAndBlueSwapInEveryWholePixel) {
  std::vector<uint8_t> pixels{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  swap_red_blue(pixels.data(), pixels.size());
  EXPECT_EQ(pixels, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 9, 10}));
  swap_red_blue(pixels.data(), 8);
  EXPECT_EQ(pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace vorla::vk

// The baked text layer over hand-made glyph sets: bounds, fit, alignment,
// effects and failures.

#include "runtime/artwork/text/text_layer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runtime/artwork/text/text_effects.h"

namespace vorla::artwork {
namespace {

// Solid blocks: every letter is cap x cap*0.6 on the baseline, advancing by
// 0.8 caps; the space advances half a cap.
bool block_glyphs(float cap, GlyphSet& glyphs, std::string&) {
  // Clearing the whole set first leaves lowercase letters without a glyph, which the failure test
  // relies on for "Ab".
  glyphs.fill(GlyphRaster{});
  const uint32_t height = static_cast<uint32_t>(std::lround(cap));
  // Bitmap sizes are whole pixels while the advances stay fractional: a cap of 36.4 gives a block
  // of 22 x 36 and an advance of 29.12.
  const uint32_t width = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(cap * 0.6f)));
  for (uint32_t code = 'A'; code <= 'Z'; ++code) {
    GlyphRaster& g = glyphs[code];
    // With the top at minus the height, the block's last row rests on the baseline.
    g.top = -static_cast<int32_t>(height);
    g.width = width;
    g.height = height;
    g.advance = cap * 0.8f;
    g.pixels.assign(static_cast<size_t>(width) * height, 0xFFFFFFFF);
  }
  glyphs[' '].advance = cap * 0.5f;
  return true;
}

// The start values form an empty box that the first matching pixel replaces on all four sides.
// Since right and bottom are inclusive, callers add 1 before comparing them with a rectangle's
// exclusive edge.
struct InkBox {
  int64_t left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;  // inclusive, output pixels
};

// The output pixels where the layer has alpha of at least `threshold`.
InkBox ink_of(const ArtworkTextLayer& layer, uint32_t threshold = 128, int64_t row_from = 0,
              int64_t row_to = INT64_MAX) {
  InkBox box;
  for (uint32_t y = 0; y < layer.height; ++y) {
    // Layer rows are moved to output coordinates first, because row_from and row_to are output
    // rows, both inclusive.
    const int64_t oy = layer.origin_y + y;
    if (oy < row_from || oy > row_to) continue;
    for (uint32_t x = 0; x < layer.width; ++x) {
      // Alpha is the top byte of the pixel.
      if ((layer.pixels[y * layer.width + x] >> 24) < threshold) continue;
      const int64_t ox = layer.origin_x + x;
      box.left = std::min(box.left, ox);
      box.right = std::max(box.right, ox);
      box.top = std::min(box.top, oy);
      box.bottom = std::max(box.bottom, oy);
    }
  }
  return box;
}

// Opaque white text, so that a shadow's black can be told apart from the text's own pixels.
ArtworkTextRun run_at(ArtworkRect rect, int32_t alignment = kAlignLeft, int32_t decoration = kPlainText) {
  ArtworkTextRun run;
  run.rect = rect;
  run.alignment = alignment;
  run.decoration = decoration;
  run.color = 0xFFFFFFFF;
  return run;
}

// Composes with block glyphs for whichever run is asked for. The compositor hands the callback a
// cap height, so the same blocks serve any fitted size. The prepared runs hold pointers to their
// ArtworkTextRun, which must outlive the call.
bool compose(const std::vector<PreparedArtworkRun>& runs, uint32_t width, uint32_t height, ArtworkTextLayer& layer,
             std::string& error) {
  return compose_artwork_text(runs, width, height,
                              [](size_t, float cap, GlyphSet& glyphs, std::string& reason) {
                                return block_glyphs(cap, glyphs, reason);
                              },
                              layer, error);
}

TEST(ArtworkTextLayer, FittedRunTouchesItsRectangle) {
  // At 2048 x 576 the nominal canvas is the output itself.
  const std::vector<std::pair<ArtworkRect, std::string>> table = {
      {{100, 100, 1900, 200}, "WIDE"},    // height-bound: top and bottom touch
      {{100, 100, 300, 500}, "ABCDEFGH"},  // width-bound: the line's ends touch
      {{200, 50, 1000, 550}, "AB\nCDEF"},
  };
  for (const auto& [rect, text] : table) {
    SCOPED_TRACE(text);
    const ArtworkTextRun run = run_at(rect);
    ArtworkTextLayer layer;
    std::string error;
    ASSERT_TRUE(compose({{&run, text}}, 2048, 576, layer, error)) << error;
    const InkBox ink = ink_of(layer);
    // One pixel of slack absorbs the rounding of glyph sizes and positions.
    const bool vertical = std::abs(ink.top - rect.top) <= 1 && std::abs(ink.bottom + 1 - rect.bottom) <= 1;
    const bool horizontal = std::abs(ink.left - rect.left) <= 1 && std::abs(ink.right + 1 - rect.right) <= 1;
    // The fit keeps the text's proportions, so touching along one axis is enough. WIDE is about 3
    // caps long: at a cap of 100 it fills the height but just 300 of the 1800 pixels of width.
    EXPECT_TRUE(vertical || horizontal) << ink.left << "," << ink.top << " - " << ink.right << "," << ink.bottom;
    // Whichever axis binds, the ink must stay within the rectangle on all four sides, give or take
    // a pixel.
    EXPECT_GE(ink.left, rect.left - 1);
    EXPECT_LE(ink.right, rect.right);
    EXPECT_GE(ink.top, rect.top - 1);
    EXPECT_LE(ink.bottom, rect.bottom);
  }
}

TEST(ArtworkTextLayer, CentredAlignmentCentresEveryLine) {
  const ArtworkTextRun run = run_at({400, 100, 1600, 500}, kAlignCenter);
  ArtworkTextLayer layer;
  std::string error;
  ASSERT_TRUE(compose({{&run, "AB\nCDEFGH"}}, 2048, 576, layer, error)) << error;
  const InkBox all = ink_of(layer);
  // Both lines are equally tall, so the middle of the ink falls into the gap between them; the 10
  // rows skipped on either side keep the two measurements apart.
  const int64_t middle = (all.top + all.bottom) / 2;
  const InkBox first = ink_of(layer, 128, all.top, middle - 10);
  const InkBox second = ink_of(layer, 128, middle + 10, all.bottom);
  // Two letters against four: the lines really were told apart.
  EXPECT_LT(first.right - first.left, second.right - second.left);
  // The rectangle's centre is (400 + 1600) / 2 = 1000, and the offset is 0 at this output size.
  EXPECT_NEAR((first.left + first.right + 1) / 2.0, 1000.0, 1.0);
  EXPECT_NEAR((second.left + second.right + 1) / 2.0, 1000.0, 1.0);
}

TEST(ArtworkTextLayer, BlankRunsGiveAnEmptyLayer) {
  const ArtworkTextRun run = run_at({100, 100, 300, 200});
  ArtworkTextLayer layer;
  // A stale width shows that composing nothing still resets the layer.
  layer.width = 5;
  std::string error;
  ASSERT_TRUE(compose({{&run, "  \n "}, {&run, ""}}, 1920, 1080, layer, error)) << error;
  EXPECT_EQ(layer.width, 0u);
  EXPECT_EQ(layer.height, 0u);
  EXPECT_TRUE(layer.pixels.empty());
}

TEST(ArtworkTextLayer, ShadowMarginWidensTheLayer) {
  // 7680 x 2160: F = 3.75, offset 0; the shadow's radius is 8 and its
  // margin 32, one pixel more around the run's box.
  const ArtworkTextRun run = run_at({100, 100, 500, 200}, kAlignLeft, kShadowedText);
  ArtworkTextLayer layer;
  std::string error;
  ASSERT_TRUE(compose({{&run, "AB"}}, 7680, 2160, layer, error)) << error;
  // The rectangle's left edge is 100 * 3.75 = 375, less the margin of 32 and the one extra pixel.
  EXPECT_EQ(layer.origin_x, 375u - 33u);
  EXPECT_EQ(layer.origin_y, 375u - 33u);
  // The layer spans the run's whole rectangle, 500 * 3.75 = 1875 on the right, plus 33 on both
  // sides; it isn't trimmed to the ink of "AB".
  EXPECT_EQ(layer.width, 1875u - 375u + 66u);
  EXPECT_EQ(layer.height, 750u - 375u + 66u);
  // The shadow darkens below and right of the text: pixels there are
  // translucent black.
  const InkBox ink = ink_of(layer, 250);
  // Six rows under the last text row and 20 columns in from its left edge: past the text, yet
  // within reach of a shadow shifted by 8. The threshold of 250 above kept the shadow, at most 96,
  // out of the ink box.
  const uint32_t below = layer.pixels[(ink.bottom + 6 - layer.origin_y) * layer.width + (ink.left + 20 - layer.origin_x)];
  EXPECT_GT(below >> 24, 0u);
  EXPECT_EQ(below & 0xFFFFFF, 0u);
}

TEST(ArtworkTextLayer, FailingRunStopsTheEntryWithItsIndex) {
  const ArtworkTextRun run = run_at({100, 100, 300, 200});
  ArtworkTextLayer layer;
  std::string error;
  const bool made = compose_artwork_text(
      {{&run, "AB"}, {&run, "CD"}}, 2048, 576,
      [](size_t index, float cap, GlyphSet& glyphs, std::string& reason) {
        // Run 0 gets its glyphs, so the failure comes after one run has already succeeded.
        if (index == 1) {
          reason = "embedded font face creation failed";
          return false;
        }
        return block_glyphs(cap, glyphs, reason);
      },
      layer, error);
  EXPECT_FALSE(made);
  EXPECT_EQ(error, "run 1: embedded font face creation failed");
  // The result is all or nothing: the good first run leaves no partial layer.
  EXPECT_EQ(layer.width, 0u);
  // Here the glyph callback succeeds and the layout fails, as block_glyphs makes no lowercase b;
  // the message carries the run's index in the same way.
  EXPECT_FALSE(compose({{&run, "Ab"}}, 2048, 576, layer, error));
  EXPECT_EQ(error, "run 0: requested character is missing from embedded face");
}

}  // namespace
}  // namespace vorla::artwork

// The arithmetic of baked artwork text: canvas mapping, effects, blending
// and line layout over hand-made glyph sets.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "runtime/artwork/text/run_layout.h"
#include "runtime/artwork/text/text_effects.h"

namespace vorla::artwork {
namespace {

// Each test hands small, hand-computable input to a free function and compares the result with
// figures worked out beforehand. The canvas, effect and blend cases need nothing but literals. The
// layout cases build a GlyphSet from glyph() and hand_made_set(), then read pen positions, line
// pitch and ink bounds back from ArtworkRunLayout. The tests share no state, so they can run in
// any order.
TEST(ArtworkTextCanvas, NominalCanvasIsFittedToTheHeightAndCentred) {
  const CanvasMapping small = artwork_canvas_mapping(1024, 512);
  // 512 / 576 = 0.8889; the height alone sets the scale.
  EXPECT_NEAR(small.scale, 0.8889f, 1e-4f);
  // The nominal width of 2048 becomes 1820.4 at this scale, and (1024 - 1820.4) / 2 = -398.2. A
  // negative offset means that the canvas overhangs the output equally on both sides.
  EXPECT_NEAR(small.offset_x, -398.2f, 0.05f);
  const CanvasMapping wide = artwork_canvas_mapping(3840, 1080);
  EXPECT_FLOAT_EQ(wide.scale, 1.875f);
  // 2048 * 1.875 is exactly 3840, so nothing is left over to centre.
  EXPECT_FLOAT_EQ(wide.offset_x, 0.0f);
}

TEST(ArtworkTextEffects, ParametersGrowWithTheOutputUpToTheirCaps) {
  struct Row {
    int32_t decoration;
    float scale;
    TextEffectParameters expected;
  };
  // The smallest scales still give a radius of 1, so an effect does not vanish on a small output.
  // In these rows the margin equals the radius for an outline and four times the radius for a
  // shadow.
  const std::vector<Row> table = {
      {kPlainText, 1.0f, {0, 0, 0, 0}},
      {kOutlinedText, 0.5f, {1, 0, 160, 1}},
      {kOutlinedText, 2160.0f / 576.0f, {2, 0, 160, 2}},
      {kOutlinedText, 10.0f, {3, 0, 160, 3}},
      {kShadowedText, 0.2f, {1, 1, 96, 4}},
      {kShadowedText, 1080.0f / 576.0f, {4, 4, 96, 16}},
      {kShadowedText, 2160.0f / 576.0f, {8, 8, 96, 32}},
  };
  for (const Row& row : table) {
    const TextEffectParameters p = text_effect_parameters(row.decoration, row.scale);
    EXPECT_EQ(p.radius, row.expected.radius) << row.decoration << " at " << row.scale;
    EXPECT_EQ(p.offset, row.expected.offset);
    EXPECT_EQ(p.strength, row.expected.strength);
    EXPECT_EQ(p.margin, row.expected.margin);
  }
  // A decoration outside the known set throws, and so does a scale that is zero or infinite.
  EXPECT_THROW(text_effect_parameters(3, 1.0f), std::invalid_argument);
  EXPECT_THROW(text_effect_parameters(1, 0.0f), std::invalid_argument);
  EXPECT_THROW(text_effect_parameters(1, INFINITY), std::invalid_argument);
}

TEST(ArtworkTextEffects, OutlineTakesTheLargestCoverageWithinTheDisc) {
  // One opaque pixel; the outline of radius 1 at scale 1 reaches its four
  // straight neighbours but not the diagonals (1 + 1 > 1).
  std::vector<uint8_t> coverage(25, 0);
  // Index 12 is column 2, row 2 of the 5 x 5 plane.
  coverage[12] = 255;
  const std::vector<uint8_t> mask = apply_text_effect_mask(coverage, 5, 5, kOutlinedText, 1.0f);
  // Full coverage comes out as the outline's strength, 160, not as 255.
  EXPECT_EQ(mask[12], 160);
  EXPECT_EQ(mask[7], 160);
  EXPECT_EQ(mask[11], 160);
  EXPECT_EQ(mask[6], 0);
  EXPECT_EQ(mask[2], 0);
  // 5 x 4 asks for 20 bytes but the plane holds 25; the size must match exactly.
  EXPECT_THROW(apply_text_effect_mask(coverage, 5, 4, kOutlinedText, 1.0f), std::length_error);
}

TEST(ArtworkTextEffects, ShadowIsBlurredAndShiftedByItsOffset) {
  std::vector<uint8_t> coverage(20 * 20, 0);
  // An opaque square over rows and columns 5 to 9, with its centre at (7, 7).
  for (uint32_t y = 5; y < 10; ++y)
    for (uint32_t x = 5; x < 10; ++x) coverage[y * 20 + x] = 255;
  // Scale 1: radius 2, offset 2.
  const std::vector<uint8_t> mask = apply_text_effect_mask(coverage, 20, 20, kShadowedText, 1.0f);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(mask[i], 0);        // rows above the offset stay clear
    EXPECT_EQ(mask[i * 20 + 1], 0);
  }
  // The shadow's centre sits two pixels right of and below the text's.
  EXPECT_GT(mask[9 * 20 + 9], mask[7 * 20 + 7]);
  // The blur can't lift the mask above the shadow's strength of 96.
  EXPECT_LE(mask[9 * 20 + 9], 96);
  EXPECT_GT(mask[9 * 20 + 9], 0);
}

TEST(ArtworkTextEffects, BoxBlurKeepsAUniformPlaneAwayFromItsEdges) {
  std::vector<uint8_t> plane(9 * 7, 200);
  box_blur_pass(plane, 9, 7, 2, true);
  box_blur_pass(plane, 9, 7, 2, false);
  // With radius 2, the windows of columns 2 to 6 and rows 2 to 4 lie wholly inside the 9 x 7
  // plane, so no outside zeros enter the mean.
  for (uint32_t y = 2; y < 5; ++y)
    for (uint32_t x = 2; x < 7; ++x) EXPECT_EQ(plane[y * 9 + x], 200) << x << "," << y;
  // At the edge the outside counts as 0: three of five samples.
  EXPECT_EQ(plane[3 * 9 + 0], (3 * 200 + 2) / 5);
  std::vector<uint8_t> row = {0, 0, 255, 0, 0};
  box_blur_pass(row, 5, 1, 1, true);
  // The window of radius 1 spans three samples: 255 / 3 = 85.
  EXPECT_EQ(row, (std::vector<uint8_t>{0, 85, 85, 85, 0}));
}

TEST(ArtworkTextEffects, BlendOverKeepsStraightAlpha) {
  // Zero coverage returns the destination untouched, including its alpha.
  EXPECT_EQ(blend_over(0x80123456, 0xFFABCDEF, 0), 0x80123456u);
  // The alpha byte of the text colour is ignored; coverage alone decides the opacity.
  EXPECT_EQ(blend_over(0x80123456, 0x00ABCDEF, 255), 0xFFABCDEFu);
  // Over a fully transparent pixel the colour stays at full red and just the alpha becomes 128.
  // Premultiplied output would have darkened the red.
  EXPECT_EQ(blend_over(0x00000000, 0x00FF0000, 128), 0x80FF0000u);
  // Half black over opaque white: opaque mid grey.
  EXPECT_EQ(blend_over(0xFFFFFFFF, 0x00000000, 128), 0xFF7F7F7Fu);
}

// The offsets are relative to the pen on the baseline, with y growing downwards, so a negative top
// lies above it.
GlyphRaster glyph(int32_t left, int32_t top, uint32_t width, uint32_t height, float advance) {
  GlyphRaster raster;
  raster.left = left;
  raster.top = top;
  raster.width = width;
  raster.height = height;
  raster.advance = advance;
  raster.pixels.assign(static_cast<size_t>(width) * height, 0xFFFFFFFF);
  return raster;
}

GlyphSet hand_made_set() {
  GlyphSet set{};
  set['A'] = glyph(1, -10, 8, 10, 10.0f);
  set['V'] = glyph(0, -10, 9, 10, 9.0f);
  // The descender: 10 rows starting at -7 end at +3, which is what makes the line pitch grow in
  // the layout test.
  set['g'] = glyph(1, -7, 7, 10, 8.0f);
  // The space has an advance but no pixels.
  set[' '].advance = 4.0f;
  set['A'].kerning.assign(256, 0.0f);
  // Kerning sits in the left glyph's table, indexed by the character that follows.
  set['A'].kerning['V'] = -2.0f;
  return set;
}

TEST(ArtworkRunLayout, LinesBreakAtLineFeedsAndFollowKerning) {
  const GlyphSet set = hand_made_set();
  ArtworkRunLayout layout;
  std::string error;
  ASSERT_TRUE(layout_artwork_run_lines("AV A\ng", set, 10.0f, layout, error)) << error;
  ASSERT_EQ(layout.lines.size(), 2u);
  // A, V, A and g; the space and the line feed move the pen but leave no glyph entry.
  ASSERT_EQ(layout.glyphs.size(), 4u);
  EXPECT_FLOAT_EQ(layout.glyphs[1].pen_x, 8.0f);   // 10 - 2 kerning
  EXPECT_FLOAT_EQ(layout.glyphs[2].pen_x, 21.0f);  // + 9 + 4 for the space
  // Line pitch: the ink from -10 to +3 plus 0.2 cap heights = 15 > 12.
  EXPECT_FLOAT_EQ(layout.glyphs[3].line_y, 15.0f);
  EXPECT_EQ(layout.glyphs[3].line, 1u);
  EXPECT_FLOAT_EQ(layout.lines[0].min_x, 1.0f);
  // The last A starts at 21, its ink at 22, and it is 8 wide.
  EXPECT_FLOAT_EQ(layout.lines[0].max_x, 30.0f);
  EXPECT_FLOAT_EQ(layout.widest_line, 29.0f);
  EXPECT_FLOAT_EQ(layout.ink_top, -10.0f);
  // Second baseline at 15 plus the descender's 3.
  EXPECT_FLOAT_EQ(layout.ink_bottom, 18.0f);
}

TEST(ArtworkRunLayout, MissingCharactersAndEmptyTextAreReported) {
  const GlyphSet set = hand_made_set();
  ArtworkRunLayout layout;
  std::string error;
  EXPECT_FALSE(layout_artwork_run_lines("AB", set, 10.0f, layout, error));
  EXPECT_EQ(error, "requested character is missing from embedded face");
  // The entry keeps its size and advance but loses its pixels, which is reported with a different
  // reason than an absent character.
  GlyphSet inkless = set;
  inkless['A'].pixels.clear();
  EXPECT_FALSE(layout_artwork_run_lines("A", inkless, 10.0f, layout, error));
  EXPECT_EQ(error, "requested character has no raster glyph");
  // Blank text is a success without ink, not a failure.
  ASSERT_TRUE(layout_artwork_run_lines("  \n ", set, 10.0f, layout, error));
  EXPECT_FALSE(layout.has_ink);
  EXPECT_TRUE(layout.glyphs.empty());
}

}  // namespace
}  // namespace vorla::artwork

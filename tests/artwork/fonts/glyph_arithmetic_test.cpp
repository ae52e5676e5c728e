// The arithmetic of glyph sets: the outline kernel and composite, and the
// atlas packer, on hand-made sets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "runtime/artwork/fonts/glyph_set.h"
#include "runtime/artwork/fonts/outline.h"

namespace vorla::artwork {
namespace {

TEST(OutlineKernel, WidthZeroLeavesThePlainGlyph) {
  EXPECT_TRUE(outline_kernel(0.0f).empty());
  const std::vector<uint8_t> coverage = {0, 64, 255, 128};
  const std::vector<uint32_t> pixels = composite_outline(coverage, 2, 2, {}, 0x00336699);
  EXPECT_EQ(pixels, (std::vector<uint32_t>{0x00000000, 0x40336699, 0xFF336699, 0x80336699}));
}

TEST(OutlineKernel, WidthOneAndAHalfReachesTwoAndAHalfPixels) {
  const std::vector<OutlineTap> kernel = outline_kernel(1.5f);
  EXPECT_EQ(outline_radius(1.5f), 2);
  // Rows outer, columns inner; every offset of the 5 x 5 square within
  // distance 2.5 but the centre: all but the four corners.
  ASSERT_EQ(kernel.size(), 20u);
  EXPECT_EQ(kernel.front().dx, -1);
  EXPECT_EQ(kernel.front().dy, -2);
  for (const OutlineTap& tap : kernel) {
    const float distance = std::sqrt(static_cast<float>(tap.dx * tap.dx + tap.dy * tap.dy));
    EXPECT_LT(distance, 2.5f);
    if (distance <= 1.5f) {
      EXPECT_EQ(tap.weight, 1.0f) << tap.dx << "," << tap.dy;
    } else {
      EXPECT_FLOAT_EQ(tap.weight, 2.5f - distance) << tap.dx << "," << tap.dy;
      EXPECT_LT(tap.weight, 1.0f);
    }
  }
  EXPECT_FLOAT_EQ(kernel[1].weight, 2.5f - std::sqrt(4.0f));  // (0, -2): exactly 0.5
}

TEST(OutlineKernel, OutlineIsBlackAroundTheFill) {
  // One opaque pixel in the middle of a 5 x 5 plane with a 1-pixel outline.
  std::vector<uint8_t> coverage(25, 0);
  coverage[12] = 255;
  const std::vector<uint32_t> pixels = composite_outline(coverage, 5, 5, outline_kernel(1.0f), 0x00FFFFFF);
  EXPECT_EQ(pixels[12], 0xFFFFFFFFu);  // the body keeps the fill
  EXPECT_EQ(pixels[7], 0xFF000000u);   // straight neighbours are fully black
  // A diagonal neighbour at distance 1.414 gets weight 0.586: alpha 149.
  EXPECT_EQ(pixels[6], 0x95000000u);
  EXPECT_EQ(pixels[0], 0u);
}

GlyphRaster block(uint32_t width, uint32_t height, uint32_t colour) {
  GlyphRaster glyph;
  glyph.left = 1;
  glyph.top = -static_cast<int32_t>(height);
  glyph.width = width;
  glyph.height = height;
  glyph.advance = static_cast<float>(width + 2);
  glyph.pixels.assign(static_cast<size_t>(width) * height, colour);
  return glyph;
}

TEST(GlyphAtlas, InputsThatCannotMakeAnAtlasAreRefused) {
  const GlyphSet empty{};
  const std::vector<uint32_t> native(16 * 16, 0xFF00FF00);
  FontAtlas atlas;
  EXPECT_FALSE(build_glyph_atlas(std::vector<uint32_t>(15), 16, 16, empty, empty, 1.0f, 10.0f, 4096, atlas));
  EXPECT_FALSE(build_glyph_atlas(native, 16, 16, empty, empty, 0.0f, 10.0f, 4096, atlas));
  EXPECT_FALSE(build_glyph_atlas(native, 16, 16, empty, empty, 1.0f, NAN, 4096, atlas));
  EXPECT_FALSE(build_glyph_atlas(native, 16, 16, empty, empty, 1.0f, 10.0f, 511, atlas));
  EXPECT_FALSE(build_glyph_atlas({}, 0, 16, empty, empty, 1.0f, 10.0f, 4096, atlas));
  EXPECT_EQ(atlas.width, 0u);
  EXPECT_TRUE(build_glyph_atlas(native, 16, 16, empty, empty, 1.0f, 10.0f, 512, atlas));
  EXPECT_EQ(atlas.width, 512u);
}

TEST(GlyphAtlas, LargeNativeBitmapStartsAt2048AndStaysInTheCorner) {
  std::vector<uint32_t> native(1024 * 1024);
  for (size_t i = 0; i < native.size(); ++i) native[i] = static_cast<uint32_t>(i * 2654435761u);
  GlyphSet set{};
  set['A'] = block(3, 2, 0xFFABCDEF);
  FontAtlas atlas;
  ASSERT_TRUE(build_glyph_atlas(native, 1024, 1024, set, GlyphSet{}, 2.0f, 8.0f, 4096, atlas));
  EXPECT_EQ(atlas.width, 2048u);
  EXPECT_EQ(atlas.height, 2048u);
  for (uint32_t y = 0; y < 1024; ++y)
    ASSERT_EQ(0, std::memcmp(&atlas.pixels[static_cast<size_t>(y) * 2048], &native[static_cast<size_t>(y) * 1024],
                             1024 * sizeof(uint32_t)))
        << "row " << y;
  EXPECT_FALSE(build_glyph_atlas(native, 1024, 1024, set, GlyphSet{}, 2.0f, 8.0f, 1024, atlas));
}

TEST(GlyphAtlas, QuadsAndTextureCoordinatesFollowThePlacement) {
  const std::vector<uint32_t> native(64 * 32, 0xFF000000);
  GlyphSet style0{};
  style0['A'] = block(10, 6, 0xFF112233);
  style0['A'].kerning.assign(256, 0.0f);
  style0['A'].kerning['V'] = -4.0f;
  style0[' '].advance = 8.0f;
  GlyphSet style1{};
  style1['B'] = block(4, 12, 0xFF445566);
  FontAtlas atlas;
  ASSERT_TRUE(build_glyph_atlas(native, 64, 32, style0, style1, 2.0f, 20.0f, 4096, atlas));
  ASSERT_EQ(atlas.width, 512u);
  EXPECT_TRUE(atlas.ttf_metrics);
  // 'A' at (2, 34), under the native bitmap; 'B' of set 1 on the same shelf
  // after it, at (2 + 10 + 4, 34).
  const AtlasGlyph& a = atlas.glyphs[0]['A'];
  EXPECT_TRUE(a.present);
  EXPECT_FLOAT_EQ(a.left, 0.5f);
  EXPECT_FLOAT_EQ(a.top, -3.0f + 20.0f);
  EXPECT_FLOAT_EQ(a.right, 5.5f);
  EXPECT_FLOAT_EQ(a.bottom, 20.0f);
  EXPECT_FLOAT_EQ(a.u_min, 2.5f / 64.0f);
  EXPECT_FLOAT_EQ(a.v_min, 34.5f / 32.0f);
  EXPECT_FLOAT_EQ(a.u_max, 12.5f / 64.0f);
  EXPECT_FLOAT_EQ(a.v_max, 40.5f / 32.0f);
  const AtlasGlyph& b = atlas.glyphs[1]['B'];
  EXPECT_FLOAT_EQ(b.u_min, 16.5f / 64.0f);
  EXPECT_FLOAT_EQ(b.v_min, 34.5f / 32.0f);
  EXPECT_FALSE(atlas.glyphs[0][' '].present);
  EXPECT_FLOAT_EQ(atlas.advances[0][' '], 4.0f);
  EXPECT_FLOAT_EQ(atlas.advances[0]['A'], 6.0f);
  ASSERT_EQ(atlas.kerning[0].size(), 65536u);
  EXPECT_FLOAT_EQ(atlas.kerning[0]['A' * 256 + 'V'], -2.0f);
  EXPECT_TRUE(atlas.kerning[1].empty());
  EXPECT_EQ(atlas.pixels[34 * 512 + 2], 0xFF112233u);
  EXPECT_EQ(atlas.pixels[39 * 512 + 11], 0xFF112233u);
  EXPECT_EQ(atlas.pixels[34 * 512 + 16], 0xFF445566u);
  EXPECT_EQ(atlas.pixels[33 * 512 + 2], 0u);
}

TEST(GlyphAtlas, SetsThatOverflow512LandIn1024) {
  // Set 0 fills most of one shelf; set 1 continues on it and needs more
  // shelves than 512 pixels hold.
  const std::vector<uint32_t> native(32 * 32, 0);
  GlyphSet style0{};
  for (uint32_t code = 'A'; code < 'A' + 10; ++code) style0[code] = block(40, 120, 0xFF0000FF);
  GlyphSet style1{};
  for (uint32_t code = 'a'; code < 'a' + 30; ++code) style1[code] = block(40, 120, 0xFF00FF00);
  FontAtlas atlas;
  ASSERT_TRUE(build_glyph_atlas(native, 32, 32, style0, style1, 1.0f, 0.0f, 4096, atlas));
  EXPECT_EQ(atlas.width, 1024u);
  // Set 0 ends at x = 2 + 10 * 44 = 442 on the first shelf (y = 34); set 1
  // starts right after it.
  EXPECT_FLOAT_EQ(atlas.glyphs[1]['a'].u_min, 442.5f / 32.0f);
  EXPECT_FLOAT_EQ(atlas.glyphs[1]['a'].v_min, 34.5f / 32.0f);
}

}  // namespace
}  // namespace vorla::artwork

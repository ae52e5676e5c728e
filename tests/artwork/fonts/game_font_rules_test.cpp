// Which game fonts are replaced, the atlas scale, the configuration values,
// the 'H' cell measurement and the fixed cells of console fonts.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/artwork/fonts/game_font_rules.h"

namespace vorla::artwork {
namespace {

// The table pins two matching rules. The Univers part is found anywhere in the name but case must
// agree, so "font_universal" passes and "SharedTextures" does not. Console names ignore case but
// must end exactly in " w/alpha": a trailing space or a missing suffix refuses them.
TEST(GameFontRules, ReplacesUniversByCaseAndConsoleFontsInAnyCase) {
  struct Case {
    const char* name;
    bool replaced;
    bool console;
  };
  const Case cases[] = {
      {"Font: \\data\\sharedtextures\\font_univers_medium.pcx w/alpha", true, false},
      {"x\\sharedtextures\\font_universal", true, false},
      {"Font: \\data\\SharedTextures\\font_univers_medium.pcx w/alpha", false, false},
      {"Font: \\data\\sharedtextures\\Font_Univers_medium.pcx w/alpha", false, false},
      {"Font: \\data\\sharedtextures\\font_console8pt.pcx w/alpha", true, true},
      {"FONT: \\DATA\\SHAREDTEXTURES\\FONT_TAHOMA.PCX W/ALPHA", true, true},
      {"Font: \\data\\sharedtextures\\font_tahoma.pcx w/alpha ", false, false},
      {"Font: \\data\\sharedtextures\\font_tahoma.pcx", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A console font must answer true to both predicates, while a Univers font is replaced without
    // being console.
    EXPECT_EQ(is_replaced_font_asset(c.name), c.replaced);
    EXPECT_EQ(is_console_font_asset(c.name), c.console);
  }
  EXPECT_FALSE(is_replaced_font_asset(nullptr));
  EXPECT_FALSE(is_console_font_asset(nullptr));
}

// The scale is the smaller of width / 640 and height / 480, so the logical screen still fits. For
// 1920 x 1080 the ratios are 3 and 2.25, giving 2.25; for 1280 x 1024 they are 2 and about 2.13,
// giving 2.
TEST(GameFontRules, PixelScaleFollowsTheNarrowerSideOf640x480) {
  EXPECT_FLOAT_EQ(font_pixel_scale(1920, 1080), 2.25f);
  EXPECT_FLOAT_EQ(font_pixel_scale(1280, 1024), 2.0f);
  EXPECT_FLOAT_EQ(font_pixel_scale(800, 600), 1.25f);
}

TEST(GameFontRules, ConsoleScaleTakesOnlyAWholeNumberInRange) {
  // 0.25 and 1.5 are accepted, and both are exact in binary, so plain equality is enough.
  EXPECT_EQ(parse_console_scale(L"0.25"), 0.25f);
  EXPECT_EQ(parse_console_scale(L"1.5"), 1.5f);
  EXPECT_EQ(parse_console_scale(L"1.0"), 1.0f);
  // The number must use up the entire text, so "0.5x" and "0.5 " fail although they start well.
  // NaN needs its own care, because it compares false against either bound.
  for (const wchar_t* refused : {L"0.2", L"1.6", L"abc", L"0.5x", L"", L"nan", L"inf", L"0.5 "}) {
    SCOPED_TRACE(std::wstring(refused).size());
    EXPECT_FALSE(parse_console_scale(refused).has_value());
  }
}

TEST(GameFontRules, OverridePathsAreRelativeToTheConfigurationFolder) {
  const std::wstring settings = L"C:\\Games\\Max Payne 2\\VORLA.ini";
  EXPECT_EQ(resolve_font_override_path(L"fonts\\x.ttf", settings), L"C:\\Games\\Max Payne 2\\fonts\\x.ttf");
  // The folder ends at the last separator of either kind, and that separator is kept as written.
  EXPECT_EQ(resolve_font_override_path(L"x.ttf", L"D:/game/VORLA.ini"), L"D:/game/x.ttf");
  EXPECT_EQ(resolve_font_override_path(L"D:\\fonts\\x.ttf", settings), L"D:\\fonts\\x.ttf");
  EXPECT_EQ(resolve_font_override_path(L"\\\\server\\x.ttf", settings), L"\\\\server\\x.ttf");
  EXPECT_EQ(resolve_font_override_path(L"C:", settings), L"C:\\Games\\Max Payne 2\\C:") << "two characters only";
  // One leading backslash does not make a path absolute. The folder keeps its own separator, hence
  // the two in a row.
  EXPECT_EQ(resolve_font_override_path(L"\\x.ttf", settings), L"C:\\Games\\Max Payne 2\\\\x.ttf");
  EXPECT_EQ(resolve_font_override_path(L"", settings), L"");
}

// A 32 x 16 font bitmap whose 'H' cell covers columns 8..15 and all rows.
struct Bitmap {
  std::vector<uint32_t> pixels = std::vector<uint32_t>(32 * 16, 0);
  void set(uint32_t x, uint32_t y, uint32_t pixel) { pixels[y * 32 + x] = pixel; }
};
// Four (u, v) pairs, clockwise from the top left: even indices are u, odd ones v. The tests below
// spoil single corners by index.
const CellCorners kCell{8 / 32.0f, 0, 16 / 32.0f, 0, 16 / 32.0f, 1, 8 / 32.0f, 1};

TEST(GameFontRules, TheHCellGivesCapBaselineAndInkColour) {
  Bitmap bitmap;
  // Ink on rows 3 to 12 gives a cap of 13 - 3 = 10 and a baseline of 13, the edge just below the
  // last inked row.
  for (uint32_t y = 3; y < 13; ++y) bitmap.set(10, y, 0xFF808080);  // 384: ink
  bitmap.set(11, 5, 0xFFC0C0C0);                                     // the brightest
  bitmap.set(12, 6, 0xFFC0C0C0);                                     // as bright, later
  // Counting this pixel would raise the top to row 1 and the cap to 12.
  bitmap.set(11, 1, 0xFF323232);                                     // 150: not ink
  bitmap.set(11, 14, 0x7FFFFFFF);                                    // alpha 0x7F: not ink
  // Counting this one would move the top to row 0 and make white the ink colour.
  bitmap.set(20, 0, 0xFFFFFFFF);                                     // outside the cell
  const auto glyph = measure_reference_glyph(bitmap.pixels, 32, 16, kCell, 16);
  ASSERT_TRUE(glyph.has_value());
  EXPECT_FLOAT_EQ(glyph->cap, 10.0f);
  EXPECT_FLOAT_EQ(glyph->baseline, 13.0f);
  EXPECT_EQ(glyph->colour, 0xC0C0C0u);
  // A nominal height of twice the cell doubles both.
  const auto doubled = measure_reference_glyph(bitmap.pixels, 32, 16, kCell, 32);
  ASSERT_TRUE(doubled.has_value());
  EXPECT_FLOAT_EQ(doubled->cap, 20.0f);
  EXPECT_FLOAT_EQ(doubled->baseline, 26.0f);
}

TEST(GameFontRules, AnHCellWithoutInkOrWithBadCornersMeasuresNothing) {
  Bitmap dim;
  dim.set(10, 5, 0xFF323232);
  dim.set(11, 5, 0x7FFFFFFF);
  EXPECT_FALSE(measure_reference_glyph(dim.pixels, 32, 16, kCell, 16).has_value());
  // This bitmap has valid ink, so a refusal below can come only from the corners.
  Bitmap inked;
  inked.set(10, 5, 0xFFFFFFFF);
  CellCorners outside = kCell;
  outside[4] = 1.002f;
  CellCorners negative = kCell;
  negative[1] = -0.01f;
  CellCorners not_finite = kCell;
  not_finite[7] = std::numeric_limits<float>::quiet_NaN();
  CellCorners empty = kCell;
  // Index 5 is the bottom right v; at 0 it meets the top edge and the cell loses its height there.
  empty[5] = 0;
  for (const CellCorners& corners : {outside, negative, not_finite, empty})
    EXPECT_FALSE(measure_reference_glyph(inked.pixels, 32, 16, corners, 16).has_value());
  CellCorners edge = kCell;
  edge[4] = 1.001f;
  EXPECT_TRUE(measure_reference_glyph(inked.pixels, 32, 16, edge, 16).has_value()) << "1.001 is allowed";
}

TEST(GameFontRules, ConsoleGlyphsKeepTheNativeCells) {
  FontAtlas atlas;
  // Metrics and kerning start out set, so the checks after the call show that they were cleared.
  atlas.ttf_metrics = true;
  atlas.kerning[0].assign(65536, 1.0f);
  atlas.kerning[1].assign(65536, 1.0f);
  std::array<uint32_t, kGlyphSetSize> widths{};
  widths['A'] = 10;
  widths['i'] = 10;
  widths['x'] = 0;
  widths['.'] = 1;
  for (auto& set : atlas.glyphs) {
    set['A'] = {1, 0, 13, 8, 0, 0, 0, 0, true};   // 12 wide: narrowed to 9.5
    set['i'] = {-2, 0, 2, 8, 0, 0, 0, 0, true};   // 4 wide: centred
    set['x'] = {0, 0, 5, 8, 0, 0, 0, 0, true};    // a zero-width cell
    set['.'] = {0, 0, 2, 8, 0, 0, 0, 0, true};    // at least 0.5 wide
  }
  // A glyph may be at most its cell width less 0.5, but never under 0.5, and is then centred. 'A'
  // becomes 9.5 wide in a cell of 10, from 0.25 to 9.75; '.' becomes 0.5 wide in a cell of 1, from
  // 0.25 to 0.75.
  apply_console_cells(atlas, widths);
  EXPECT_FALSE(atlas.ttf_metrics);
  for (size_t style = 0; style < 2; ++style) {
    SCOPED_TRACE(style);
    EXPECT_TRUE(atlas.kerning[style].empty());
    // The advance is the native cell width, whatever the width of the glyph.
    EXPECT_EQ(atlas.advances[style]['A'], 10.0f);
    EXPECT_EQ(atlas.advances[style]['x'], 0.0f);
    EXPECT_FLOAT_EQ(atlas.glyphs[style]['A'].left, 0.25f);
    EXPECT_FLOAT_EQ(atlas.glyphs[style]['A'].right, 9.75f);
    EXPECT_FLOAT_EQ(atlas.glyphs[style]['i'].left, 3.0f);
    EXPECT_FLOAT_EQ(atlas.glyphs[style]['i'].right, 7.0f);
    // A cell of no width leaves nothing to draw in, so its glyph is dropped.
    EXPECT_FALSE(atlas.glyphs[style]['x'].present);
    EXPECT_FLOAT_EQ(atlas.glyphs[style]['.'].left, 0.25f);
    EXPECT_FLOAT_EQ(atlas.glyphs[style]['.'].right, 0.75f);
    EXPECT_FALSE(atlas.glyphs[style]['B'].present) << "an absent glyph stays absent";
  }
}

}  // namespace
}  // namespace vorla::artwork

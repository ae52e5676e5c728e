// The rewritten line of a game text: TrueType advances and kerning, the
// engine's alignment kept, glyph-less characters, and run lists with
// styles, colours and tabular digits.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/artwork/fonts/text_mesh_layout.h"

namespace vorla::artwork {
namespace {

// Native cells 10 wide; TrueType advances 8 (digits 6, '1' 4); 'A' kerns
// -1 before a space and before 'B'; 'x' has no glyph.
struct Font {
  Font() {
    cells.fill(10);
    atlas.ttf_metrics = true;
    for (uint32_t style = 0; style < 2; ++style) {
      atlas.kerning[style].assign(kGlyphSetSize * kGlyphSetSize, 0.0f);
      for (uint8_t c : std::string("ABC 0123456789")) {
        atlas.advances[style][c] = c >= '0' && c <= '9' ? (c == '1' ? 4.0f : 6.0f) : 8.0f;
        if (c != ' ') atlas.glyphs[style][c] = {1, 2, 7, 12, 0.1f, 0.2f, 0.3f, 0.4f, true};
      }
      atlas.advances[style][' '] = 5.0f;
      atlas.kerning[style]['A' * 256 + ' '] = -1.0f;
      atlas.kerning[style]['A' * 256 + 'B'] = -1.0f;
      atlas.kerning[style]['A' * 256 + '1'] = -1.0f;
    }
  }
  TextMeshInput input(std::string_view text, uint32_t alignment = 0) const {
    TextMeshInput in;
    in.text = text;
    in.alignment = alignment;
    in.cell_widths = &cells;
    in.nominal_height = 16;
    in.atlas = &atlas;
    in.colour_factors = {255.0f, 128.0f, 0.0f};
    return in;
  }
  std::array<uint32_t, kGlyphSetSize> cells{};
  FontAtlas atlas;
};

// The pen of each quad (its left position minus the glyph's left).
std::vector<float> pens(const std::vector<QuadWrite>& writes, float glyph_left = 1.0f) {
  std::vector<float> out;
  for (const QuadWrite& write : writes) out.push_back(write.x[0] - glyph_left);
  return out;
}

TEST(TextMeshLayout, AlignmentKeepsTheLeftEdgeCentreOrRightEdge) {
  const Font font;
  // "BC": native 20, TrueType 16: 4 narrower.
  struct Case {
    uint32_t alignment;
    float first_pen;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{9, 0}, Case{3, 2}, Case{7, 2}, Case{8, 2}, Case{4, 4},
                        Case{5, 4}, Case{6, 4}}) {
    SCOPED_TRACE(c.alignment);
    const auto writes = layout_text_mesh(font.input("BC", c.alignment));
    ASSERT_TRUE(writes.has_value());
    EXPECT_EQ(pens(*writes), (std::vector<float>{c.first_pen, c.first_pen + 8}));
  }
}

TEST(TextMeshLayout, QuadsTakeTheGlyphsPlaceAndSpacesTakeNoVertices) {
  const Font font;
  const auto writes = layout_text_mesh(font.input("B C"));
  ASSERT_TRUE(writes.has_value());
  ASSERT_EQ(writes->size(), 2u);
  EXPECT_EQ(quad_count("B C"), 2u);
  const QuadWrite& c = (*writes)[1];
  EXPECT_EQ(c.first_vertex, 4u);
  EXPECT_EQ(c.x, (std::array<float, 4>{14, 20, 20, 14}));  // pen 8 + 5
  EXPECT_EQ(c.y, (std::array<float, 4>{2, 2, 12, 12}));
  EXPECT_EQ(c.u, (std::array<float, 4>{0.1f, 0.3f, 0.3f, 0.1f}));
  EXPECT_EQ(c.v, (std::array<float, 4>{0.2f, 0.2f, 0.4f, 0.4f}));
  EXPECT_FALSE(c.colour) << "the engine's colours stay";
  EXPECT_EQ(quad_count(std::string_view("B C\0D", 5)), 2u) << "up to the first zero";
}

TEST(TextMeshLayout, KerningAppliesBeforeAGlyphOrASpace) {
  const Font font;
  EXPECT_EQ(pens(*layout_text_mesh(font.input("AB"))), (std::vector<float>{0, 7}));
  EXPECT_EQ(pens(*layout_text_mesh(font.input("A B"))), (std::vector<float>{0, 12}));  // 8 - 1 + 5
  EXPECT_EQ(pens(*layout_text_mesh(font.input("AC"))), (std::vector<float>{0, 8}));
}

TEST(TextMeshLayout, AGlyphlessCharacterKeepsItsCellAtThePen) {
  Font font;
  const auto writes = layout_text_mesh(font.input("BxB"));
  ASSERT_TRUE(writes.has_value());
  const QuadWrite& x = (*writes)[1];
  EXPECT_TRUE(x.positions);
  EXPECT_FALSE(x.texcoords) << "the engine's cell coordinates stay";
  EXPECT_EQ(x.x, (std::array<float, 4>{8, 18, 18, 8}));
  EXPECT_EQ(x.y, (std::array<float, 4>{0, 0, 16, 16}));
  EXPECT_EQ(pens(*writes)[2], 18.0f) << "it advances by its native cell";
  // Without TrueType metrics (console fonts) its vertices stay the engine's.
  font.atlas.ttf_metrics = false;
  const auto console = layout_text_mesh(font.input("BxB"));
  EXPECT_FALSE((*console)[1].positions);
  EXPECT_EQ((*console)[1].first_vertex, 4u) << "it still takes its four vertices";
  EXPECT_EQ(pens(*console)[2], 20.0f) << "every advance is the native cell";
}

TEST(TextMeshLayout, RunsPlaceTheSuffixAtTheNativeEndWithTabularDigits) {
  const Font font;
  // "AB 12/60": run 0 "AB " style 1, red at alpha 200; run 1 "12/60" suffix.
  WeaponRowText row;
  row.text = "AB 12/60";
  row.runs[0] = {0, 3, 1, 0xFF8040, 200.0f, false};
  row.runs[1] = {3, 5, 0, 0x123456, 7.0f, true};
  row.run_count = 2;
  TextMeshInput in = font.input(row.text);
  in.runs = &row;
  const auto writes = layout_text_mesh(in);
  ASSERT_TRUE(writes.has_value());
  ASSERT_EQ(writes->size(), 7u);
  // Native width 80. Suffix: four digits at the widest digit 6 and '/' (no
  // glyph) at its native 10: 34, from 46 to the native end. Run 0: 'A' 8 - 1
  // kerned before 'B', 'B' 8, ' ' 5 (nothing kerns across the run's end):
  // 20, ending where the suffix begins.
  const std::vector<float> p = pens(*writes);
  EXPECT_FLOAT_EQ(p[0], 26.0f);
  EXPECT_FLOAT_EQ(p[1], 33.0f);
  EXPECT_FLOAT_EQ(p[2], 47.0f) << "'1' (4 wide) centred in the digit width 6";
  EXPECT_FLOAT_EQ(p[3], 52.0f);
  EXPECT_FALSE((*writes)[4].texcoords) << "'/' has no glyph";
  EXPECT_FLOAT_EQ((*writes)[4].x[0], 58.0f);
  EXPECT_FLOAT_EQ(p[5], 68.0f);
  EXPECT_FLOAT_EQ(p[6], 74.0f);
  // Non-suffix runs take the run's alpha and colour times the text's factors.
  EXPECT_TRUE((*writes)[0].colour);
  // Alpha 200; red 0xFF x 255 / 255, green 0x80 x 128 / 255 = 64.25, blue x 0.
  EXPECT_EQ((*writes)[0].argb, 0xC8FF4000u);
  EXPECT_FALSE((*writes)[2].colour) << "the suffix keeps the engine's colours";
}

TEST(TextMeshLayout, RunListsThatDoNotTileTheTextAreRefused) {
  const Font font;
  const auto refused = [&](std::function<void(WeaponRowText&)> change) {
    WeaponRowText row;
    row.text = "ABCD";
    row.runs[0] = {0, 2, 0, 0, 255, false};
    row.runs[1] = {2, 2, 1, 0, 255, true};
    row.run_count = 2;
    change(row);
    TextMeshInput in = font.input("ABCD");
    in.runs = &row;
    return !layout_text_mesh(in).has_value();
  };
  EXPECT_FALSE(refused([](WeaponRowText&) {}));
  EXPECT_TRUE(refused([](WeaponRowText& r) { r.run_count = 0; }));
  EXPECT_TRUE(refused([](WeaponRowText& r) { r.run_count = 19; }));
  EXPECT_TRUE(refused([](WeaponRowText& r) { r.runs[1].start = 3; }));
  EXPECT_TRUE(refused([](WeaponRowText& r) { r.runs[1].length = 1; }));
  EXPECT_TRUE(refused([](WeaponRowText& r) { r.runs[1].length = 3; }));
  EXPECT_TRUE(refused([](WeaponRowText& r) { r.runs[0].length = 0; }));
  EXPECT_TRUE(refused([](WeaponRowText& r) { r.runs[1].style = 2; }));
  EXPECT_TRUE(refused([](WeaponRowText& r) { r.text = "ABC"; }));
}

}  // namespace
}  // namespace vorla::artwork

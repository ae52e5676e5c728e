// Game text meshes rewritten for the outlined atlases: a stand-in engine
// update builds one quad per visible character at the bitmap cells, as the
// engine does, through a vertex container whose virtual setters and the
// mesh exports are x86-64 stand-ins; the rewrite is checked vertex by vertex.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/artwork/fonts/text_mesh_rewrite.h"
#include "tests/artwork/fonts/engine_mesh_fixture.h"

namespace vorla::artwork::test {
namespace {

class TextMeshRewriteTest : public EngineMeshTest {};

TEST_F(TextMeshRewriteTest, EveryQuadTakesItsGlyphAndTheLineKeepsItsLeftEdge) {
  const std::string text = "HB C";
  set_text(text);
  engine_update(text);
  EXPECT_TRUE(rewrite_font_mesh(objects_.text, true)) << log_.text();
  const FontAtlas& font = atlas();
  ASSERT_TRUE(font.ttf_metrics);
  // The pen and the vertex index move separately: a space advances the pen but has no quad. In "HB
  // C" the C is character 3, yet its quad starts at vertex 8.
  float pen = 0;
  uint32_t vertex = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    SCOPED_TRACE(text[i]);
    if (c != ' ') {
      const AtlasGlyph& glyph = font.glyphs[0][c];
      ASSERT_TRUE(glyph.present);
      const Vertex* quad = &g_mesh.vertices[vertex];
      EXPECT_FLOAT_EQ(quad[0].x, pen + glyph.left);
      EXPECT_FLOAT_EQ(quad[1].x, pen + glyph.right);
      EXPECT_FLOAT_EQ(quad[2].x, pen + glyph.right);
      EXPECT_FLOAT_EQ(quad[3].x, pen + glyph.left);
      EXPECT_FLOAT_EQ(quad[0].y, glyph.top);
      EXPECT_FLOAT_EQ(quad[2].y, glyph.bottom);
      EXPECT_FLOAT_EQ(quad[0].u, glyph.u_min);
      EXPECT_FLOAT_EQ(quad[2].u, glyph.u_max);
      EXPECT_FLOAT_EQ(quad[0].v, glyph.v_min);
      EXPECT_FLOAT_EQ(quad[2].v, glyph.v_max);
      for (int corner = 0; corner < 4; ++corner) EXPECT_EQ(quad[corner].argb, kEngineColour) << "colours stay";
      vertex += 4;
    }
    const uint8_t next = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0;
    // Kerning is looked up per pair at left * 256 + right, so H before B is 72 * 256 + 66 = 18498.
    // The last character has no right neighbour and adds its advance alone.
    pen += font.advances[0][c] + (next && !font.kerning[0].empty() ? font.kerning[0][c * 256 + next] : 0.0f);
  }
  EXPECT_EQ(g_mesh.vertices[vertex].x, -1.0f) << "nothing written past the text's quads";
  EXPECT_EQ(g_mesh.locks, 1);
  EXPECT_EQ(g_mesh.unlocks, 1);
  EXPECT_EQ(g_mesh.mesh[16], 0) << "after the unlock";
  EXPECT_EQ(g_mesh.mesh[24], 1);
  EXPECT_EQ(log_.count("TTF text active: font advances and kerning; native alignment, colors and fades; "
                       "outlined atlas"),
            1u);
}

TEST_F(TextMeshRewriteTest, RightAndCentreAlignmentKeepTheirEdge) {
  const std::string text = "HH";
  const auto first_x = [&](uint32_t alignment) {
    set_text(text, alignment);
    engine_update(text);
    EXPECT_TRUE(rewrite_font_mesh(objects_.text, true));
    return g_mesh.vertices[0].x;
  };
  const float left = first_x(0);
  const float right = first_x(5);
  const float centre = first_x(7);
  const FontAtlas& font = atlas();
  // 16 is the line's width at the bitmap cells, and 'H' * 257 is the pair HH (72 * 256 + 72). A
  // right-aligned line must start further right by the whole width it lost, a centred one by half:
  // if HH shrank to 14, by 2 and by 1.
  const float narrower = 16 - (2 * font.advances[0]['H'] + (font.kerning[0].empty() ? 0 : font.kerning[0]['H' * 257]));
  EXPECT_FLOAT_EQ(right - left, narrower);
  EXPECT_FLOAT_EQ(centre - left, narrower / 2);
}

TEST_F(TextMeshRewriteTest, TheLightFaceIsForTwoRowsOfTheMediumFontOnly) {
  objects_ = font_objects("Font: \\data\\sharedtextures\\font_universal_medium.pcx w/alpha", texture_.get(), 64);
  set_text("H");
  const FontAtlas& font = atlas();
  // H needs a different cell in each style, or the checks below could not tell which one was
  // drawn.
  ASSERT_NE(font.glyphs[0]['H'].u_min, font.glyphs[1]['H'].u_min);
  struct Case {
    float y;
    uint32_t style;
  };
  for (const Case& c : {Case{360.5f, 1}, Case{380.5f, 1}, Case{360.0f, 0}, Case{380.75f, 0}}) {
    SCOPED_TRACE(c.y);
    std::memcpy(objects_.text + 404, &c.y, 4);
    engine_update("H");
    EXPECT_TRUE(rewrite_font_mesh(objects_.text, true));
    EXPECT_EQ(g_mesh.vertices[0].u, font.glyphs[c.style]['H'].u_min);
  }
  // Another Univers font at such a row keeps style 0.
  objects_ = font_objects(kUnivers, texture_.get(), 64);
  set_text("H");
  const float row = 360.5f;
  std::memcpy(objects_.text + 404, &row, 4);
  engine_update("H");
  EXPECT_TRUE(rewrite_font_mesh(objects_.text, true));
  EXPECT_EQ(g_mesh.vertices[0].u, atlas().glyphs[0]['H'].u_min);
}

TEST_F(TextMeshRewriteTest, UnseenTextsAskForANativeRebuildAndTextsNotReplacedStopAsking) {
  set_text("HB");
  // Cleared first, so that a set flag can only come from the call below.
  objects_.text[432] = 0;
  EXPECT_TRUE(text_needs_native_rebuild(objects_.text));
  EXPECT_TRUE(rebuild_flag());
  // A font that is not replaced enters the map and is not asked again.
  FontObjects plain = font_objects("Font: \\data\\sharedtextures\\font_arial.pcx w/alpha", texture_.get(), 64);
  put_word(plain.text, 388, 2);
  EXPECT_TRUE(text_needs_native_rebuild(plain.text));
  // The rewrite answers true for a font it does not replace, and this call is what makes the next
  // question answer false.
  EXPECT_TRUE(rewrite_font_mesh(plain.text, true));
  plain.text[432] = 0;
  EXPECT_FALSE(text_needs_native_rebuild(plain.text));
  EXPECT_FALSE(plain.text[432]);
  // An empty text is not asked either.
  FontObjects empty = font_objects(kUnivers, texture_.get(), 64);
  EXPECT_FALSE(text_needs_native_rebuild(empty.text));
}

TEST_F(TextMeshRewriteTest, AFailedRewriteRequestsANativeRebuildAndIsLoggedOnce) {
  // 4097 bytes: refused before any vertex is written.
  const std::string long_text(4097, 'H');
  set_text(long_text);
  objects_.text[432] = 0;
  EXPECT_FALSE(rewrite_font_mesh(objects_.text, true));
  EXPECT_TRUE(rebuild_flag());
  EXPECT_EQ(g_mesh.locks, 0);
  // Too few vertices: refused before anything is written.
  set_text("HHH");
  set_capacity(11);
  // HHH needs 12 vertices and only 11 fit, while the engine's own HH takes 8 and can be built.
  engine_update("HH");
  const std::vector<Vertex> before = g_mesh.vertices;
  EXPECT_FALSE(rewrite_font_mesh(objects_.text, true));
  EXPECT_EQ(g_mesh.locks, 0);
  EXPECT_EQ(g_mesh.vertices.size(), before.size());
  EXPECT_EQ(log_.count("Font mesh rewrite failed; native rebuild requested"), 1u) << "later failures are counted";
}

TEST_F(TextMeshRewriteTest, AFaultInsideTheRewriteUnlocksTheMesh) {
  set_text("HB");
  engine_update("HB");
  // Vertex 5 lies in the second quad (4 to 7), so the fault strikes after the lock is taken.
  g_mesh.fault_at_vertex = 5;
  EXPECT_FALSE(rewrite_font_mesh(objects_.text, true));
  EXPECT_EQ(g_mesh.locks, 1);
  EXPECT_EQ(g_mesh.unlocks, 1);
  EXPECT_TRUE(rebuild_flag());
}

TEST_F(TextMeshRewriteTest, NothingHappensWithoutARebuiltMesh) {
  set_text("HB");
  engine_update("HB");
  // False says the engine did not rebuild the mesh. That is no failure, so the answer is still
  // true.
  EXPECT_TRUE(rewrite_font_mesh(objects_.text, false));
  EXPECT_EQ(g_mesh.locks, 0);
  EXPECT_EQ(g_mesh.vertices[0].u, kCellU[0]) << "the engine's cell";
}

}  // namespace
}  // namespace vorla::artwork::test

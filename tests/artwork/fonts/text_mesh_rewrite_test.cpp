// Game text meshes rewritten for the outlined atlases: a stand-in engine
// update builds one quad per visible character at the bitmap cells, as the
// engine does, through a vertex container whose virtual setters and the
// mesh exports are x86-64 stand-ins; the rewrite is checked vertex by vertex.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/artwork/fonts/text_mesh_rewrite.h"
#include "tests/artwork/fonts/game_font_fixture.h"

namespace vorla::artwork::test {
namespace {

struct Vertex {
  float x = -1, y = -1, z = -1, u = -1, v = -1;
  uint32_t argb = 0;
};

// The engine's mesh as the stand-ins keep it.
struct EngineMesh {
  uint8_t* mesh = nullptr;
  uint8_t* container = nullptr;
  std::vector<Vertex> vertices;
  int locks = 0;
  int unlocks = 0;
  int fault_at_vertex = -1;
};
EngineMesh g_mesh;
volatile uintptr_t g_unmapped = 0x10;

void* get_triangle_mesh(const void*, int32_t index) { return index == 0 ? g_mesh.mesh : nullptr; }
void lock_mesh(void*) { ++g_mesh.locks; }
void unlock_mesh(void*) { ++g_mesh.unlocks; }
void set_position(void*, uint32_t index, float x, float y, float z) {
  if (static_cast<int>(index) == g_mesh.fault_at_vertex) *reinterpret_cast<volatile int*>(g_unmapped) = 1;
  g_mesh.vertices.at(index).x = x;
  g_mesh.vertices.at(index).y = y;
  g_mesh.vertices.at(index).z = z;
}
void set_colour(void*, uint32_t index, uint32_t argb) { g_mesh.vertices.at(index).argb = argb; }
void set_texcoord(void*, uint32_t index, uint32_t set, float u, float v) {
  ASSERT_EQ(set, 0u);
  g_mesh.vertices.at(index).u = u;
  g_mesh.vertices.at(index).v = v;
}

constexpr uint32_t kEngineColour = 0xFF102030;

class TextMeshRewriteTest : public GameFontsTest {
 public:
  void SetUp() override {
    GameFontsTest::SetUp();
    ASSERT_NE(test_device(), nullptr) << "Wine's Direct3D 8 cannot create a device";
    accept_modules(3, {reinterpret_cast<void*>(&get_triangle_mesh), reinterpret_cast<void*>(&lock_mesh),
                       reinterpret_cast<void*>(&unlock_mesh)});
    ASSERT_TRUE(install());
    texture_ = font_texture(true);
    objects_ = font_objects(kUnivers, texture_.get(), 64);
    g_mesh = {};
    g_mesh.mesh = arena_.allocate(32);
    g_mesh.container = arena_.allocate(8);
    uint8_t* table = arena_.allocate(4 * 20);
    put_word(table, 4 * 10, word_of(reinterpret_cast<const void*>(&set_position)));
    put_word(table, 4 * 13, word_of(reinterpret_cast<const void*>(&set_colour)));
    put_word(table, 4 * 19, word_of(reinterpret_cast<const void*>(&set_texcoord)));
    put_word(g_mesh.container, 0, word_of(table));
    put_word(g_mesh.mesh, 28, word_of(g_mesh.container));
    set_capacity(64);
    text_name_ = arena_.allocate(4200);
  }
  void set_capacity(uint32_t vertices) {
    put_word(g_mesh.container, 4, vertices);
    g_mesh.vertices.assign(vertices, Vertex{});
  }
  void set_text(const std::string& text, uint32_t alignment = 0) {
    put_word(objects_.text, 348, alignment);
    put_word(objects_.text, 388, static_cast<uint32_t>(text.size()));
    put_word(objects_.text, 392, std::max<uint32_t>(static_cast<uint32_t>(text.size()), 16));
    std::memcpy(text_name_, text.data(), text.size());
    put_word(objects_.text, 372, word_of(text_name_));
    const float factors[3] = {255, 255, 255};
    std::memcpy(objects_.text + 416, factors, sizeof factors);
  }
  // The engine's own update: one quad per visible character at its bitmap
  // cell (every cell 8 wide here, 16 high) in the engine's colour.
  void engine_update(const std::string& text) {
    float pen = 0;
    uint32_t vertex = 0;
    for (char c : text) {
      if (c != ' ') {
        const float xs[4] = {pen, pen + 8, pen + 8, pen};
        const float ys[4] = {0, 0, 16, 16};
        for (int corner = 0; corner < 4; ++corner)
          g_mesh.vertices[vertex + corner] = {xs[corner], ys[corner], 0, 0.5f, 0.5f, kEngineColour};
        vertex += 4;
      }
      pen += 8;
    }
    g_mesh.mesh[16] = 1;
    g_mesh.mesh[24] = 0;
  }
  const FontAtlas& atlas() {
    GameFontSource source;
    EXPECT_TRUE(inspect_game_font_source(objects_.text, source));
    GameFontAtlas* atlas = ensure_game_font_atlas(source);
    EXPECT_NE(atlas, nullptr);
    return atlas->font;
  }
  bool rebuild_flag() const { return objects_.text[432] != 0; }

  Com<IDirect3DTexture8> texture_;
  FontObjects objects_{};
  uint8_t* text_name_ = nullptr;
};

TEST_F(TextMeshRewriteTest, EveryQuadTakesItsGlyphAndTheLineKeepsItsLeftEdge) {
  const std::string text = "HB C";
  set_text(text);
  engine_update(text);
  EXPECT_TRUE(rewrite_font_mesh(objects_.text, true)) << log_.text();
  const FontAtlas& font = atlas();
  ASSERT_TRUE(font.ttf_metrics);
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
  const float narrower = 16 - (2 * font.advances[0]['H'] + (font.kerning[0].empty() ? 0 : font.kerning[0]['H' * 257]));
  EXPECT_FLOAT_EQ(right - left, narrower);
  EXPECT_FLOAT_EQ(centre - left, narrower / 2);
}

TEST_F(TextMeshRewriteTest, UnseenTextsAskForANativeRebuildAndTextsNotReplacedStopAsking) {
  set_text("HB");
  objects_.text[432] = 0;
  EXPECT_TRUE(text_needs_native_rebuild(objects_.text));
  EXPECT_TRUE(rebuild_flag());
  // A font that is not replaced enters the map and is not asked again.
  FontObjects plain = font_objects("Font: \\data\\sharedtextures\\font_arial.pcx w/alpha", texture_.get(), 64);
  put_word(plain.text, 388, 2);
  EXPECT_TRUE(text_needs_native_rebuild(plain.text));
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
  g_mesh.fault_at_vertex = 5;
  EXPECT_FALSE(rewrite_font_mesh(objects_.text, true));
  EXPECT_EQ(g_mesh.locks, 1);
  EXPECT_EQ(g_mesh.unlocks, 1);
  EXPECT_TRUE(rebuild_flag());
}

TEST_F(TextMeshRewriteTest, NothingHappensWithoutARebuiltMesh) {
  set_text("HB");
  engine_update("HB");
  EXPECT_TRUE(rewrite_font_mesh(objects_.text, false));
  EXPECT_EQ(g_mesh.locks, 0);
  EXPECT_EQ(g_mesh.vertices[0].u, 0.5f);
}

}  // namespace
}  // namespace vorla::artwork::test

// The engine's text mesh for the rewrite tests: the mesh exports and the
// vertex container's virtual setters are x86-64 stand-ins recording into a
// vertex array, and the engine's text update is a stand-in that builds one
// quad per visible character at the bitmap cells, as the engine does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/game_abi.h"
#include "tests/artwork/fonts/game_font_fixture.h"

namespace vorla::artwork::test {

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
inline EngineMesh g_mesh;
inline volatile uintptr_t g_unmapped = 0x10;

inline void* get_triangle_mesh(const void*, int32_t index) { return index == 0 ? g_mesh.mesh : nullptr; }
inline void lock_mesh(void*) { ++g_mesh.locks; }
inline void unlock_mesh(void*) { ++g_mesh.unlocks; }
inline void set_position(void*, uint32_t index, float x, float y, float z) {
  if (static_cast<int>(index) == g_mesh.fault_at_vertex) *reinterpret_cast<volatile int*>(g_unmapped) = 1;
  g_mesh.vertices.at(index).x = x;
  g_mesh.vertices.at(index).y = y;
  g_mesh.vertices.at(index).z = z;
}
inline void set_colour(void*, uint32_t index, uint32_t argb) { g_mesh.vertices.at(index).argb = argb; }
inline void set_texcoord(void*, uint32_t index, uint32_t set, float u, float v) {
  ASSERT_EQ(set, 0u);
  g_mesh.vertices.at(index).u = u;
  g_mesh.vertices.at(index).v = v;
}

inline constexpr uint32_t kEngineColour = 0xFF102030;

// The engine's text update as the stand-in for a borrowed object sees it.
struct UpdateRecord {
  std::string text;
  uint32_t alignment = 0;
};
inline UpdateRecord g_update;

// Every character's bitmap cell in the fixture font: the 'H' cell of the
// 64 x 32 texture, corners clockwise from the top left.
inline constexpr float kCellU[4] = {8 / 64.0f, 16 / 64.0f, 16 / 64.0f, 8 / 64.0f};
inline constexpr float kCellV[4] = {0.0f, 0.0f, 0.5f, 0.5f};

// The engine's own update: one quad per visible character at its bitmap
// cell (every cell 8 wide here, 16 high) in the engine's colour.
inline void build_bitmap_quads(const std::string& text) {
  float pen = 0;
  uint32_t vertex = 0;
  for (char c : text) {
    if (c != ' ') {
      const float xs[4] = {pen, pen + 8, pen + 8, pen};
      const float ys[4] = {0, 0, 16, 16};
      for (int corner = 0; corner < 4; ++corner)
        g_mesh.vertices.at(vertex + corner) = {xs[corner], ys[corner], 0, kCellU[corner], kCellV[corner],
                                               kEngineColour};
      vertex += 4;
    }
    pen += 8;
  }
  g_mesh.mesh[16] = 1;
  g_mesh.mesh[24] = 0;
}

// Reads the text the object holds (through its pointer) and builds its quads.
inline uint8_t VORLA_GAME_THISCALL engine_text_update(void* object) {
  const auto* text = static_cast<const uint8_t*>(object);
  uint32_t length = 0;
  std::memcpy(&length, text + 388, 4);
  const char* characters = static_cast<const char*>(fixes::game_pointer(fixes::read_game_word(text + 372)));
  g_update.text.assign(characters, length);
  std::memcpy(&g_update.alignment, text + 348, 4);
  build_bitmap_quads(g_update.text);
  return 1;
}
inline uint8_t VORLA_GAME_THISCALL failing_text_update(void*) { return 0; }
inline uint8_t VORLA_GAME_THISCALL faulting_text_update(void*) {
  *reinterpret_cast<volatile int*>(g_unmapped) = 1;
  return 1;
}

inline void set_engine_mesh_capacity(uint32_t vertices) {
  put_word(g_mesh.container, 4, vertices);
  g_mesh.vertices.assign(vertices, Vertex{});
}

// The engine's mesh of `capacity` vertices and its container, whose virtual
// setters are the stand-ins; `allocate` gives zeroed memory below 4 GiB.
template <typename Allocate>
void make_engine_mesh(Allocate&& allocate, uint32_t capacity) {
  g_mesh = {};
  g_mesh.mesh = allocate(32);
  g_mesh.container = allocate(8);
  uint8_t* table = allocate(4 * 20);
  put_word(table, 4 * 10, word_of(reinterpret_cast<const void*>(&set_position)));
  put_word(table, 4 * 13, word_of(reinterpret_cast<const void*>(&set_colour)));
  put_word(table, 4 * 19, word_of(reinterpret_cast<const void*>(&set_texcoord)));
  put_word(g_mesh.container, 0, word_of(table));
  put_word(g_mesh.mesh, 28, word_of(g_mesh.container));
  set_engine_mesh_capacity(capacity);
}

class EngineMeshTest : public GameFontsTest {
 public:
  void SetUp() override {
    GameFontsTest::SetUp();
    ASSERT_NE(test_device(), nullptr) << "Wine's Direct3D 8 cannot create a device";
    accept_modules(3, {reinterpret_cast<void*>(&get_triangle_mesh), reinterpret_cast<void*>(&lock_mesh),
                       reinterpret_cast<void*>(&unlock_mesh)});
    ASSERT_TRUE(install());
    texture_ = font_texture(true);
    objects_ = font_objects(kUnivers, texture_.get(), 64);
    make_engine_mesh([this](size_t size) { return arena_.allocate(size); }, 64);
    text_name_ = arena_.allocate(4200);
    g_update = {};
  }
  const std::string& last_update_text() const { return g_update.text; }
  uint32_t last_update_alignment() const { return g_update.alignment; }
  void set_capacity(uint32_t vertices) { set_engine_mesh_capacity(vertices); }
  void set_text(const std::string& text, uint32_t alignment = 0) {
    put_word(objects_.text, 348, alignment);
    put_word(objects_.text, 388, static_cast<uint32_t>(text.size()));
    put_word(objects_.text, 392, std::max<uint32_t>(static_cast<uint32_t>(text.size()), 16));
    std::memcpy(text_name_, text.data(), text.size());
    put_word(objects_.text, 372, word_of(text_name_));
    const float factors[3] = {255, 255, 255};
    std::memcpy(objects_.text + 416, factors, sizeof factors);
  }
  void engine_update(const std::string& text) { build_bitmap_quads(text); }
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

}  // namespace vorla::artwork::test

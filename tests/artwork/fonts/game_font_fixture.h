// The game font adapter's test world: a fixture game process with the
// engine and driver accepted or not, i686-shaped engine text and font
// objects below 4 GiB, and font textures of Wine's own Direct3D 8.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/artwork/fonts/game_fonts.h"
#include "runtime/artwork/fonts/game_fonts_testing.h"
#include "runtime/core/log_testing.h"
#include "runtime/fixes/game_word.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "tests/artwork/game_fields.h"
#include "tests/artwork/scratch_log.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::artwork::test {

using vorla::testing::Com;

inline constexpr const char* kMeshExports[] = {"?getTriangleMesh@P_VirtualObject@@QBEPAVP_TriangleMesh@@H@Z",
                                        "?lock@P_TriangleMeshBase@@QAEXXZ", "?unlock@P_TriangleMeshBase@@QAEXXZ"};
inline constexpr char kUnivers[] = "Font: \\data\\sharedtextures\\font_univers_medium.pcx w/alpha";
inline constexpr char kConsole[] = "Font: \\data\\sharedtextures\\font_console8pt.pcx w/alpha";


// Wine's Direct3D 8 device, made once for the program.
inline IDirect3DDevice8* test_device() {
  static vorla::testing::SystemDirect3D direct3d;
  static vorla::testing::TestWindow window(L"game fonts", 64, 64);
  static Com<IDirect3DDevice8> device;
  if (!device && direct3d.factory()) direct3d.create_device(window.get(), {64, 64}, device);
  return device.get();
}

// A 64 x 32 font texture whose 'H' cell (columns 8..15, rows 0..15) has
// white ink on rows 3..12, unless `ink` is false; on Wine's device unless
// another is given.
inline Com<IDirect3DTexture8> font_texture(bool ink, D3DFORMAT format = D3DFMT_A8R8G8B8, UINT width = 64,
                                           UINT height = 32, IDirect3DDevice8* device = test_device()) {
  IDirect3DTexture8* created = nullptr;
  EXPECT_EQ(device->CreateTexture(width, height, 1, 0, format, D3DPOOL_MANAGED, &created), D3D_OK);
  Com<IDirect3DTexture8> texture(created);
  EXPECT_TRUE(fixes::game_word_of(created).has_value()) << "the device placed the texture above 4 GiB";
  if (format != D3DFMT_A8R8G8B8 || !created) return texture;
  D3DLOCKED_RECT locked{};
  EXPECT_EQ(created->LockRect(0, &locked, nullptr, 0), D3D_OK);
  for (UINT y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch);
    for (UINT x = 0; x < width; ++x) row[x] = (ink && x >= 9 && x < 14 && y >= 3 && y < 13) ? 0xFFFFFFFF : 0;
  }
  created->UnlockRect(0);
  return texture;
}

// One engine text object with its font, texture holder and texture wrapper.
struct FontObjects {
  uint8_t* text;
  uint8_t* font;
  uint8_t* holder;
  uint8_t* wrapper;
  uint8_t* long_name;
};

// The font's name in its texture holder, inline below a capacity of 16,
// else through its heap pointer.
inline void set_font_name(FontObjects& o, const std::string& name, uint32_t capacity) {
  put_word(o.holder, 196, static_cast<uint32_t>(name.size()));
  put_word(o.holder, 200, capacity);
  if (capacity < 16) {
    std::memcpy(o.holder + 180, name.data(), name.size());
  } else {
    std::memcpy(o.long_name, name.data(), name.size());
    put_word(o.holder, 180, word_of(o.long_name));
  }
}

// A text in a font named `name` over `texture`, every cell the 'H' cell of
// font_texture; `allocate` gives zeroed memory below 4 GiB.
template <typename Allocate>
FontObjects make_font_objects(Allocate&& allocate, const std::string& name, IDirect3DTexture8* texture,
                              uint32_t capacity = 0) {
  FontObjects o{allocate(400), allocate(1108 + 256 * 32), allocate(204), allocate(52), allocate(300)};
  put_word(o.text, 396, word_of(o.font));
  put_word(o.font, 72, word_of(o.holder));
  put_word(o.font, 80, 16);
  for (uint32_t c = 0; c < 256; ++c) {
    put_word(o.font, 84 + 4 * c, 8);
    const float cell[8] = {8 / 64.0f, 0, 16 / 64.0f, 0, 16 / 64.0f, 0.5f, 8 / 64.0f, 0.5f};
    std::memcpy(o.font + 1108 + 32 * c, cell, sizeof cell);
  }
  put_word(o.holder, 4, word_of(o.wrapper));
  put_word(o.wrapper, 48, word_of(texture));
  set_font_name(o, name, capacity ? capacity : static_cast<uint32_t>(name.size()));
  return o;
}

class GameFontsTest : public ::testing::Test {
 public:
  void SetUp() override {
    reset_font_adapter_for_testing();
    launcher::reset_language_state_for_testing();
    ASSERT_TRUE(arena_.ok());
    ASSERT_TRUE(engine_.ok() && driver_.ok());
    engine_module_ = process_.add_module(L"e2mfc.dll", engine_.base(), engine_.size());
    driver_module_ = process_.add_module(L"e2_d3d8_driver_mfc.dll", driver_.base(), driver_.size());
    // Every ERROR line is written: none repeats within a second of the last.
    set_log_clock_for_testing(advancing_log_clock);
  }
  void TearDown() override {
    reset_font_adapter_for_testing();
    launcher::reset_language_state_for_testing();
    set_log_clock_for_testing(nullptr);
  }
  static uint64_t advancing_log_clock() {
    static uint64_t now = 0;
    return now += 10000;
  }
  // Both modules accepted, with `exports` of the three mesh exports (at
  // `addresses`, else at a return in the engine image).
  void accept_modules(size_t exports = 3, const std::array<void*, 3>& addresses = {}) {
    process_.accept_build(engine_module_, GameModuleKind::EngineCore, "core-1.01-original");
    process_.accept_build(driver_module_, GameModuleKind::Direct3DDriver, "driver-1.01-original");
    for (size_t i = 0; i < exports; ++i)
      process_.add_export(engine_module_, kMeshExports[i], addresses[i] ? addresses[i] : engine_.base() + 0x100);
  }
  // The adapter configured and bound to Wine's device.
  void install_on_device() {
    ASSERT_NE(test_device(), nullptr) << "Wine's Direct3D 8 cannot create a device";
    accept_modules();
    ASSERT_TRUE(install());
  }
  // What inspection reads from a Univers text over `texture`.
  GameFontSource univers_source(IDirect3DTexture8* texture) {
    FontObjects objects = font_objects(kUnivers, texture, 64);
    GameFontSource source;
    EXPECT_TRUE(inspect_game_font_source(objects.text, source));
    return source;
  }
  bool install(uint32_t width = 640, uint32_t height = 480) {
    return install_remastered_fonts(test_device(), width, height);
  }

  FontObjects font_objects(const std::string& name, IDirect3DTexture8* texture, uint32_t capacity = 0) {
    return make_font_objects([this](size_t size) { return arena_.allocate(size); }, name, texture, capacity);
  }
  void set_name(FontObjects& o, const std::string& name, uint32_t capacity) { set_font_name(o, name, capacity); }

  // i686-shaped game objects in one low arena.
  struct Arena {
    Arena() : memory(0x40000) {}
    bool ok() const { return memory.ok(); }
    uint8_t* allocate(size_t size) {
      uint8_t* at = memory.data() + used;
      used += (size + 15) & ~size_t{15};
      EXPECT_LE(used, memory.size());
      std::memset(at, 0, size);
      return at;
    }
    vorla::testing::LowMemory memory;
    size_t used = 0;
  };

  ScratchLog log_;
  vorla::testing::FixtureGameProcess process_;
  vorla::testing::LowImage engine_{std::vector<uint8_t>(0x1000, 0xC3)};
  vorla::testing::LowImage driver_{std::vector<uint8_t>(0x1000, 0xC3)};
  ModuleHandle engine_module_ = nullptr;
  ModuleHandle driver_module_ = nullptr;
  Arena arena_;
};

}  // namespace vorla::artwork::test

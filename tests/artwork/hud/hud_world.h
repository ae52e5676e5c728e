// A game process for the HUD aspect hooks: the engine (e2mfc.dll), the
// helpers (X_HelpersMFC.dll), the modes (X_ModesMFC.dll) and the driver as
// writable stand-in images below 4 GiB holding the class tables, the
// helpers' import thunk and slots, and x86-64 stand-ins for the engine's
// sprite function, text update and label function; and HUD scenes of i686-shaped nodes,
// groups and cameras.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/artwork/hud/hud_hooks.h"
#include "tests/artwork/game_fields.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"

namespace vorla::artwork::test {

// Module offsets the tests write to.
inline constexpr uint32_t kEngineSpriteClass = 0x42DAC;
inline constexpr uint32_t kEngineTextClass = 0x42AE4;
inline constexpr uint32_t kEngineSecondaryCamera = 0x435DC;
inline constexpr uint32_t kHelpersAdvancedSprite = 0x6404;
inline constexpr uint32_t kModesPrimaryCamera = 0x1ABEC;
inline constexpr uint32_t kSpriteSlot = 0x42DF8;
inline constexpr uint32_t kTextSlot = 0x42B30;
inline constexpr uint32_t kTextSlot20 = 0x42B34;
inline constexpr uint32_t kTextSlot21 = 0x42B38;
inline constexpr uint32_t kThunk = 0x4CCC;
inline constexpr uint32_t kImportSlot = 0x61A0;
inline constexpr std::array<uint32_t, 2> kThunkSlots{0x6450, 0x6510};

// Object fields.
inline constexpr uint32_t kX = 416, kY = 420, kWidth = 348, kHeight = 352, kSpriteFurther = 356;
inline constexpr uint32_t kTextX = 400, kTextY = 404, kSizeX = 408, kSizeY = 412, kTextFurther = 344;
inline constexpr uint32_t kAlignment = 348, kFont = 396, kKind = 376, kAlpha = 372, kFlags = 236;
inline constexpr uint32_t kTexcoords = 380;

// The scope overlay's texture coordinates as the game sets them.
inline constexpr std::array<float, 8> kOverlayTexcoords{0.15f, 0.15f, 0.85f, 0.15f, 0.85f, 0.85f, 0.15f, 0.85f};

enum class WorldModule { Engine, Helpers, Modes, Driver };

// What the engine stand-ins saw during their calls.
struct EngineSeen {
  int sprite_calls = 0;
  int text_calls = 0;
  std::array<float, 4> fields{};  // x, y, width/size x, height/size y during the last call
  std::array<float, 8> texcoords{};  // of the last sprite
  uint32_t alignment = 0;          // of the last text
  // The characters of the last text; no allocation, since the engine's
  // update may run where an exception cannot pass.
  char text[128] = {};
  int label_calls = 0;             // the engine's label function
  const void* label_object = nullptr;
  bool throw_next = false;         // the next call throws after recording
  uint8_t result = 1;
};
EngineSeen& engine_seen();

class HudWorld {
 public:
  HudWorld();
  bool ok() const { return ok_; }
  vorla::testing::FixtureGameProcess& process() { return process_; }
  uint8_t* base(WorldModule module) const;
  uint32_t word_at(WorldModule module, uint32_t offset) const;
  void put_word_at(WorldModule module, uint32_t offset, uint32_t value);
  uint32_t address_word(WorldModule module, uint32_t offset) const;
  // The engine, helpers and modes of the supported builds, and the driver
  // when asked.
  void accept_identities(bool driver = true);
  // Loaded (again, with nothing accepted of it) or not loaded at all.
  void load(WorldModule module);
  void unload(WorldModule module);

  // Scene building in a low arena.
  uint8_t* camera(bool primary = true, float far_plane = 10000.0f, float field_of_view = 1.308997f);
  uint8_t* group(uint8_t* camera);
  uint8_t* sprite(uint8_t* group, float x, float y, float width, float height, const std::string& name = "");
  // The asset record of a named sprite.
  static uint8_t* record_of(const uint8_t* sprite);
  uint8_t* text(uint8_t* group, float x, float y, float size_x, float size_y, uint32_t alignment = 0,
                uint32_t font = 0x1234);
  // A full-page sprite named `name` with the overlay's texture coordinates,
  // showing `texture` through its asset's holder.
  uint8_t* overlay(uint8_t* group, const void* texture, const std::string& name = "HUD: Overlay");
  uint8_t* allocate(size_t size);
  void clear_scene();

 private:
  uint8_t* node(uint8_t* group, uint32_t node_class);
  vorla::testing::FixtureGameProcess process_;
  vorla::testing::LowMemory engine_, helpers_, modes_, driver_, arena_;
  size_t used_ = 0;
  bool ok_ = false;
};


}  // namespace vorla::artwork::test

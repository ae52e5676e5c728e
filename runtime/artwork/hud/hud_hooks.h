#pragma once
// The HUD aspect hooks: the engine's per-object sprite and text functions
// are reached through three 4-byte slots of game data, which receive the two
// dispatch hooks below. For the duration of one engine call on one object
// the hooks rewrite the object's logical place and size (the safe canvas,
// the native geometry layers of menu and comic pages, centred subtitles,
// the companion health figures, console text) and put the game's values
// back afterwards, however the call ends, so that the game's own logic never
// sees them. Text meshes in the remastered fonts are rebuilt and rewritten
// around the text update.
//
// Installed once per process, on the game thread, from device creation and
// every successful Reset; every layout decision answers for that thread
// only.

#include <cstdint>

#include "runtime/artwork/hud/hud_canvas.h"
#include "runtime/core/game_abi.h"

namespace vorla::artwork {

// The engine's sprite function and text update: member functions of the
// object answering an 8-bit result.
using HudEngineDispatch = uint8_t(VORLA_GAME_THISCALL*)(void* object);

// The engine's classes (4-byte game addresses of their virtual tables) and
// the functions the hooks call.
struct HudEngineIdentities {
  uint32_t sprite_class = 0;
  uint32_t text_class = 0;
  uint32_t advanced_sprite_class = 0;
  uint32_t primary_camera_class = 0;
  uint32_t secondary_camera_class = 0;
  HudEngineDispatch sprite_function = nullptr;
  HudEngineDispatch text_update = nullptr;
  HudEngineDispatch label_function = nullptr;  // the text table's slot 21
};

// An object's logical fields as the game set them, kept across one call.
struct HudLayoutSave {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;   // size factors for a text
  float height = 0.0f;
  uint32_t alignment = 0;
  uint8_t alignment_saved = 0;
};

// At device creation and every successful Reset with the back buffer's size:
// installs the hooks the first time (unless refused before), installs the
// comic hooks, and follows a new output size with a new canvas. True while
// the hooks are installed.
bool install_hud_aspect(uint32_t backbuffer_width, uint32_t backbuffer_height);

// The hooks, standing in the engine's slots.
uint8_t VORLA_GAME_THISCALL hook_mode_sprite_dispatch(void* sprite);
uint8_t VORLA_GAME_THISCALL hook_mode_text_dispatch(void* text);

// The safe-canvas layout of one HUD sprite or text; false (the object
// untouched) when it does not apply. `save` holds the game's values.
bool layout_hud_sprite(void* object, bool text, HudLayoutSave& save);

// Does the object's owner group draw through a HUD camera (the secondary
// class, or the menu camera, when allowed)? False off the owner thread,
// before the canvas is ready, and when reading the objects faults.
bool hud_camera_kind(const void* object, bool secondary_allowed, bool menu_allowed);

inline constexpr uint32_t kHudAssetNameChars = 260;
// The sprite's asset record, its name copied with a terminating zero; null
// when it has none that fits or reading faults.
const void* hud_asset_name(const void* sprite, char (&name)[kHudAssetNameChars]);

// A subtitle line: the game's own line at its place, or a line of the same
// shape with a second one of the same font 17.75 units from it in its group.
bool is_subtitle_line(const void* text, float x, float y, float size_x, float size_y, uint32_t alignment);

// The health figure kinds (1 and 2, ORed) of the visible figures of the
// object's group; 0 when the group cannot be walked within its limit.
uint32_t hud_group_health_kinds(const void* object);

// What the icon, scope and weapon row work reads.
const HudEngineIdentities& hud_engine_identities();
const HudCanvas& current_hud_canvas();
bool hud_driver_verified();
bool on_hud_owner_thread();

// At every Present: the one-time summary of the corrections.
void end_hud_frame();
// At the final Release and at Reset.
void reset_hud_state();

}  // namespace vorla::artwork

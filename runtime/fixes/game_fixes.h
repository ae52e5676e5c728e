#pragma once
// The game module fixes as the device proxy sees them: installers it calls
// at device creation and after Reset, and the per-frame steps of Present.
// Every installer checks the game's modules itself, installs at most once
// per process and is safe to call every frame.
//
// The fixes not yet built are placeholders that install nothing (see
// game_fixes.cpp).

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

#include "runtime/core/game_abi.h"
#include "runtime/fixes/character_step.h"
#include "runtime/fixes/ragdoll_collisions.h"

namespace vorla::fixes {

void install_letterbox_removal();
void ensure_ai_recovery();
void install_game_keyboard();
void ensure_raw_mouse();

// Binds the menu and comic frame pacing to the device and its thread; false
// when refused (the refusal is logged).
bool install_menu_pacing(IDirect3DDevice8* device);
void end_menu_pacing_present();
void reset_menu_pacing();

// The game's mode render routine (a member function without arguments).
using ModeRenderRoutine = uint32_t(VORLA_GAME_THISCALL*)(void* mode);
// Renders a comic page in place of the game's routine, answering what it answers.
using ComicRenderCallback = uint32_t (*)(void* mode, ModeRenderRoutine game_render);

// The comic render boundary of the menu pacing, for the comic page hooks:
// true, with the game's mode render routine and its table slot, when the
// boundary is installed, the caller is its owner thread and the slot still
// holds the boundary.
bool current_menu_render_hook(ModeRenderRoutine& routine, void*& slot);
// Registers the comic page render callback under the same conditions; a
// second, different callback is refused.
bool set_comic_render_callback(ComicRenderCallback callback);

// Installs or updates the world aspect hooks for a back buffer of this size.
void install_world_aspect(uint32_t width, uint32_t height, uint32_t enable);

// The counters of the world aspect fix; the first is the number of level
// camera corrections that passed validation.
struct WorldAspectStatus {
  uint32_t validated_camera_corrections = 0;
};
WorldAspectStatus world_aspect_status();

// Per-frame driver of the shoot-dodge shoulder fix and its animation trace.
void update_animation_fix(HWND device_window);

// Per-frame status lines; each limits its own rate.
void log_ai_recovery_totals();
void log_letterbox_removal();
void update_world_aspect_status();

// True when the game's keyboard device object carries the function table
// that the keyboard input fix installs.
bool is_game_keyboard_hooked(const void* keyboard_device);

}  // namespace vorla::fixes

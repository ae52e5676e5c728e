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

#include "runtime/fixes/ai_recovery.h"
#include "runtime/fixes/animation_binding.h"
#include "runtime/fixes/character_step.h"
#include "runtime/fixes/ragdoll_collisions.h"

namespace vorla::fixes {

void install_letterbox_removal();
void install_game_keyboard();
void ensure_raw_mouse();

// Binds the menu and comic frame pacing to the device and its thread; false
// when refused (the refusal is logged).
bool install_menu_pacing(IDirect3DDevice8* device);
void end_menu_pacing_present();
void reset_menu_pacing();

// Installs or updates the world aspect hooks for a back buffer of this size.
void install_world_aspect(uint32_t width, uint32_t height, uint32_t enable);

// The counters of the world aspect fix; the first is the number of level
// camera corrections that passed validation.
struct WorldAspectStatus {
  uint32_t validated_camera_corrections = 0;
};
WorldAspectStatus world_aspect_status();

// Per-frame status lines; each limits its own rate.
void log_letterbox_removal();
void update_world_aspect_status();

// True when the game's keyboard device object carries the function table
// that the keyboard input fix installs.
bool is_game_keyboard_hooked(const void* keyboard_device);

}  // namespace vorla::fixes

#pragma once
// The shoot-dodge shoulders' binding into the game's character code: the
// configuration, the owner thread, the identity of the game's modules, the
// game functions bound by name, the two import-slot hooks on the
// character's aim and weapon updates in maxpayne2.exe, the palette seam,
// and the per-frame driver that the device proxy's Present calls.

#include <cstdint>

#include "runtime/core/game_abi.h"

struct HWND__;

namespace vorla::fixes {

// Every Present, before the inner device's: binds once (the first call),
// then advances the frame on the owner thread.
void update_animation_fix(HWND__* device_window);

// The game's character updates the hooks replace through their import slots.
using Update2DAimingFunction = void(VORLA_GAME_THISCALL*)(void* character, const float* aim);
using UpdateWeaponsFunction = void(VORLA_GAME_THISCALL*)(void* character, const void* time_update, const float* aim);

void VORLA_GAME_THISCALL on_update_2d_aiming(void* character, const float* aim);
void VORLA_GAME_THISCALL on_update_weapons(void* character, const void* time_update, const float* aim);

}  // namespace vorla::fixes

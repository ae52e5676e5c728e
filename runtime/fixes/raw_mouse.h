#pragma once
// The game's mouse fed from the Windows raw input of the game window: sensor
// counts gathered between two of the game's mouse updates and converted with
// the configured resolution and sensitivity (no smoothing, fractional
// motion), buttons queued in order and replayed through the input module's
// own routines, the wheel turned into whole notches. The cursor stays
// confined to the game window (or the menu canvas), and in menus and comic
// pages the game's cursor follows the desktop cursor. With axis locking the
// two sensitivity sliders carry one value. Chosen by [Input] RawMouse.

#include <cstdint>

#include "runtime/core/game_abi.h"

namespace vorla::fixes {

// At every Present: reads the settings once, verifies the game's modules
// and swaps the hooks in once, then attaches to the game's current mouse
// instance and window (on the window's thread).
void ensure_raw_mouse();

// The artwork compositor's fit at every Present: when fitted, the menu
// canvas is the largest area of `aspect` centred in the client area.
void set_desktop_cursor_fit(bool fitted, float aspect);

// Attached and focused, the window is in front, the game counts itself
// active, and the Steam overlay uses neither the keyboard nor the mouse.
bool mouse_input_accepted();

// The game's two-float vector, returned by its getters through a result
// pointer the caller passes (a member function returning a class).
struct MouseVector {
  float x;
  float y;
};
static_assert(sizeof(MouseVector) == 8);

// The input module's mouse members and the modes' updates the hooks stand
// in for or call.
using GameMouseUpdate = void(VORLA_GAME_THISCALL*)(void* mouse, float delta);
using GameMouseSlot = void(VORLA_GAME_THISCALL*)(void* mouse);
using GameMouseRelative = MouseVector*(VORLA_GAME_THISCALL*)(const void* mouse, MouseVector* result);
using GameMouseSetter = void(VORLA_GAME_THISCALL*)(void* mouse, float sensitivity);
using GameModeUpdate = void(VORLA_GAME_THISCALL*)(void* mode, float delta);
using GameTimeUpdate = const void*(VORLA_GAME_THISCALL*)(const void* mode);
using GameRelativeTime = float(VORLA_GAME_THISCALL*)(const void* time_update);

// Slots 1 to 3 of the replacement table of the mouse instance.
void VORLA_GAME_THISCALL mouse_release_hook(void* mouse);
void VORLA_GAME_THISCALL mouse_take_hook(void* mouse);
void VORLA_GAME_THISCALL raw_mouse_update(void* mouse, float delta);

// In the game's import slots and the comic mode's function table.
MouseVector* VORLA_GAME_THISCALL mouse_relative_hook(const void* mouse, MouseVector* result);
MouseVector* VORLA_GAME_THISCALL mouse_relative_noinvert_hook(const void* mouse, MouseVector* result);
void VORLA_GAME_THISCALL sensitivity_x_hook(void* mouse, float sensitivity);
void VORLA_GAME_THISCALL sensitivity_y_hook(void* mouse, float sensitivity);
void VORLA_GAME_THISCALL menu_update_hook(void* mode, float delta);
void VORLA_GAME_THISCALL comic_update_hook(void* mode, float delta);

}  // namespace vorla::fixes

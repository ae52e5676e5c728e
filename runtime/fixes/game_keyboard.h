#pragma once
// A second keyboard source for the game: key transitions taken from the game
// window's own keyboard messages, queued in order with their message times
// and replayed into the game's key records at its keyboard update, through
// the input module's own record routines (so the game's bindings and
// transition handling stay in use). Keys are released when the game loses
// focus or the Steam overlay takes the keyboard. Chosen by
// [Input] KeyboardBackend=WindowMessages; "Native" (the default) changes
// nothing.

#include <cstdint>

#include "runtime/core/game_abi.h"

namespace vorla::fixes {

// At every Present: binds to the input module once, then attaches to the
// game's current keyboard instance and window (on the window's thread).
void install_game_keyboard();

// Whether the instance is the attached one and carries our table.
bool is_game_keyboard_hooked(const void* instance, const void* table);

// A window is attached, it is the foreground window, the game counts itself
// active, and the Steam overlay does not use the keyboard.
bool keyboard_input_accepted();

// The game's keyboard update (a member taking the time delta), the input
// module's per-record update and its transition routine (pressed 1 or 0,
// the time in milliseconds).
using GameKeyboardUpdate = void(VORLA_GAME_THISCALL*)(void* keyboard, float delta);
using GameKeyRecordUpdate = void(VORLA_GAME_THISCALL*)(void* record, float delta);
using GameKeyTransition = void(VORLA_GAME_THISCALL*)(void* record, uint8_t pressed, uint32_t time);

// Slot 3 of the replacement table.
void VORLA_GAME_THISCALL game_keyboard_update(void* keyboard, float delta);

}  // namespace vorla::fixes

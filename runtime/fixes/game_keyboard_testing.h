#pragma once
// Test seams of the window-message keyboard. Compiled into test builds only.

#include <cstdint>

#include "runtime/fixes/game_keyboard.h"

namespace vorla::fixes {

// Unchosen, unbound and detached (a subclass in place is removed), totals at zero.
void forget_game_keyboard_for_testing();

// The game's routines the fix calls, in place of the i686 code the binding
// recorded, and the clocks (64-bit tick count, message time); a null entry
// uses the bound routine or the system's clock.
struct GameKeyboardSeams {
  GameKeyboardUpdate update;
  GameKeyRecordUpdate record_update;
  GameKeyTransition transition;
  uint64_t (*tick)();
  uint32_t (*message_time)();
};
void set_game_keyboard_seams_for_testing(const GameKeyboardSeams& seams);

}  // namespace vorla::fixes

#pragma once
// When the F8 key starts a render capture: the decisions alone, with the
// window and key facts read by the caller, so they hold without a desktop.

#include <cstdint>

namespace vorla {

// What the caller read of the desktop; windows are opaque identifiers.
struct CaptureForegroundFacts {
  uintptr_t foreground = 0;        // the foreground window, 0 when none
  uint32_t foreground_process = 0;
  uint32_t own_process = 0;
  uintptr_t game_window = 0;
  uintptr_t game_root = 0;         // the game window's root ancestor
};

// The game has the keyboard when this process owns the foreground window
// and it is the game window or that window's root.
bool capture_game_in_foreground(const CaptureForegroundFacts& facts);

// One present's look at F8: true on the first present that sees the key down
// in the foreground; `held` keeps a held key from starting another capture
// and is cleared by any present without both.
bool capture_key_press_starts(bool game_in_foreground, bool key_down, bool& held);

}  // namespace vorla

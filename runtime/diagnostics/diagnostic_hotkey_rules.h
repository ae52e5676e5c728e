#pragma once
// The pure part of the diagnostic hotkeys: what counts as a press.

#include <cstdint>

namespace vorla {

// A key's state as seen at the previous frame.
struct HotkeyHistory {
  bool armed = false;
  bool down = false;
};

// A press needs the keyboard to have been the game's at this frame and the
// one before, and the key to go down between them: a key already held when
// the game window came to the front is not a press. Updates `history`.
bool hotkey_pressed(HotkeyHistory& history, bool armed, bool down);

}  // namespace vorla

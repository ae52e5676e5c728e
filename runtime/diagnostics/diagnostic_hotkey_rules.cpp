/*
 * Turns a key's per-frame level into single presses by comparing each frame with the one before.
 */
#include "runtime/diagnostics/diagnostic_hotkey_rules.h"

namespace vorla {

bool hotkey_pressed(HotkeyHistory& history, bool armed, bool down) {
  const bool pressed = armed && history.armed && down && !history.down;
  history.armed = armed;
  history.down = down;
  return pressed;
}

}  // namespace vorla

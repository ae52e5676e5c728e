#include "runtime/diagnostics/diagnostic_hotkey_rules.h"

namespace vorla {

bool hotkey_pressed(HotkeyHistory& history, bool armed, bool down) {
  const bool pressed = armed && history.armed && down && !history.down;
  history.armed = armed;
  history.down = down;
  return pressed;
}

const char* audio_comparison_name(uint32_t mode) {
  switch (mode) {
    case 1:
      return "ON";
    case 2:
      return "DRY";
    case 3:
      return "WET";
    default:
      return "OFF";
  }
}

}  // namespace vorla

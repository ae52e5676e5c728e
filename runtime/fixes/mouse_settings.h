#pragma once
// The raw mouse input settings of the configuration file's [Input] section,
// as the input fix reads them and the launcher shows and saves them.

#include <cstdint>

namespace vorla {

struct MouseSettings {
  uint8_t enabled = 0;
  uint32_t dpi = 800;
  uint32_t sensitivity = 100;  // percent
  uint8_t lock_axes = 1;
};

// A DPI of 100 to 64000 and a sensitivity of 1 to 1000 percent.
bool mouse_settings_valid(const MouseSettings& settings);

// RawMouse, MouseDPI, MouseSensitivityPercent and LockMouseAxes; a DPI or
// sensitivity out of range gives 800 DPI and 100 percent (logged).
MouseSettings read_mouse_settings();

}  // namespace vorla

#pragma once
// The raw mouse's keys of the [Input] section: RawMouse, MouseDPI,
// MouseSensitivityPercent and LockMouseAxes.

#include "runtime/fixes/mouse_motion.h"

namespace vorla::fixes {

// Reads the four keys; an invalid DPI or percent logs one ERROR line and
// both fall back to 800 DPI and 100 percent.
void read_mouse_settings(MouseSettings& settings);

}  // namespace vorla::fixes

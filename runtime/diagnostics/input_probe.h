#pragma once
// The diagnostic hotkeys and the input probe, both driven by the device
// proxy's Present on the game's thread.

#include <windows.h>

namespace vorla {

// Polls the audio comparison and capture hotkeys while the device window
// has the keyboard.
void poll_diagnostic_hotkeys(HWND device_window);

// The input probe's per-frame step.
void run_input_probe();

}  // namespace vorla

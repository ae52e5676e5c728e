#pragma once
// The audio diagnostic hotkeys: F8 asks the audio emulation to save its
// recent audio, N cycles its comparison mode.

struct HWND__;

namespace vorla {

// The per-frame poll, on the game thread; keys count only while the device
// window is in front and the keyboard is the game's.
void diagnostic_hotkeys_step(HWND__* device_window);

}  // namespace vorla

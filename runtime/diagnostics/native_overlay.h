#pragma once
// The diagnostic overlay of the native back end: drawn into back buffer 0
// through the system device just before each Present of the game.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

namespace vorla {

struct NativeOverlay {
  uint32_t main_thread = GetCurrentThreadId();
  uint8_t enabled = 0;
  uint8_t disabled_until_reset = 0;
  uint64_t presents = 0;
};

// At device creation and after every successful Reset: drops the overlay's
// device resources and reads its settings again.
void read_diagnostics_mode(NativeOverlay& overlay);
// Before the real Present; draws nothing inside a scene or a state-block
// recording, or on another thread than the device's.
void draw_native_overlay(NativeOverlay& overlay, IDirect3DDevice8* device, bool scene_open,
                         bool recording_state_block);
// After the real Present, with its result.
void note_native_present(NativeOverlay& overlay, HRESULT result);
// Before Reset and at release: drops the device resources.
void reset_native_overlay(NativeOverlay& overlay);

}  // namespace vorla

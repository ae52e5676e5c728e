#pragma once
// The diagnostic overlay of the native back end: drawn into back buffer 0
// through the system device just before each Present of the game, with the
// device state saved and restored around it. Any failing device call turns
// it off until the next Reset; the game's Present is never affected.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/diagnostics/overlay_frame_sampler.h"
#include "runtime/diagnostics/overlay_memory_sampler.h"
#include "runtime/diagnostics/overlay_types.h"

namespace vorla {

struct NativeVertexBufferRelease {
  void operator()(IDirect3DVertexBuffer8* buffer) const { buffer->Release(); }
};

struct NativeOverlay {
  NativeOverlay() = default;
  // Gives back the sampler's thread handle and its hold on the log history.
  ~NativeOverlay();
  NativeOverlay(const NativeOverlay&) = delete;
  NativeOverlay& operator=(const NativeOverlay&) = delete;

  uint32_t main_thread = GetCurrentThreadId();  // the thread that created the device
  uint8_t enabled = 0;
  uint8_t disabled_until_reset = 0;
  uint64_t presents = 0;  // successful presents seen
  uint64_t last_build_ms = 0;
  uint32_t last_width = 0;
  uint32_t last_height = 0;
  FrameSampler sampler;
  MemorySampler memory;
  std::vector<OverlayVertex> vertices;
  std::unique_ptr<IDirect3DVertexBuffer8, NativeVertexBufferRelease> vertex_buffer;
  uint32_t vertex_buffer_bytes = 0;
  uint8_t dirty = 0;  // the vertices changed since the last upload
  // The system tick count in ms; tests hold time still with their own.
  uint64_t (*clock_ms)() = [] { return static_cast<uint64_t>(GetTickCount64()); };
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
// Before Reset and at release: drops the device resources and ends a
// failure state; the setting and the sampler's binding stay.
void reset_native_overlay(NativeOverlay& overlay);
// Off until the next Reset after a failing device call.
void disable_native_overlay(NativeOverlay& overlay, const char* operation, HRESULT result);

}  // namespace vorla

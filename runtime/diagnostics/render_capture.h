#pragma once
// The render capture: records frames of the game's Direct3D 8 calls as the
// device proxy sees them. One per device proxy; every operation is ignored
// on threads other than the one that made it.

#include <windows.h>

#include <d3d8.h>

#include <array>
#include <cstdint>
#include <memory>

namespace vorla {

// The calls a capture records, in the order of their kind numbers.
enum class RenderCallKind : uint32_t {
  BeginScene = 0,
  EndScene = 1,
  Clear = 2,
  DrawPrimitive = 3,
  DrawIndexedPrimitive = 4,
  DrawPrimitiveUP = 5,
  DrawIndexedPrimitiveUP = 6,
  DrawRectPatch = 7,
  DrawTriPatch = 8,
  Present = 9,
};

// The four call values a record keeps of its call.
using RenderCallValues = std::array<uint32_t, 4>;

// One recorded call with the device state that explains it.
struct RenderCaptureEvent {
  uint32_t kind;
  uint32_t frame;
  uintptr_t caller;
  uintptr_t stack[8];
  uint32_t stack_count;
  uint32_t arguments[4];
  HRESULT result;
  uint32_t valid;
  uint32_t viewport_x, viewport_y, viewport_width, viewport_height;
  float viewport_min_z, viewport_max_z;
  float projection[16];
  uint32_t vertex_shader, pixel_shader;
  uint32_t render_states[12];
  uint32_t vertex_shader_capture, pixel_shader_capture;
  uintptr_t render_target;
  uintptr_t texture;
  D3DSURFACE_DESC render_target_description;
  D3DSURFACE_DESC texture_description;
  uint32_t texture_type;
};

class RenderCaptureRecorder;
// Out of line so that holders of a RenderCapture need not see the recorder.
struct RenderCaptureRecorderDeleter {
  void operator()(RenderCaptureRecorder* recorder) const noexcept;
};

class RenderCapture {
 public:
  RenderCapture(IDirect3DDevice8* device, HWND game_window);
  ~RenderCapture();
  RenderCapture(const RenderCapture&) = delete;
  RenderCapture& operator=(const RenderCapture&) = delete;

  // Before a recorded call; true when `event` is being recorded, and then
  // end_render_capture_event must follow with the call's result.
  bool begin_render_capture_event(RenderCaptureEvent& event, RenderCallKind kind,
                                  const void* caller, const RenderCallValues& values);
  void end_render_capture_event(RenderCaptureEvent& event, HRESULT result);
  // After Present: frame counting and the F8 trigger.
  void render_capture_on_present(HRESULT result);
  // Starts a capture unless one runs; true when one started.
  bool request_render_capture();
  void render_capture_on_reset();
  void render_capture_on_release();
  // After a shader was deleted, so that a reused handle is captured again.
  void forget_captured_shader(DWORD handle, bool pixel);

  // The machinery, for tests that look at what a capture holds; null when
  // the settings did not allow captures for this device.
  RenderCaptureRecorder* recorder() const { return recorder_.get(); }

 private:
  bool recording_here() const;

  IDirect3DDevice8* device_;
  HWND game_window_;
  DWORD owner_thread_;
  std::unique_ptr<RenderCaptureRecorder, RenderCaptureRecorderDeleter> recorder_;
};

}  // namespace vorla

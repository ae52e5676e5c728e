// The render capture the device proxy drives: every entry point first makes
// sure it runs on the thread that made the device, then hands over to the
// recorder, which exists only when the settings allow captures.

#include "runtime/diagnostics/render_capture.h"

#include "runtime/core/settings.h"
#include "runtime/diagnostics/render_capture_format.h"
#include "runtime/diagnostics/render_capture_recorder.h"

namespace vorla {

RenderCapture::RenderCapture(IDirect3DDevice8* device, HWND game_window)
    : device_(device), game_window_(game_window), owner_thread_(GetCurrentThreadId()) {
  const uint32_t device_number = next_render_capture_device_number();
  if (device_ == nullptr || !render_capture_allowed_by_settings()) return;
  RenderCaptureOptions options;
  options.enabled = true;
  options.shader_capture = capture_shaders_enabled();
  recorder_.reset(
      std::make_unique<RenderCaptureRecorder>(device_, owner_thread_, device_number, options)
          .release());
  if (trace_on_create_enabled()) recorder_->start();
}

RenderCapture::~RenderCapture() = default;

bool RenderCapture::recording_here() const {
  return recorder_ != nullptr && GetCurrentThreadId() == owner_thread_;
}

bool RenderCapture::begin_render_capture_event(RenderCaptureEvent& event, RenderCallKind kind,
                                               const void* caller,
                                               const RenderCallValues& values) {
  if (!recording_here() || !recorder_->admit_event()) return false;
  // Taken here, only for recorded calls: walking the stack is costly. This
  // frame and the device proxy's own are not the game's.
  void* stack[kCaptureStackDepth] = {};
  const WORD depth = RtlCaptureStackBackTrace(2, kCaptureStackDepth, stack, nullptr);
  recorder_->record_event(event, kind, caller, values, stack, depth);
  return true;
}

void RenderCapture::end_render_capture_event(RenderCaptureEvent& event, HRESULT result) {
  if (recording_here()) recorder_->end_event(event, result);
}

void RenderCapture::render_capture_on_present(HRESULT result) {
  if (!recording_here() || !recorder_->enabled()) return;
  recorder_->on_present(result);
  recorder_->on_trigger(render_capture_game_in_foreground(game_window_),
                        render_capture_key_down());
}

bool RenderCapture::request_render_capture() { return recording_here() && recorder_->start(); }

void RenderCapture::render_capture_on_reset() {
  if (recording_here()) recorder_->on_reset();
}

void RenderCapture::render_capture_on_release() {
  if (recording_here()) recorder_->on_release();
}

void RenderCapture::forget_captured_shader(DWORD handle, bool pixel) {
  if (recording_here()) recorder_->forget_shader(handle, pixel);
}

}  // namespace vorla

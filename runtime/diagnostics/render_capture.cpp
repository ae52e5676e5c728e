// This build records no render capture: a capture never starts, so no call
// is recorded and no file is written; the game's calls pass untouched.

#include "runtime/diagnostics/render_capture.h"

namespace vorla {

RenderCapture::RenderCapture(IDirect3DDevice8* device, HWND game_window)
    : device_(device), game_window_(game_window), owner_thread_(GetCurrentThreadId()) {}
RenderCapture::~RenderCapture() = default;

bool RenderCapture::begin_render_capture_event(RenderCaptureEvent&, RenderCallKind, const void*,
                                               const RenderCallValues&) {
  return false;
}
void RenderCapture::end_render_capture_event(RenderCaptureEvent&, HRESULT) {}
void RenderCapture::render_capture_on_present(HRESULT) {}
bool RenderCapture::request_render_capture() { return false; }
void RenderCapture::render_capture_on_reset() {}
void RenderCapture::render_capture_on_release() {}
void RenderCapture::forget_captured_shader(DWORD, bool) {}

}  // namespace vorla

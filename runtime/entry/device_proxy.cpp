// The device the game holds: forwards every call and is the one place where
// the runtime's per-device and per-frame work hooks in. Creation and Reset
// install the game fixes and the remastered interface for the device; every
// draw runs inside the HUD, font and artwork draw states; scene, clear, draw
// and present calls feed the render capture; Present drives the per-frame
// fixes before the inner Present. Every call is timed, and the frame rate
// and the time spent inside the device are logged.

#include "runtime/entry/device_proxy.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "runtime/artwork/device/artwork_compositor.h"
#include "runtime/artwork/device/hud_draw_states.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/diagnostics/input_probe.h"
#include "runtime/diagnostics/render_capture.h"
#include "runtime/diagnostics/script_trace.h"
#include "runtime/entry/call_timer.h"
#include "runtime/interfaces/interface_ids.h"
#include "runtime/core/rate_meter.h"
#include "runtime/fixes/game_fixes.h"
#include "runtime/interfaces/device_front.h"
#include "runtime/interfaces/forwarding.h"

namespace vorla {
namespace {

// Incremented before use, so the first device proxy of the process is session 1; the timing log
// prints the number to tell devices apart.
std::atomic<uint64_t> g_session_serial{0};

// What the artwork compositor learns of a draw besides its result.
struct DrawShape {
  uint32_t primitive_type = 0;
  uint32_t primitive_count = 0;
  // Stays 0 for draws without indices and for patches, as does the minimum index.
  uint32_t vertex_count = 0;
  uint32_t minimum_vertex_index = 0;
  // Filled in only by DrawIndexedPrimitiveUP. The memory belongs to the game, so the pointer may
  // be used only until that draw call returns.
  const void* vertex_data = nullptr;
  uint32_t vertex_stride = 0;
};

// Back buffer 0's size; false when it cannot be read.
bool read_back_buffer_size(IDirect3DDevice8* device, uint32_t& width, uint32_t& height) {
  IDirect3DSurface8* surface = nullptr;
  if (FAILED(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &surface)) || surface == nullptr) {
    return false;
  }
  D3DSURFACE_DESC description{};
  const HRESULT hr = surface->GetDesc(&description);
  // Released before the result is tested, so that no path keeps the reference: Direct3D 8 fails a
  // Reset while a back buffer is still referenced.
  surface->Release();
  if (FAILED(hr)) return false;
  width = description.Width;
  height = description.Height;
  return true;
}

// Holds one reference to the inner device, the forwarding base's inner
// device. Every forwarded call is timed.
class DeviceProxy final : public ForwardingDevice8<DeviceProxy> {
 public:
  DeviceProxy(IDirect3DDevice8* inner, IDirect3D8* owner, HWND window)
      : ForwardingDevice8(inner),
        owner_(owner),
        window_(window),
        capture_(inner, window),
        compositor_(inner, artwork_aspect_enabled()),
        session_(++g_session_serial) {
    // Balanced by the Release in the destructor. The inner device gets no AddRef here, because the
    // proxy takes over the reference the caller already had.
    owner_->AddRef();
    front_linked_ = link_device_front(inner, platform_interface(this));
  }
  DeviceProxy(const DeviceProxy&) = delete;
  DeviceProxy& operator=(const DeviceProxy&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The output was cleared above, so a refused interface leaves null behind. An accepted one
    // yields this proxy with one more reference, not the inner device.
    if (!native::is_own_interface(iid, native::kIidDirect3DDevice8)) return E_NOINTERFACE;
    AddRef();
    *out = platform_interface(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object, and references_ with it, is gone after the
    // delete.
    const ULONG left = --references_;
    if (left == 0) {
      // Runs ahead of the destructor, which gives up the inner device that this teardown still
      // needs.
      release_device_bound_state();
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8** out) override {
    CallTimer timer(counters_);
    // A null pointer goes to the inner device, whose result the game then gets. Otherwise the game
    // receives the factory it originally asked, with a reference of its own, and not the back
    // end's factory.
    if (out == nullptr) return inner_->GetDirect3D(out);
    owner_->AddRef();
    *out = owner_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* parameters) override {
    CallTimer timer(counters_);
    // Everything from here to the inner Reset has to come first: Direct3D 8 fails a Reset while
    // resources in the default pool are alive. The fixes come back only after success; when the
    // Reset fails, the HUD and font installers wait for a later one that succeeds.
    fixes::reset_menu_pacing();
    capture_.render_capture_on_reset();
    artwork::reset_font_atlases();
    artwork::reset_hud_state();
    artwork::reset_hud_icons();
    compositor_.reset_device_resources();
    const HRESULT hr = inner_->Reset(parameters);
    if (SUCCEEDED(hr)) install_device_fixes();
    log_message(FAILED(hr) ? LogLevel::Error : LogLevel::Info, "Device Reset result=0x%08lx",
                static_cast<unsigned long>(hr));
    return hr;
  }
  // The per-frame hub.
  HRESULT STDMETHODCALLTYPE Present(const RECT* source, const RECT* destination,
                                    HWND override_window, const RGNDATA* dirty) override {
    // Taken in the method itself, because inside captured() or the lambda the return address could
    // lie in this runtime instead of at the game's call.
    const void* caller = __builtin_return_address(0);
    // Covers the per-frame fixes below as well as the inner Present, so the logged device time
    // includes both.
    CallTimer timer(counters_);
    poll_diagnostic_hotkeys(window_);
    fixes::install_game_keyboard();
    fixes::ensure_raw_mouse();
    start_script_trace();
    script_trace_tick();
    fixes::ensure_ai_recovery();
    fixes::log_ai_recovery_totals();
    fixes::ensure_character_step_lookahead();
    fixes::log_character_step_counters();
    fixes::update_animation_fix(window_);
    run_input_probe();
    // True only when all four arguments are null, which means the whole back buffer goes to the
    // device's own window. A single source rectangle is enough to make it false.
    const bool full_frame = source == nullptr && destination == nullptr &&
                            override_window == nullptr && dirty == nullptr;
    // Goes before the cursor fit, which reads the compositor's correction state and aspect as they
    // stand after this call.
    compositor_.on_present(full_frame);
    fixes::set_desktop_cursor_fit(compositor_.correction_active(), compositor_.presentation_aspect());
    fixes::update_world_ratio_status();
    artwork::end_hud_frame();
    fixes::log_letterbox_removal();
    fixes::ensure_ragdoll_collisions();
    fixes::log_ragdoll_collision_stats();
    // The fixes above run before the inner Present and outside the recorded event; menu pacing and
    // the capture's own frame step follow once the result is known.
    const HRESULT hr = captured(RenderCallKind::Present, caller, {}, [&] {
      return inner_->Present(source, destination, override_window, dirty);
    });
    fixes::end_menu_pacing_present();
    capture_.render_capture_on_present(hr);
    start_automatic_capture();
    // Stopped by hand so that this Present is already in the counters when count_frame() logs
    // them; the destructor's second stop then does nothing.
    timer.stop();
    // A failed Present is no frame.
    if (SUCCEEDED(hr)) count_frame(performance_ticks(), performance_frequency());
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BeginScene() override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    compositor_.on_begin_scene();
    const HRESULT hr =
        captured(RenderCallKind::BeginScene, caller, {}, [&] { return inner_->BeginScene(); });
    // The mark is set only after the inner call succeeded and only on the compositor's own thread.
    // A scene begun on another thread leaves it unchanged, and EndScene follows the same rule.
    if (SUCCEEDED(hr) && on_compositor_thread()) compositor_.mark_scene_begun();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE EndScene() override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    const HRESULT hr =
        captured(RenderCallKind::EndScene, caller, {}, [&] { return inner_->EndScene(); });
    if (SUCCEEDED(hr) && on_compositor_thread()) compositor_.mark_scene_ended();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color,
                                  float z, DWORD stencil) override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    // The capture event receives four integers, so the rectangles and the depth value go only to
    // the inner device.
    return captured(RenderCallKind::Clear, caller, {count, flags, color, stencil},
                    [&] { return inner_->Clear(count, rects, flags, color, z, stencil); });
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    const uint32_t primitive = type;
    // The two lists serve different readers: the first goes to the capture, the second to the
    // compositor. Here the compositor learns only type and count; its other fields stay zero.
    return draw_frame(RenderCallKind::DrawPrimitive, caller, {primitive, start, count, 0},
                      DrawShape{primitive, count},
                      [&] { return inner_->DrawPrimitive(type, start, count); });
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE type, UINT min_index,
                                                 UINT vertices, UINT start, UINT count) override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    const uint32_t primitive = type;
    // The same arguments are ordered differently for each reader. With min_index 0, 24 vertices,
    // start 6 and count 12, the capture gets {type, 6, 12, 24} and the compositor {type, 12, 24,
    // 0}.
    return draw_frame(
        RenderCallKind::DrawIndexedPrimitive, caller, {primitive, start, count, vertices},
        DrawShape{primitive, count, vertices, min_index},
        [&] { return inner_->DrawIndexedPrimitive(type, min_index, vertices, start, count); });
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data,
                                            UINT stride) override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    const uint32_t primitive = type;
    // The third value is the stride here, where DrawPrimitive records the count, so a captured
    // event must be read by its kind.
    return draw_frame(RenderCallKind::DrawPrimitiveUP, caller, {primitive, count, stride, 0},
                      DrawShape{primitive, count},
                      [&] { return inner_->DrawPrimitiveUP(type, count, data, stride); });
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT min_index,
                                                   UINT vertices, UINT count, const void* indices,
                                                   D3DFORMAT format, const void* data,
                                                   UINT stride) override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    const uint32_t primitive = type;
    // Passes the game's vertex pointer and stride on to the compositor, which receives them in
    // after_draw(), before this call returns and the memory may change.
    return draw_frame(RenderCallKind::DrawIndexedPrimitiveUP, caller,
                      {primitive, count, stride, vertices},
                      DrawShape{primitive, count, vertices, min_index, data, stride}, [&] {
                        return inner_->DrawIndexedPrimitiveUP(type, min_index, vertices, count,
                                                              indices, format, data, stride);
                      });
  }
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD* declaration, const DWORD* code,
                                               DWORD* shader, DWORD usage) override {
    CallTimer timer(counters_);
    const HRESULT hr = inner_->CreateVertexShader(declaration, code, shader, usage);
    // A new shader may get a handle value that a deleted one had, so whatever the capture knows
    // under it is dropped. The flag is false for vertex shaders and true for pixel shaders.
    // Without an output pointer there is no handle to look up.
    if (SUCCEEDED(hr) && shader != nullptr) capture_.forget_captured_shader(*shader, false);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE DeleteVertexShader(DWORD handle) override {
    CallTimer timer(counters_);
    const HRESULT hr = inner_->DeleteVertexShader(handle);
    // Only a deletion that succeeded counts; after a failure the capture keeps what it knows of
    // the handle.
    if (SUCCEEDED(hr)) capture_.forget_captured_shader(handle, false);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD* code, DWORD* shader) override {
    CallTimer timer(counters_);
    const HRESULT hr = inner_->CreatePixelShader(code, shader);
    if (SUCCEEDED(hr) && shader != nullptr) capture_.forget_captured_shader(*shader, true);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE DeletePixelShader(DWORD handle) override {
    CallTimer timer(counters_);
    const HRESULT hr = inner_->DeletePixelShader(handle);
    if (SUCCEEDED(hr)) capture_.forget_captured_shader(handle, true);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE DrawRectPatch(UINT handle, const float* segments,
                                          const D3DRECTPATCH_INFO* info) override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    // A patch has no primitive type or count, so the compositor sees an all-zero shape while the
    // capture records the handle. DrawTriPatch does the same.
    return draw_frame(RenderCallKind::DrawRectPatch, caller, {handle, 0, 0, 0}, DrawShape{},
                      [&] { return inner_->DrawRectPatch(handle, segments, info); });
  }
  HRESULT STDMETHODCALLTYPE DrawTriPatch(UINT handle, const float* segments,
                                         const D3DTRIPATCH_INFO* info) override {
    const void* caller = __builtin_return_address(0);
    CallTimer timer(counters_);
    return draw_frame(RenderCallKind::DrawTriPatch, caller, {handle, 0, 0, 0}, DrawShape{},
                      [&] { return inner_->DrawTriPatch(handle, segments, info); });
  }

  // At creation and after every successful Reset. The size-dependent
  // installers need back buffer 0; without it they do not run.
  void install_device_fixes() {
    fixes::install_menu_pacing(inner_);
    fixes::install_letterbox_removal();
    // This and the next two calls are made again at every Present, so they have to tolerate being
    // repeated on a running device.
    fixes::ensure_ragdoll_collisions();
    fixes::ensure_ai_recovery();
    fixes::ensure_character_step_lookahead();
    uint32_t width = 0;
    uint32_t height = 0;
    // The calls above need no size and have already run when the back buffer cannot be read.
    if (!read_back_buffer_size(inner_, width, height)) return;
    artwork::install_hud_aspect(width, height);
    artwork::install_remastered_fonts(inner_, width, height);
    artwork::configure_remastered_hud(inner_);
    if (world_aspect_enabled()) fixes::install_world_ratio(width, height, 1);
  }

 private:
  // Lets the forwarding base reach the private forward() below.
  friend ForwardingDevice8;

  // The slot is ignored, since calls are timed alike. decltype(auto) passes the inner call's exact
  // return type through, void included, and the timer stops after the call has finished.
  template <typename Call>
  decltype(auto) forward(Device8Slot, Call&& call) {
    CallTimer timer(counters_);
    return call();
  }

  // Private, so the object ends through Release(). A linked inner device holds a pointer to this
  // proxy, so the link has to be dropped before the inner reference: the device could outlive the
  // proxy if someone else still holds it.
  ~DeviceProxy() {
    capture_.render_capture_on_release();
    // Only a device that took the link is asked to drop it: a device of the
    // system's Direct3D 8 sees nothing between the capture's release and its own.
    if (front_linked_) link_device_front(inner_, nullptr);
    inner_->Release();
    // May be the last reference, if the game let go of the factory first; the factory proxy is
    // then deleted here.
    owner_->Release();
    compositor_.release();
  }

  // The device-bound state of the fixes and the remastered interface, torn
  // down while the inner device still exists.
  void release_device_bound_state() {
    // The same resets as in Reset(), without the capture's, which the destructor informs
    // separately.
    fixes::reset_menu_pacing();
    artwork::reset_font_atlases();
    artwork::reset_hud_state();
    artwork::reset_hud_icons();
    compositor_.reset_device_resources();
  }

  bool on_compositor_thread() const { return GetCurrentThreadId() == compositor_.owner_thread(); }

  // The inner call, recorded by the render capture when one runs.
  template <typename Call>
  HRESULT captured(RenderCallKind kind, const void* caller, const RenderCallValues& values,
                   Call call) {
    RenderCaptureEvent event;
    // The event lives on this stack frame and is ended only if its begin was accepted. The inner
    // call is made exactly once either way, and its result is returned unchanged.
    const bool recording = capture_.begin_render_capture_event(event, kind, caller, values);
    const HRESULT hr = call();
    if (recording) capture_.end_render_capture_event(event, hr);
    return hr;
  }

  // One draw inside the remastered interface's draw states; their ends, in
  // reverse order, restore the device state they changed.
  template <typename Draw>
  HRESULT draw_frame(RenderCallKind kind, const void* caller, const RenderCallValues& values,
                     const DrawShape& shape, Draw draw) {
    // The order of these three objects matters: they are destroyed as scope, fonts, icons, so each
    // one restores the state it found on top of the earlier ones.
    artwork::HudIconDrawBinding icons(inner_);
    artwork::FontAtlasDrawState fonts(inner_);
    artwork::HudScopeDrawState scope(inner_);
    compositor_.before_draw(shape.primitive_type, shape.primitive_count, shape.vertex_count);
    // Only the game's own draw lies inside the captured event. The soft shadow and the
    // compositor's follow-up come after it and get its result, failures included; the game also
    // receives that result, not the outcome of the extra work.
    const HRESULT hr = captured(kind, caller, values, draw);
    scope.draw_soft_shadow(hr);
    compositor_.after_draw(hr, shape.primitive_type, shape.primitive_count, shape.vertex_count,
                           shape.minimum_vertex_index, shape.vertex_data, shape.vertex_stride);
    return hr;
  }

  // Once per device: the first level-camera correction starts a capture
  // when captures at device creation are asked for.
  void start_automatic_capture() {
    // Called at every Present, so the cheap flag is tested before the setting and the status
    // snapshot.
    if (automatic_capture_taken_ || !trace_on_create_enabled()) return;
    fixes::WorldRatioStatus status;
    fixes::snapshot_world_ratio_status(status);
    if (status.matched == 0) return;
    // A refused request leaves the flag clear, and the next Present tries again.
    if (!capture_.request_render_capture()) return;
    automatic_capture_taken_ = true;
    log_message(LogLevel::Info, "Automatic render capture after first level-camera correction");
  }

  void count_frame(int64_t now, int64_t frequency) {
    // Each successful Present is counted, but a line is logged only when the rate meter reports a
    // new rate.
    ++presents_;
    if (!update_rate_meter(frames_, now, frequency, 1)) return;
    // The rate and frame time come from the meter, while the call count and milliseconds are
    // totals since the proxy was created. A line with 5000 calls and 250.000 ms means 0.05 ms per
    // call on average over the device's life.
    log_message(LogLevel::Info,
                "VORLA device timing: session=%llu presents=%llu fps=%.2f frame_ms=%.3f "
                "device_api_calls=%llu device_api_ms=%.3f",
                static_cast<unsigned long long>(session_),
                static_cast<unsigned long long>(presents_), frames_.rate, frames_.period_ms,
                static_cast<unsigned long long>(counters_.calls), call_timer_total_ms(counters_));
  }

  IDirect3D8* owner_;
  HWND window_;
  // Starts at 1 for the reference that create_device_proxy() returns to its caller.
  std::atomic<ULONG> references_{1};
  RenderCapture capture_;
  artwork::ArtworkCompositor compositor_;
  // Survives a Reset, so a device takes at most one automatic capture.
  bool automatic_capture_taken_ = false;
  CallTimerCounters counters_;
  RateMeter frames_;
  uint64_t presents_ = 0;
  uint64_t session_;
  bool front_linked_ = false;  // the inner device answers its QueryInterface with this proxy
};

}  // namespace

IDirect3DDevice8* create_device_proxy(IDirect3DDevice8* inner, IDirect3D8* owner, HWND window) {
  // The proxy's members (render capture, compositor) allocate too; no
  // allocation failure may leave CreateDevice, whose device stays usable.
  DeviceProxy* proxy = nullptr;
  try {
    // If a member's constructor throws, ~DeviceProxy does not run and the inner device is not
    // released there, so the caller's reference is still good and the bare device can be returned.
    proxy = new DeviceProxy(inner, owner, window);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Device wrapper allocation failed; preserving native device");
    return inner;
  }
  proxy->install_device_fixes();
  return platform_interface(proxy);
}

}  // namespace vorla

// The native device: forwards every slot to the system device, runs
// creation, Reset and Present inside the device window's DPI context,
// refuses a Reset that overlaps another, and tracks scene and state-block
// recording so that work recorded into a state block is never mistaken for
// a frame's draws.

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/core/qpc.h"
#include "runtime/diagnostics/native_overlay.h"
#include "runtime/interfaces/interface_ids.h"
#include "runtime/entry/native/factory.h"
#include "runtime/entry/native/window_dpi_scope.h"
#include "runtime/entry/native/wrapper_identity.h"
#include "runtime/interfaces/forwarding.h"

namespace vorla::native {

// Declared ahead because the identity type names Device while Device itself derives from a base
// built on that identity.
class Device;
using DeviceIdentity = WrapperIdentity<Device, Device8, kIidDirect3DDevice8>;

// Holds one reference to the system device, the forwarding base's inner
// device.
class Device final : public ForwardingDevice8<Device, DeviceIdentity> {
 public:
  // The caller's reference to the system device passes to this object and is released in the
  // destructor, whereas the factory gets a reference of its own. The size is read last because
  // that step also reports the window to the observer, which must already be in place.
  Device(IDirect3DDevice8* system, IDirect3D8* factory, HWND window,
         std::unique_ptr<DeviceObserver> observer, const D3DCAPS8* caps)
      : ForwardingDevice8(system), factory_(factory), window_(window),
        observer_(std::move(observer)) {
    factory_->AddRef();
    if (caps != nullptr) {
      caps_ = *caps;
      caps_supplied_ = true;
    }
    refresh_output_size();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  HWND window() const { return window_; }

  // The parameters now in force, as the caller gave them, with the device
  // window the device actually uses.
  void report_device_parameters(const D3DPRESENT_PARAMETERS& caller_parameters) {
    // Set even without an observer; the destructor uses it to send device_released only if
    // parameters were reported before.
    parameters_reported_ = true;
    if (observer_ == nullptr) return;
    D3DPRESENT_PARAMETERS applied = caller_parameters;
    // The caller may have left the window null, so the observer is given the resolved one.
    applied.hDeviceWindow = window_;
    observer_->reset_done(this, applied);
  }

  // --- slots with behaviour of their own ---
  HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D8** out) override {
    if (out == nullptr) return E_POINTER;
    // Hands out the factory given at creation, not the system's own, so the game keeps talking to
    // the wrapper. The added reference belongs to the caller.
    factory_->AddRef();
    *out = factory_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS8* caps) override {
    // Caps supplied at creation replace the system's answer for the device's whole life.
    if (!caps_supplied_) return inner_->GetDeviceCaps(caps);
    if (caps == nullptr) return E_POINTER;
    *caps = caps_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* parameters) override {
    // The exchange tests and claims the flag in one step, so of two overlapping calls only one
    // gets through. The refused call leaves the flag alone since the other still owns it; every
    // return below this point has to clear it.
    if (transition_.exchange(true)) {
      log_message(LogLevel::Error,
                  "Native D3D8 Reset rejected: overlapping window/device transition");
      return E_INVALIDARG;
    }
    // Direct3D 8 refuses a Reset while default-pool resources are alive, so the overlay is reset,
    // and the observer detached, before the system call.
    reset_native_overlay(overlay_);
    if (parameters == nullptr) {
      HRESULT hr;
      {
        // The inner block ends the DPI scope before the transition flag is cleared.
        WindowDpiScope scope(window_);
        hr = inner_->Reset(nullptr);
      }
      transition_.store(false);
      return hr;
    }
    // The observer and the system work on a copy, so their edits stay hidden from the caller
    // except for the back buffer size written back on success.
    D3DPRESENT_PARAMETERS copy = *parameters;
    if (observer_ != nullptr) {
      observer_->device_detaching(inner_);
      // Each prepare_parameters call is answered by a parameters_result, including when the
      // observer itself turns the parameters down.
      if (!observer_->prepare_parameters(copy)) {
        observer_->parameters_result(E_INVALIDARG);
        transition_.store(false);
        return E_INVALIDARG;
      }
    }
    HRESULT hr;
    {
      // A Reset may move the device to another window, so the DPI context follows the new window
      // if one is given and the current one otherwise.
      WindowDpiScope scope(copy.hDeviceWindow != nullptr ? copy.hDeviceWindow : window_);
      hr = inner_->Reset(&copy);
    }
    if (observer_ != nullptr) observer_->parameters_result(hr);
    if (SUCCEEDED(hr)) {
      // A successful Reset ends any open scene or recording. On failure the flags, the window and
      // the stored size keep their old values.
      in_scene_ = false;
      recording_state_block_ = false;
      parameters->BackBufferWidth = copy.BackBufferWidth;
      parameters->BackBufferHeight = copy.BackBufferHeight;
      // Has to precede the two calls below, which both pass window_ to the observer.
      if (copy.hDeviceWindow != nullptr) window_ = copy.hDeviceWindow;
      refresh_output_size();
      report_device_parameters(*parameters);
    }
    log_message(SUCCEEDED(hr) ? LogLevel::Info : LogLevel::Error,
                "Native D3D8 reset: result=0x%08lx", static_cast<unsigned long>(hr));
    transition_.store(false);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Present(const RECT* source, const RECT* destination,
                                    HWND override_window, const RGNDATA* dirty) override {
    // Read once so that the three time stamps are either all measured or all zero, even if
    // observation is switched during the call.
    const bool timing = observer_ != nullptr && observer_->observation_enabled();
    const uint64_t t0 = timing ? qpc_now() : 0;
    if (observer_ != nullptr) observer_->before_present(inner_);
    // The overlay is drawn after the observer's own work on the frame, and left out while a Reset
    // is under way because it has just been reset.
    if (!transition_.load()) {
      draw_native_overlay(overlay_, inner_, in_scene_, recording_state_block_);
    }
    const uint64_t t1 = timing ? qpc_now() : 0;
    // Used for the DPI context and the observer only; the system still receives the caller's
    // override window, null included.
    const HWND target = override_window != nullptr ? override_window : window_;
    HRESULT hr;
    {
      WindowDpiScope scope(target);
      if (observer_ != nullptr) observer_->present_window(inner_, target);
      hr = inner_->Present(source, destination, override_window, dirty);
      if (observer_ != nullptr) observer_->after_present(inner_, hr);
    }
    const uint64_t t2 = timing ? qpc_now() : 0;
    // A failure is only logged here; the same result still goes to the observer, the overlay and
    // the caller.
    if (FAILED(hr)) {
      log_error_thinned("native_present",
                        "Native D3D8 Present failed: HRESULT=0x%08lx source_rect=%u "
                        "destination_rect=%u override_window=%p device_window=%p "
                        "dirty_region=%u output=%ux%u; original result forwarded",
                        static_cast<unsigned long>(hr), source != nullptr ? 1u : 0u,
                        destination != nullptr ? 1u : 0u, static_cast<void*>(override_window),
                        static_cast<void*>(window_), dirty != nullptr ? 1u : 0u, width_,
                        height_);
    }
    if (observer_ != nullptr) {
      // The first span covers before_present and the overlay, the second the DPI scope with
      // Present and after_present: stamps of 100, 140 and 200 give 40 and 60. The wait itself
      // falls outside both.
      observer_->wait_for_compositor(inner_, hr, PresentTiming{t1 - t0, t2 - t1});
    }
    note_native_present(overlay_, hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BeginScene() override {
    const HRESULT hr = inner_->BeginScene();
    // The flag follows the system's answer, so a refused BeginScene doesn't make the overlay
    // believe a scene is open.
    if (SUCCEEDED(hr)) {
      in_scene_ = true;
      if (observed()) observer_->scene_begun(inner_);
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE EndScene() override {
    const HRESULT hr = inner_->EndScene();
    if (SUCCEEDED(hr)) {
      in_scene_ = false;
      if (observed()) observer_->scene_ended(inner_);
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BeginStateBlock() override {
    const HRESULT hr = inner_->BeginStateBlock();
    // From here until EndStateBlock succeeds, observed() is false, and draws and scene calls go
    // straight to the system without the observer.
    if (SUCCEEDED(hr)) recording_state_block_ = true;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE EndStateBlock(DWORD* token) override {
    const HRESULT hr = inner_->EndStateBlock(token);
    if (SUCCEEDED(hr)) recording_state_block_ = false;
    return hr;
  }

  // Draws reach the frame's observer.
  HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE type, UINT start,
                                          UINT count) override {
    // The braced numbers are the call's own arguments in order, so their meaning depends on the
    // kind: here start and count.
    NativeDrawCall call{NativeDrawKind::DrawPrimitive, static_cast<uint32_t>(type),
                        {start, count}};
    return observed_draw(call, [&] { return inner_->DrawPrimitive(type, start, count); });
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE type, UINT min_index,
                                                 UINT vertices, UINT start,
                                                 UINT count) override {
    // Four numbers for this kind, with the primitive count last.
    NativeDrawCall call{NativeDrawKind::DrawIndexedPrimitive, static_cast<uint32_t>(type),
                        {min_index, vertices, start, count}};
    return observed_draw(call, [&] {
      return inner_->DrawIndexedPrimitive(type, min_index, vertices, start, count);
    });
  }
  HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count,
                                            const void* data, UINT stride) override {
    // There is no start value for this kind; the count stands first, and the caller's vertex
    // memory is passed by pointer and stride.
    NativeDrawCall call{NativeDrawKind::DrawPrimitiveUP, static_cast<uint32_t>(type), {count}};
    call.vertex_data = data;
    call.vertex_stride = stride;
    return observed_draw(call,
                         [&] { return inner_->DrawPrimitiveUP(type, count, data, stride); });
  }
  HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT min_index,
                                                   UINT vertices, UINT count,
                                                   const void* indices, D3DFORMAT format,
                                                   const void* data, UINT stride) override {
    // The third number is the primitive count. Index and vertex pointers refer to the caller's
    // memory and aren't copied here.
    NativeDrawCall call{NativeDrawKind::DrawIndexedPrimitiveUP, static_cast<uint32_t>(type),
                        {min_index, vertices, count}};
    call.index_data = indices;
    call.index_format = static_cast<uint32_t>(format);
    call.vertex_data = data;
    call.vertex_stride = stride;
    return observed_draw(call, [&] {
      return inner_->DrawIndexedPrimitiveUP(type, min_index, vertices, count, indices, format,
                                             data, stride);
    });
  }
  HRESULT STDMETHODCALLTYPE DrawRectPatch(UINT handle, const float* segments,
                                          const D3DRECTPATCH_INFO* info) override {
    // Patches report their kind alone; handle, segments and patch info reach only the system.
    return observed_draw(NativeDrawCall{NativeDrawKind::DrawRectPatch},
                         [&] { return inner_->DrawRectPatch(handle, segments, info); });
  }
  HRESULT STDMETHODCALLTYPE DrawTriPatch(UINT handle, const float* segments,
                                         const D3DTRIPATCH_INFO* info) override {
    return observed_draw(NativeDrawCall{NativeDrawKind::DrawTriPatch},
                         [&] { return inner_->DrawTriPatch(handle, segments, info); });
  }

 private:
  friend DeviceIdentity;

  // The order matters: the overlay and the observer let go while the system device is still alive,
  // then the device is released, then the observer destroyed, and the factory released last.
  // Leaving observer_ to member destruction would destroy it after the factory's release.
  ~Device() {
    reset_native_overlay(overlay_);
    if (observer_ != nullptr) {
      if (parameters_reported_) observer_->device_released(this);
      observer_->device_detaching(inner_);
    }
    inner_->Release();
    observer_.reset();
    factory_->Release();
  }

  // Work recorded into a state block is not drawn now: the policy sees
  // only what reaches the frame.
  bool observed() const { return observer_ != nullptr && !recording_state_block_; }

  // Wraps a draw in the observer's calls. The draw comes as a callable so that it runs between the
  // before and after steps; the observer is told of failed draws too, and the system's result is
  // returned unchanged.
  template <typename Forward>
  HRESULT observed_draw(const NativeDrawCall& call, Forward forward) {
    if (!observed()) return forward();
    observer_->before_draw(inner_, width_, height_);
    observer_->before_draw_call(inner_, call);
    const HRESULT hr = forward();
    observer_->after_draw(inner_);
    observer_->after_draw_result(inner_, hr);
    return hr;
  }

  // The size of back buffer 0; kept unchanged when it cannot be read.
  void refresh_output_size() {
    // GetBackBuffer adds a reference to the surface; it is released below, since a back buffer
    // still referenced would make a later Reset fail.
    IDirect3DSurface8* surface = nullptr;
    if (SUCCEEDED(inner_->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &surface)) &&
        surface != nullptr) {
      D3DSURFACE_DESC description{};
      if (SUCCEEDED(surface->GetDesc(&description))) {
        width_ = description.Width;
        height_ = description.Height;
      }
      surface->Release();
    }
    read_diagnostics_mode(overlay_);
    // Runs even when the size could not be read, and then passes the previous values.
    if (observer_ != nullptr) observer_->observe_window(inner_, window_, width_, height_);
  }

  IDirect3D8* factory_;
  HWND window_;
  // Null when the device was created without an observer factory, so each use is guarded.
  std::unique_ptr<DeviceObserver> observer_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  D3DCAPS8 caps_{};
  bool caps_supplied_ = false;
  bool recording_state_block_ = false;
  bool parameters_reported_ = false;
  bool in_scene_ = false;
  // Held for the length of a Reset and read by Present; the only state here that is guarded
  // against overlapping calls.
  std::atomic<bool> transition_{false};
  NativeOverlay overlay_;
};

namespace {

// Gives -1 when there is no context, as happens for a null window.
int awareness_of(DPI_AWARENESS_CONTEXT context) {
  return context != nullptr ? static_cast<int>(GetAwarenessFromDpiAwarenessContext(context))
                            : -1;
}

}  // namespace

// Creates the system device and wraps it. Once the output pointer has been checked it is set to
// null, so every later failure leaves the caller with a null device. The system factory is only
// used during the call; the other factory is the one the device keeps and returns from
// GetDirect3D.
HRESULT wrap_native_device(IDirect3D8* system_factory, IDirect3D8* factory_for_get_direct3d,
                           UINT adapter, D3DDEVTYPE device_type, HWND focus_window,
                           DWORD behaviour_flags, D3DPRESENT_PARAMETERS* parameters,
                           IDirect3DDevice8** out_device, ObserverFactory observer_factory,
                           const D3DCAPS8* supplied_caps) {
  if (out_device == nullptr) return E_POINTER;
  *out_device = nullptr;
  if (parameters == nullptr || system_factory == nullptr ||
      factory_for_get_direct3d == nullptr) {
    return E_INVALIDARG;
  }
  // The system sees a copy: only the back buffer size goes back to the caller.
  D3DPRESENT_PARAMETERS copy = *parameters;
  std::unique_ptr<DeviceObserver> observer;
  if (observer_factory != nullptr) {
    const ObserverCreationInfo info{adapter, static_cast<uint32_t>(device_type), focus_window,
                                    behaviour_flags, system_factory->GetAdapterMonitor(adapter)};
    observer = observer_factory(info);
    if (observer == nullptr) {
      log_message(LogLevel::Error, "Native D3D8 observer allocation failed");
      return E_OUTOFMEMORY;
    }
    // The observer may change the copy or refuse it; a refusal ends the creation before the system
    // is asked.
    if (!observer->prepare_parameters(copy)) {
      observer->parameters_result(E_INVALIDARG);
      return E_INVALIDARG;
    }
  }

  // Resolved after the observer has seen the parameters, so a window it puts in the copy counts.
  // With none set, the focus window serves as the device window.
  const HWND window = copy.hDeviceWindow != nullptr ? copy.hDeviceWindow : focus_window;
  IDirect3DDevice8* system_device = nullptr;
  HRESULT hr;
  {
    WindowDpiScope scope(window);
    hr = system_factory->CreateDevice(adapter, device_type, focus_window, behaviour_flags,
                                      &copy, &system_device);
  }
  if (observer != nullptr) observer->parameters_result(hr);
  if (FAILED(hr)) return hr;
  // Guards against a success code without a device, which the wrapper could not forward to.
  if (system_device == nullptr) return E_FAIL;

  Device* device = new (std::nothrow)
      Device(system_device, factory_for_get_direct3d, window, std::move(observer), supplied_caps);
  if (device == nullptr) {
    // The wrapper never took over the reference, so it has to be dropped here or the system device
    // would leak.
    system_device->Release();
    return E_OUTOFMEMORY;
  }
  parameters->BackBufferWidth = copy.BackBufferWidth;
  parameters->BackBufferHeight = copy.BackBufferHeight;
  *out_device = platform_interface(device);
  // Comes after the size has been written back, so the observer sees the final back buffer size.
  device->report_device_parameters(*parameters);

  log_message(LogLevel::Info,
              "Native D3D8 device ready: adapter=%u size=%ux%u windowed=%u window_dpi=%u "
              "window_awareness=%d caller_awareness=%d scoped_window_apis=1 type=%lu "
              "flags=0x%08lx swap_effect=%u back_buffers=%u msaa=%u",
              adapter, copy.BackBufferWidth, copy.BackBufferHeight, copy.Windowed ? 1u : 0u,
              window != nullptr ? GetDpiForWindow(window) : 0u,
              awareness_of(window != nullptr ? GetWindowDpiAwarenessContext(window) : nullptr),
              awareness_of(GetThreadDpiAwarenessContext()),
              static_cast<unsigned long>(device_type), static_cast<unsigned long>(behaviour_flags),
              static_cast<unsigned>(copy.SwapEffect), copy.BackBufferCount,
              static_cast<unsigned>(copy.MultiSampleType));
  return hr;
}

}  // namespace vorla::native

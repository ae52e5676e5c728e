// The device's presentation slots: Present, TestCooperativeLevel, Reset,
// GetFrontBuffer and ResourceManagerDiscardBytes, and the device's lost and
// not-reset status that they move.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/qpc.h"
#include "runtime/d3d8vk/device/device_profiler.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/resources/texture.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/vk/execution/vulkan_backend.h"

namespace vorla::vk {
namespace {

constexpr uint8_t kReadbackDisplay = 2;

// Clears the Reset guard on every way out.
class ResetGuard {
 public:
  // May be made only after the flag was found clear: the destructor clears it unconditionally, so
  // a guard made by a nested Reset would end the outer one's protection.
  explicit ResetGuard(uint8_t& flag) : flag_(flag) { flag_ = 1; }
  ~ResetGuard() { flag_ = 0; }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  uint8_t& flag_;
};

// A texture that may be evicted, with its sort keys copied so that the order cannot shift during
// the sort. The pointer is borrowed from the registry and holds no reference.
struct DiscardCandidate {
  TextureResource* texture;
  DWORD priority;
  uint64_t last_use;
  uint64_t id;
};

// A presentation that failed loses the device. A lost Vulkan device needs a
// new device. So does a presenter that failed, or lost a surface it could not
// make again: the IR client ends with those replies, which keeps
// TestCooperativeLevel at DEVICELOST. A present the renderer merely refused
// is mended by a Reset.
void note_present_failure(uint8_t status, HRESULT& device_status, bool& present_lost) {
  device_status = D3DERR_DEVICELOST;
  // True for every failure except a lost Vulkan device. TestCooperativeLevel needs it to offer the
  // game a Reset.
  present_lost = status != execution::kReplyDeviceLost;
  log_message(LogLevel::Error, "Vulkan Device8 Present failed: status=%u", static_cast<unsigned>(status));
}

}  // namespace

// Besides reporting the status this moves it: reset_presentation refuses while the status is
// DEVICELOST, so after a failed present the game has to call here before its Reset can succeed.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::TestCooperativeLevel() {
  // Stored, not just returned, so that Present and the other slots that test the status see the
  // loss as well.
  if (client_->client_unavailable()) status_ = D3DERR_DEVICELOST;
  // A missing window is reported without touching the stored status, so a device that was fine
  // stays so for a Reset naming another window.
  if (factory_ != nullptr && !IsWindow(present_params_.hDeviceWindow)) return D3DERR_DEVICELOST;
  // A presentation that failed while the renderer itself still runs is
  // mended by a Reset, which builds the presentation again: the game is
  // told to reset instead of waiting for good.
  if (status_ == D3DERR_DEVICELOST && present_lost_ && !client_->client_unavailable()) {
    status_ = D3DERR_DEVICENOTRESET;
  }
  return status_;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::Present(const RECT* source, const RECT* destination, HWND override_window,
                                                   const RGNDATA* dirty) {
  // Opened before the checks, so refused presents are profiled as well.
  ProfiledSlot profiled(active_profiler(), kProfilerPresentEvent);
  // Only the whole back buffer to the device's own window is supported: rectangles, dirty regions
  // and foreign windows are refused, as is a present between BeginScene and EndScene.
  if (factory_ == nullptr || source != nullptr || destination != nullptr || dirty != nullptr || in_scene_ != 0 ||
      (override_window != nullptr && override_window != present_params_.hDeviceWindow)) {
    return D3DERR_INVALIDCALL;
  }
  // A device waiting for its Reset also answers DEVICELOST here; only TestCooperativeLevel tells
  // the two states apart.
  if (status_ != S_OK) return D3DERR_DEVICELOST;
  if (profile_ != nullptr) {
    // The profile's hooks run before the frame is queued, so whatever they draw still belongs to
    // this frame.
    profile_->present_begin();
    if (gtao_settings_.enabled != 0) profile_->on_present();
    profile_->before_present(*this);
  }
  // The frame is queued, and the answer is the previous frame's, except
  // over a window that is gone: no frame can be shown there, and waiting for
  // this one's answer reports the loss now instead of one frame later.
  uint8_t status = bridge_->present();
  if (ir::Client::is_reply_success(status) && !IsWindow(present_params_.hDeviceWindow)) {
    status = bridge_->settle_present();
  }
  // Counted before the result is looked at, so a failed present also advances the frame number.
  // The marker and the slot's event carry the same number, which lets them be matched.
  if (profiler_active_) {
    ++presented_frames_;
    record_profiler_event(profiler_, kProfilerGameRing, kProfilerFrameMarker, presented_frames_);
    profiled.set_value(presented_frames_);
  }
  if (ir::Client::is_reply_success(status)) return D3D_OK;
  // From here on the status is DEVICELOST, and further presents are refused above without reaching
  // the bridge.
  note_present_failure(status, status_, present_lost_);
  return D3DERR_DEVICELOST;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::Reset(D3DPRESENT_PARAMETERS* parameters) {
  // Refuses other threads, and a second Reset entered while one is running, which window messages
  // sent during the first could cause.
  if (GetCurrentThreadId() != owner_thread_ || reset_in_progress_ != 0) return D3DERR_INVALIDCALL;
  // Timed from here: only the owner thread writes the game thread's ring.
  ProfiledSlot profiled(active_profiler(), kProfilerResetEvent);
  const ResetGuard guard(reset_in_progress_);
  const HRESULT result = reset_presentation(parameters);
  profiled.set_value(static_cast<uint32_t>(result));
  return result;
}

// The order matters: checks that change nothing come first, then the window, then the bridge, and
// only after the bridge has succeeded the device's own parameters and state.
HRESULT PrimitiveDevice::reset_presentation(D3DPRESENT_PARAMETERS* parameters) {
  const DeviceCreationRequest request{creation_params_.AdapterOrdinal, creation_params_.DeviceType,
                                      creation_params_.hFocusWindow, creation_params_.BehaviorFlags};
  D3DPRESENT_PARAMETERS adjusted{};
  // Works on the `adjusted` copy, so a refusal here leaves the device as it was.
  if (factory_ == nullptr || !validate_presentation_parameters(factory_, request, parameters, adjusted)) {
    log_message(LogLevel::Error, "Vulkan Reset rejected: unsupported parameters, changed window, or wrong thread");
    return D3DERR_INVALIDCALL;
  }
  // The frame still in flight answers first: a Reset is taken as after a
  // Present that failed.
  if (const uint8_t presented = bridge_->settle_present(); !ir::Client::is_reply_success(presented)) {
    // Sets the status to DEVICELOST, so the check below refuses this Reset. After
    // TestCooperativeLevel has moved the status on, the next one can go through.
    note_present_failure(presented, status_, present_lost_);
  }
  if (status_ == D3DERR_DEVICELOST) {
    log_message(LogLevel::Error, "Vulkan Reset rejected: renderer/surface loss requires device recreation");
    return D3DERR_DEVICELOST;
  }
  // Called before the blockers are counted, so a default-pool resource the profile lets go of here
  // no longer stands in the way.
  if (profile_ != nullptr) profile_->on_reset(*this);

  uint32_t blockers = 0;
  for (const ResourceLifetime* r = bridge_->registry().newest; r != nullptr; r = r->older()) {
    // Only references held by the game block a Reset. A resource that is merely bound has internal
    // references alone and is passed over.
    if (!r->default_pool() || r->public_refs() <= 0) continue;
    ++blockers;
    log_message(LogLevel::Debug, "Vulkan reset blocker: resource=%llu external=%lu bindings=%lu",
                static_cast<unsigned long long>(r->id()), static_cast<unsigned long>(r->public_refs()),
                static_cast<unsigned long>(r->internal_refs()));
  }
  if (blockers != 0) {
    // The status becomes DEVICENOTRESET although the call returns DEVICELOST: the game can release
    // its resources and call Reset again, which the DEVICELOST check above would otherwise refuse.
    status_ = D3DERR_DEVICENOTRESET;
    log_message(LogLevel::Info, "Vulkan Reset deferred: externally held default-pool resource");
    return D3DERR_DEVICELOST;
  }

  const bool windowed = adjusted.Windowed != FALSE;
  const uint8_t exclusive = exclusive_in_effect(adjusted);
  // Zero stands for no automatic depth buffer, whatever format the game left in the field.
  const uint32_t depth_format =
      adjusted.EnableAutoDepthStencil ? static_cast<uint32_t>(adjusted.AutoDepthStencilFormat) : 0u;
  HMONITOR monitor = factory_->GetAdapterMonitor(creation_params_.AdapterOrdinal);
  // The desktop window is only ever presented over in a window, never
  // changed; a window the device had made fullscreen is given back.
  const bool window_managed = !is_desktop_window(adjusted.hDeviceWindow);
  if (window_managed && !windowed) leave_maximised(adjusted.hDeviceWindow);
  // An ordinary window is attached in its new mode, while over the desktop only an earlier
  // borderless state is undone. A failure leaves the bridge and the stored status untouched.
  if (window_managed ? !window_state_.attach(adjusted.hDeviceWindow, monitor, !windowed, true,
                                             deactivation_mode(adjusted))
                     : !window_state_.leave_borderless(true)) {
    return D3DERR_INVALIDCALL;
  }
  // A Reset may name another device window: the presentation moves with it.
  const ir::PresentationHostToken kept_target = bridge_->presentation_target();
  // Compared while present_params_ still holds the old window; it is overwritten further down.
  const bool window_moves = adjusted.hDeviceWindow != present_params_.hDeviceWindow;
  // A reset bridge holds no sampled textures.
  sampling_dirty_ = true;
  // The target is moved before the bridge is reset, and the reset is skipped if the move fails. An
  // unchanged window keeps its target.
  if ((window_moves && !target_presentation_at(adjusted.hDeviceWindow, monitor)) ||
      !bridge_->reset(adjusted.BackBufferWidth, adjusted.BackBufferHeight, depth_format, present_mode_of(adjusted),
                      exclusive, adjusted.MultiSampleType, adjusted.BackBufferFormat)) {
    // Undoes the move and the window change. The DEVICENOTRESET status then lets the game try
    // again, perhaps with other parameters.
    bridge_->set_presentation_target(kept_target);
    if (!window_state_.restore_normal_window()) log_message(LogLevel::Error, "Vulkan Reset: window rollback failed");
    status_ = D3DERR_DEVICENOTRESET;
    return D3DERR_DEVICELOST;
  }
  window_state_.reset();
  // Done only once the new presentation stands: until then the rollback above may still need the
  // window over the desktop as its target.
  if (!is_desktop_window(adjusted.hDeviceWindow)) desktop_window_.destroy();
  present_params_ = adjusted;
  // Runs before the back buffer surfaces are made again, and after the new parameters are stored.
  reset_device_state();
  if (!create_backbuffer_surfaces()) {
    // Too late for a rollback, as the bridge already runs with the new parameters; the game has to
    // Reset again.
    status_ = D3DERR_DEVICENOTRESET;
    return E_OUTOFMEMORY;
  }
  *parameters = adjusted;
  // The status returns to S_OK only after every step has succeeded, and the adjusted parameters
  // are copied to the caller only then.
  status_ = S_OK;
  present_lost_ = false;
  attach_render_profile();
  log_message(LogLevel::Info, "Vulkan Device8 Reset complete: size=%ux%u format=%lu depth=%lu deactivate=%s",
              adjusted.BackBufferWidth, adjusted.BackBufferHeight, static_cast<unsigned long>(adjusted.BackBufferFormat),
              static_cast<unsigned long>(depth_format), !windowed && exclusive != 0 ? "minimize" : "preserve");
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetFrontBuffer(IDirect3DSurface8* destination) {
  if (client_->client_unavailable()) status_ = D3DERR_DEVICELOST;
  if (!IsWindow(present_params_.hDeviceWindow) || status_ != S_OK) return D3DERR_DEVICELOST;
  // The surface is looked up in this device's registry, so a null pointer or another device's
  // surface ends in the refusal below.
  SurfaceAccess* access = factory_ != nullptr ? find_surface(bridge_->registry(), this, destination) : nullptr;
  if (access == nullptr || access->is_locked()) {
    log_message(LogLevel::Debug, "Vulkan GetFrontBuffer rejected: reason=%s", "missing, foreign or locked surface");
    return D3DERR_INVALIDCALL;
  }
  // Reading the display can allocate or throw, and no exception may leave a COM method, so each
  // becomes a result.
  try {
    return read_front_buffer(*access);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan GetFrontBuffer allocation failed");
    return E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan GetFrontBuffer failed: reason=%s win32=%lu", error.what(),
                static_cast<unsigned long>(GetLastError()));
    return D3DERR_INVALIDCALL;
  }
}

// Checks the destination completely, reads the display through the renderer's client, then copies
// row by row. The destination is written only after the last check, so a refusal leaves it
// unchanged.
HRESULT PrimitiveDevice::read_front_buffer(SurfaceAccess& destination) {
  const auto refuse = [](const char* reason) {
    log_message(LogLevel::Debug, "Vulkan GetFrontBuffer rejected: reason=%s", reason);
    return static_cast<HRESULT>(D3DERR_INVALIDCALL);
  };
  D3DSURFACE_DESC desc{};
  if (FAILED(destination.describe(&desc)) || desc.Format != D3DFMT_A8R8G8B8 ||
      desc.Pool != D3DPOOL_SYSTEMMEM || desc.MultiSampleType != D3DMULTISAMPLE_NONE) {
    return refuse("requires single-sample A8R8G8B8 system memory");
  }
  const uint64_t start = qpc_now();

  // The monitor's rectangle is read in physical pixels; the scope puts the
  // thread's DPI context back on every way out.
  const PerMonitorDpiScope dpi;
  MONITORINFO monitor{};
  // GetMonitorInfoW fails unless the structure's size is filled in.
  monitor.cbSize = sizeof(monitor);
  if (!GetMonitorInfoW(factory_->GetAdapterMonitor(creation_params_.AdapterOrdinal), &monitor)) {
    return refuse("output monitor unavailable");
  }
  const bool windowed = present_params_.Windowed != FALSE;
  // A windowed device captures its whole monitor, as Direct3D 8 defines the front buffer, not just
  // its window; a fullscreen one uses the back buffer's size.
  const uint32_t width = windowed ? static_cast<uint32_t>(monitor.rcMonitor.right - monitor.rcMonitor.left)
                                  : present_params_.BackBufferWidth;
  const uint32_t height = windowed ? static_cast<uint32_t>(monitor.rcMonitor.bottom - monitor.rcMonitor.top)
                                   : present_params_.BackBufferHeight;
  // The destination may be larger than the output: the image goes to its top left corner and the
  // remaining pixels keep their contents.
  if (!texture_extent_valid(width, height) || width > desc.Width || height > desc.Height) {
    return refuse("destination smaller than output");
  }
  // Four bytes per A8R8G8B8 pixel, so a width of 1920 gives 7680 bytes.
  const size_t row_bytes = size_t{width} * 4;
  irbridge::TextureLevel* level = destination.system_memory_level();
  // The last row needs only its pixels, not a full pitch: 640x480 at pitch 4096 requires 4096 *
  // 479 + 2560 = 1964544 bytes. The extent check above ensures that height - 1 does not wrap.
  if (level == nullptr || level->row_pitch < row_bytes ||
      level->bytes.size() < size_t{level->row_pitch} * (height - 1) + row_bytes) {
    return refuse("destination CPU storage unavailable");
  }
  ir::ImageRegion region;
  region.width = width;
  region.height = height;
  const std::optional<ir::ReadbackOutput> output = client_->ir_readback(kReadbackDisplay, {}, region, nullptr);
  if (!output || output->bytes == nullptr || output->row_pitch < row_bytes ||
      output->bytes->size() < output->row_pitch * height) {
    return refuse("display IR readback unavailable");
  }
  // The two pitches may differ, so each row is placed by its own side's pitch and only the pixels
  // are copied, not the padding.
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(level->bytes.data() + size_t{level->row_pitch} * y, output->bytes->data() + output->row_pitch * y,
                row_bytes);
  }
  // Told after the copy, so that the surface's tracking takes in the new contents.
  destination.mark_cpu_write();
  const uint64_t frequency = qpc_frequency();
  const double elapsed_ms =
      frequency > 0 ? static_cast<double>(qpc_now() - start) * 1000.0 / static_cast<double>(frequency) : 0.0;
  log_message(LogLevel::Info,
              "Vulkan GetFrontBuffer: adapter=%u windowed=%d output=%ux%u destination=%ux%u "
              "source=Windows-display elapsed_ms=%.3f",
              creation_params_.AdapterOrdinal, windowed ? 1 : 0, width, height, desc.Width, desc.Height, elapsed_ms);
  return D3D_OK;
}

// Evicts managed textures until at least `bytes` are freed; zero means all candidates. Managed
// textures keep a copy in system memory, so the game need not load them again.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::ResourceManagerDiscardBytes(DWORD bytes) {
  if (status_ != S_OK) return D3DERR_DEVICELOST;
  try {
    // Candidates are gathered before anything is evicted, so the registry's list is not walked
    // while textures change.
    std::vector<DiscardCandidate> candidates;
    for (ResourceLifetime* r = bridge_->registry().newest; r != nullptr; r = r->older()) {
      TextureResource* texture = texture_of(r);
      // Passes over whatever would free nothing: other resources, other pools, and textures
      // without an image or with an empty one.
      if (texture == nullptr || texture->pool() != D3DPOOL_MANAGED || texture->image() == nullptr ||
          texture->image()->byte_extent == 0) {
        continue;
      }
      candidates.push_back({texture, texture->priority(), texture->last_use(), texture->id()});
    }
    std::sort(candidates.begin(), candidates.end(), [](const DiscardCandidate& a, const DiscardCandidate& b) {
      // Lowest priority goes first, then the one unused for longest: priority 0 last used at 90
      // goes before priority 1 last used at 5. The id settles ties, so the order is the same on
      // every run.
      if (a.priority != b.priority) return a.priority < b.priority;
      if (a.last_use != b.last_use) return a.last_use < b.last_use;
      return a.id < b.id;
    });
    // Retiring comes before the evictions; if it fails, nothing is evicted and the game is told
    // the device is lost.
    if (!bridge_->retire_resources()) return D3DERR_DEVICELOST;
    uint64_t freed = 0;
    unsigned evicted = 0;
    unsigned retained = 0;
    for (const DiscardCandidate& candidate : candidates) {
      // Tested before each eviction, so the total may exceed the request: asked for 5000 with
      // textures of 3000 bytes each, it stops after the second at 6000.
      if (bytes != 0 && freed >= bytes) break;
      const uint64_t released = candidate.texture->evict_managed_texture();
      freed += released;
      // A texture that released nothing counts as retained, and the loop goes on to the next one.
      if (released > 0) ++evicted;
      else ++retained;
    }
    log_message(LogLevel::Info,
                "Vulkan managed resource discard: requested=%lu freed_GPU_bytes=%llu evicted=%u retained=%u "
                "candidates=%zu CPU_data=preserved",
                static_cast<unsigned long>(bytes), static_cast<unsigned long long>(freed), evicted, retained,
                candidates.size());
    return D3D_OK;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan managed resource discard: allocation failed requested=%lu",
                static_cast<unsigned long>(bytes));
    return E_OUTOFMEMORY;
  }
}

}  // namespace vorla::vk

/*
 * Builds, describes and tears down a Direct3D 8 device whose work goes through a session, a client
 * and a bridge to the Vulkan back end. Creation settles the renderer and the parameters before any
 * object exists, then constructs the device, initialises its window, bridge and surfaces, and
 * writes the results to the caller only when all of that has succeeded. The getters answer from
 * the stored parameters, the factory, the bridge or the held surfaces. The device's lifetime hangs
 * on its own reference count, and the destructor releases resources while the bridge is still
 * open, then takes the layers down in the reverse of their construction order.
 */
#include "runtime/d3d8vk/device/primitive_device.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/resources/standalone_surface.h"
#include "runtime/core/fp_control.h"
#include "runtime/interfaces/interface_ids.h"
#include "runtime/ir/stream/renderer_selection.h"
#include "runtime/startup/renderer_requirement.h"
#include "runtime/vk/execution/vulkan_backend.h"

namespace vorla::vk {
namespace {

constexpr unsigned kSlotCount = static_cast<unsigned>(Device8Slot::Count);

// One flag per slot for the whole process: an unsupported method is
// reported on its first call only.
std::atomic<bool> g_unsupported_reported[kSlotCount];

#if VORLA_TEST_SEAMS
OperationObserver g_operation_observer;
OperationFault g_operation_fault;

// The Vulkan back end with the test's observer and fault in front of it.
class ObservedBackend final : public execution::Backend {
 public:
  ObservedBackend(std::unique_ptr<execution::Backend> inner, OperationObserver observer, OperationFault fault)
      : inner_(std::move(inner)), observer_(std::move(observer)), fault_(std::move(fault)) {}
  void execute(ir::Operation& operation, const std::shared_ptr<execution::ResourceLease>* retained,
               std::size_t retained_count, ir::Reply& reply) override {
    // The observer runs before the fault is asked, so it also sees operations that the fault then
    // answers.
    if (observer_) observer_(operation);
    if (fault_) {
      // A returned status ends the operation here: only `reply.status` is set and the inner back
      // end never receives it. An empty optional lets the operation through.
      if (const std::optional<std::uint8_t> status = fault_(operation)) {
        reply.status = *status;
        return;
      }
    }
    inner_->execute(operation, retained, retained_count, reply);
  }
  void configure_profiling(Profiler* profiler) override { inner_->configure_profiling(profiler); }
  std::shared_ptr<const execution::DiagnosticsSnapshot> observe_resource(const ir::ResourceRef& resource) override {
    return inner_->observe_resource(resource);
  }
  void record_timing_event(std::span<const std::uint8_t> event) override { inner_->record_timing_event(event); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<execution::Backend> inner_;
  OperationObserver observer_;
  OperationFault fault_;
};
#endif

ir::SessionConfig session_config(const DeviceSettings& settings) {
  ir::SessionConfig config;
  // Only 1 selects the worker; any other value runs inline.
  config.mode = settings.execution_mode == 1 ? ir::ExecutionMode::Worker : ir::ExecutionMode::Inline;
  // 2 MiB of packets: a frame of a few thousand draws fits, so the game
  // thread records a steady frame without waiting for the worker.
  config.chunk_count = 32;
  config.payload_budget = 0x8000000;
  config.backend_factory = execution::create_vulkan_backend;
#if VORLA_TEST_SEAMS
  if (g_operation_observer || g_operation_fault) {
    // The lambda holds copies of both functions, so setting or clearing them later affects only
    // devices created afterwards.
    config.backend_factory = [observer = g_operation_observer,
                              fault = g_operation_fault](std::shared_ptr<execution::BackendHost> host) {
      return std::unique_ptr<execution::Backend>(
          std::make_unique<ObservedBackend>(execution::create_vulkan_backend(std::move(host)), observer, fault));
    };
  }
#endif
  config.renderer_selection = settings.renderer_selection;
  return config;
}

}  // namespace

#if VORLA_TEST_SEAMS
void observe_device_operations_for_testing(OperationObserver observer) {
  g_operation_observer = std::move(observer);
}

void fault_device_operations_for_testing(OperationFault fault) { g_operation_fault = std::move(fault); }
#endif

void report_unsupported_slot(Device8Slot slot) {
  // `exchange` returns the previous flag, so when several threads make the first call at once,
  // just one of them sees false and logs.
  if (!g_unsupported_reported[static_cast<unsigned>(slot)].exchange(true)) {
    log_message(LogLevel::Error, "Vulkan primitive experiment: unsupported Device8::%s", slot_name(slot));
  }
}

// Each layer is built from the one before: the client points at the session and the bridge refers
// to the client. Members initialise in the order the class declares them, so `session_`, `client_`
// and `bridge_` must stay declared in that order. The constructing thread is recorded as the owner
// thread.
PrimitiveDevice::PrimitiveDevice(Direct3D8* factory, const DeviceCreationRequest& request, const D3DCAPS8& caps,
                                 const D3DPRESENT_PARAMETERS& parameters,
                                 const DevicePresentationSettings& presentation,
                                 std::unique_ptr<RenderProfile> profile, const DeviceSettings& settings)
    : ForwardingDevice8(nullptr),
      session_(std::make_unique<ir::Session>(session_config(settings))),
      client_(std::make_unique<ir::Client>(session_.get(), nullptr)),
      bridge_(std::make_unique<irbridge::Bridge>(*client_)),
      profile_(std::move(profile)),
      factory_(factory),
      caps_(caps),
      present_params_(parameters),
      presentation_(presentation),
      owner_thread_(GetCurrentThreadId()) {
  creation_params_.AdapterOrdinal = request.adapter;
  creation_params_.DeviceType = request.device_type;
  creation_params_.hFocusWindow = request.focus_window;
  creation_params_.BehaviorFlags = request.behaviour_flags;
  // Held for the device's whole life and given back in the destructor. A null factory is allowed
  // here, which is why the methods below test for it.
  if (factory_ != nullptr) factory_->AddRef();
  try {
    if (!settings.profiler_output_folder.empty()) start_profiler(settings);
  } catch (...) {
    // No destructor runs for a constructor that throws: give back the
    // factory reference taken above.
    if (factory_ != nullptr) factory_->Release();
    throw;
  }
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualGUID(iid, kDeviceFrontIid)) {
    AddRef();
    *out = static_cast<DeviceFront*>(this);
    return S_OK;
  }
  if (native::is_own_interface(iid, native::kIidDirect3DDevice8)) {
    // A wrapped device answers with its front, as an aggregated object does.
    IDirect3DDevice8* answer = front_ != nullptr ? front_ : platform_interface(this);
    // The reference is counted on the pointer that is handed out, because the caller will release
    // through that one; for a wrapped device it is the front's count that rises.
    answer->AddRef();
    *out = answer;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE PrimitiveDevice::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG STDMETHODCALLTYPE PrimitiveDevice::Release() {
  // The count is kept in a local so that the return does not read a member of the deleted object.
  const ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetDirect3D(IDirect3D8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (factory_ == nullptr) return D3DERR_INVALIDCALL;
  factory_->AddRef();
  *out = platform_interface(factory_);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetDeviceCaps(D3DCAPS8* out) {
  if (factory_ == nullptr || out == nullptr) return D3DERR_INVALIDCALL;
  *out = caps_;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetDisplayMode(D3DDISPLAYMODE* out) {
  if (factory_ == nullptr) return D3DERR_INVALIDCALL;
  return factory_->GetAdapterDisplayMode(creation_params_.AdapterOrdinal, out);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* out) {
  if (factory_ == nullptr || out == nullptr) return D3DERR_INVALIDCALL;
  *out = creation_params_;
  return S_OK;
}

UINT STDMETHODCALLTYPE PrimitiveDevice::GetAvailableTextureMem() { return bridge_->available_texture_memory(); }

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type,
                                                         IDirect3DSurface8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  // Slots past the created count stay empty, so an index below kBackBufferSlots can still fail.
  // The emptiness test must come before `hand_out`, which dereferences the held surface.
  if (index >= kBackBufferSlots || type != D3DBACKBUFFER_TYPE_MONO || !backbuffers_[index]) {
    log_message(LogLevel::Error, "Vulkan GetBackBuffer rejected: index=%u type=%u", index,
                static_cast<unsigned>(type));
    return D3DERR_INVALIDCALL;
  }
  *out = backbuffers_[index].hand_out();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetRenderTarget(IDirect3DSurface8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (!color_target_) return D3DERR_INVALIDCALL;
  *out = color_target_.hand_out();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetDepthStencilSurface(IDirect3DSurface8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  // A device may run without a depth surface, and that case has its own code, D3DERR_NOTFOUND,
  // unlike the missing colour target above.
  if (!depth_target_) return D3DERR_NOTFOUND;
  *out = depth_target_.hand_out();
  return S_OK;
}

PrimitiveDevice::~PrimitiveDevice() {
  release_render_profile();
  // Blocks and bindings hold resources whose destruction needs the bridge.
  end_state_blocks("device");
  release_fixed_bindings();
  shader_api_destroy(shaders_);
  // These holds are internal references, and dropping the last one can destroy a surface, so they
  // go before the bridge is closed.
  color_target_.reset();
  depth_target_.reset();
  for (HeldSurface& surface : backbuffers_) surface.reset();
  if (factory_ != nullptr) factory_->Release();
  profile_.reset();
  // The bridge refers to the client and the client to the session, so they go from the top down.
  // The session is only closed here; its object is destroyed with the members, after this body.
  bridge_->close();
  bridge_.reset();
  client_.reset();
  session_->close();
  // The bridge was given the profiler in `initialize`, so the worker stops only after the bridge
  // is gone and the session is closed.
  if (profiler_active_) stop_profiler_worker(profiler_);
  window_state_.detach();
}

// A non-zero `vsync_override` makes the configured mode win over the game's interval. Otherwise
// IMMEDIATE gives 0 and any other interval 1. The last line keeps the result within 0 to 2: a
// configured mode of 7 becomes 1.
uint32_t PrimitiveDevice::present_mode_of(const D3DPRESENT_PARAMETERS& parameters) const {
  const uint32_t mode = presentation_.vsync_override != 0
                            ? presentation_.vsync_mode
                            : (parameters.FullScreen_PresentationInterval == D3DPRESENT_INTERVAL_IMMEDIATE ? 0u : 1u);
  return mode == 0 ? 0 : mode == 2 ? 2 : 1;
}

// The setting has effect on a fullscreen device only; a windowed one gets 0 whatever is
// configured.
uint8_t PrimitiveDevice::exclusive_in_effect(const D3DPRESENT_PARAMETERS& parameters) const {
  return parameters.Windowed == FALSE && presentation_.exclusive_fullscreen != 0 ? 1 : 0;
}

// Runs once the object is constructed, and stops with false at the first step that fails. Nothing
// is undone here: create_primitive_device releases the device, and the destructor does the
// cleaning up.
bool PrimitiveDevice::initialize() {
  target_width_ = present_params_.BackBufferWidth;
  target_height_ = present_params_.BackBufferHeight;
  execution::BackendHostConfiguration host{};
  host.owner_thread = owner_thread_ != 0 ? owner_thread_ : GetCurrentThreadId();
  session_->call_consumer_with_text(std::move(host));
  bridge_->attach_profiler(active_profiler());

  configure_render_profile();

  // Computed once and passed twice, in the policy and in the bridge's reset, so that both describe
  // the same choice.
  const uint8_t exclusive = exclusive_in_effect(present_params_);
  const uint32_t present_mode = present_mode_of(present_params_);
  if (factory_ != nullptr) {
    HMONITOR monitor = factory_->GetAdapterMonitor(creation_params_.AdapterOrdinal);
    irbridge::PresentationPolicy policy;
    policy.present_mode = static_cast<uint8_t>(present_mode);
    policy.exclusive = exclusive;
    policy.fps_limit = presentation_.fps_limit;
    bridge_->set_presentation_policy(policy);
    if (!target_presentation_at(present_params_.hDeviceWindow, monitor)) return false;
    // A fullscreen device presents borderless over its monitor; the desktop
    // mode is never changed.
    const bool fullscreen = present_params_.Windowed == FALSE;
    if (fullscreen) leave_maximised(present_params_.hDeviceWindow);
    // Called for a windowed device too, with `fullscreen` false.
    if (!window_state_.enter_borderless_fullscreen(present_params_.hDeviceWindow, monitor, fullscreen,
                                                   deactivation_mode(present_params_))) {
      return false;
    }
    if (fullscreen) {
      log_message(LogLevel::Info,
                  "Vulkan fullscreen policy: render=%ux%u requestedRefresh=%u deactivate=%s desktop refresh retained",
                  target_width_, target_height_, present_params_.FullScreen_RefreshRateInHz,
                  exclusive != 0 ? "minimize" : "preserve");
    }
    // 0 means no automatic depth buffer. The format field is not validated in that case, so its
    // value must not be passed on.
    const uint32_t depth_format =
        present_params_.EnableAutoDepthStencil ? static_cast<uint32_t>(present_params_.AutoDepthStencilFormat) : 0u;
    if (!bridge_->initialize(target_width_, target_height_, present_params_.BackBufferFormat)) return false;
    if (!bridge_->reset(target_width_, target_height_, depth_format, present_mode, exclusive,
                        present_params_.MultiSampleType, present_params_.BackBufferFormat)) {
      return false;
    }
  } else if (!bridge_->initialize(target_width_, target_height_, D3DFMT_A8R8G8B8)) {
    // Without a factory there is no policy, presentation target or window change, and the format
    // is A8R8G8B8 whatever the parameters say; create_backbuffer_surfaces makes the same choice.
    // create_primitive_device does not lead here, since its validation refuses a null factory.
    return false;
  }
  reset_device_state();

  irbridge::RendererCapabilities required{};
  // The requirement follows from the stored caps and the adjusted parameters, not from the raw
  // request. Any non-zero admission code fails the initialisation, even though the window and
  // bridge are already set up.
  startup::make_renderer_requirement(required, caps_, present_params_);
  const RendererAdmission admission = check_renderer_admission(bridge_->capabilities(), required);
  if (admission.code != 0) {
    log_message(LogLevel::Error, "D3D8 renderer capability admission failed: reason=%s required=%u available=%u",
                admission.reason, admission.required, admission.available);
    return false;
  }
  return create_backbuffer_surfaces();
}

bool PrimitiveDevice::target_presentation_at(HWND device_window, HMONITOR monitor) {
  // A device on the desktop window presents through a window of its own instead; any other window
  // is used directly. The token that comes back is what the bridge gets as its target, not the
  // window handle.
  HWND shown = is_desktop_window(device_window) ? desktop_window_.get_or_create() : device_window;
  if (shown == nullptr) return false;
  const execution::PresentationHostToken target = session_->register_presentation_observer(shown, monitor);
  bridge_->set_presentation_target({target.session, target.identity, target.generation});
  return true;
}

// Builds every surface in locals and swaps them into the members only when all exist. On a failure
// the members keep what they held, and the locals' destructors drop whatever was already made.
bool PrimitiveDevice::create_backbuffer_surfaces() {
  const uint32_t format = factory_ != nullptr ? present_params_.BackBufferFormat : D3DFMT_A8R8G8B8;
  HeldSurface surfaces[kBackBufferSlots];
  IDirect3DSurface8* created = nullptr;
  // Slot 0 wraps the bridge's own colour target, while the further slots get surfaces of their
  // own. `adopt` consumes the creation reference even when it returns false, so no path here
  // releases `created`.
  if (FAILED(wrap_attachment_surface(this, *bridge_, bridge_->color_target(), format, D3DUSAGE_RENDERTARGET,
                                     &created, false)) ||
      !surfaces[0].adopt(*bridge_, this, created)) {
    return false;
  }
  HeldSurface depth;
  const ImageSliceRef depth_slice = bridge_->depth_target();
  // With no depth image `depth` stays empty, and the swap at the end then leaves the device
  // without a depth target.
  if (depth_slice.image != nullptr) {
    const uint32_t depth_format = factory_ != nullptr ? present_params_.AutoDepthStencilFormat : D3DFMT_D24S8;
    if (FAILED(wrap_attachment_surface(this, *bridge_, depth_slice, depth_format, D3DUSAGE_DEPTHSTENCIL, &created,
                                       false)) ||
        !depth.adopt(*bridge_, this, created)) {
      return false;
    }
  }
  const uint32_t count = factory_ != nullptr ? std::min(present_params_.BackBufferCount, kBackBufferSlots) : 1;
  // Starts at 1 because slot 0 is already filled: a count of 3 creates slots 1 and 2, a count of 1
  // creates nothing.
  for (uint32_t i = 1; i < count; ++i) {
    if (FAILED(create_standalone_surface(this, *bridge_, SurfaceKind::RenderTarget, target_width_, target_height_,
                                         format, present_params_.MultiSampleType, false, &created)) ||
        !surfaces[i].adopt(*bridge_, this, created)) {
      return false;
    }
  }
  // All slots are swapped, the empty ones included, so old surfaces beyond the new count move into
  // the locals and are dropped on return.
  for (uint32_t i = 0; i < kBackBufferSlots; ++i) backbuffers_[i].swap(surfaces[i]);
  color_target_.reset();
  // A second reference of its own, so the current target and the back-buffer slot can be released
  // independently.
  color_target_.share(backbuffers_[0]);
  depth_target_.swap(depth);
  log_message(LogLevel::Info, "Vulkan backbuffer surfaces ready: count=%u size=%ux%u format=%lu", count,
              target_width_, target_height_, static_cast<unsigned long>(format));
  return true;
}

HRESULT create_primitive_device(Direct3D8* factory, const DeviceCreationRequest& request,
                                D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice8** out,
                                const D3DCAPS8* caps, const DevicePresentationSettings& presentation,
                                std::unique_ptr<vk::RenderProfile> profile,
                                const DeviceSettings& settings) {
  // The profile goes with `profile` on every early return.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;

  // Asked before the parameters are looked at, so an unavailable renderer gives
  // D3DERR_NOTAVAILABLE even when the parameters are wrong too.
  const ir::RendererResolution renderer = ir::describe_renderer_selection(settings.renderer_selection);
  if (renderer.status != ir::kRendererAvailable) {
    log_message(LogLevel::Error, "D3D8 device renderer unavailable: requested=%s reason=%.*s",
                ir::renderer_selection_name(settings.renderer_selection),
                static_cast<int>(renderer.message.size()), renderer.message.data());
    return D3DERR_NOTAVAILABLE;
  }

  D3DPRESENT_PARAMETERS adjusted{};
  if (!validate_presentation_parameters(factory, request, parameters, adjusted)) {
    log_message(LogLevel::Error,
                "Vulkan device creation rejected: unsupported presentation/behavior parameters");
    return D3DERR_INVALIDCALL;
  }

  D3DCAPS8 adapter_caps{};
  // Caps supplied by the caller win over the factory's. Validation has already refused a null
  // factory and null parameters, so both can be dereferenced from here on.
  if (caps != nullptr) {
    adapter_caps = *caps;
  } else if (FAILED(factory->GetDeviceCaps(request.adapter, request.device_type, &adapter_caps))) {
    return E_FAIL;
  }

  // Stays null if the constructor throws, in which case `new` frees the memory itself; the
  // handlers therefore release only a device that was fully constructed.
  PrimitiveDevice* device = nullptr;
  try {
    device = new
        PrimitiveDevice(factory, request, adapter_caps, adjusted, presentation, std::move(profile), settings);
    if (!device->initialize()) {
      device->Release();
      return E_FAIL;
    }
    device->attach_render_profile();
  } catch (const std::bad_alloc&) {
    if (device != nullptr) device->Release();
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    if (device != nullptr) device->Release();
    log_message(LogLevel::Error, "Device initialization or render profile failed");
    return E_FAIL;
  }
  *parameters = adjusted;
  *out = platform_interface(device);
  // Without D3DCREATE_FPU_PRESERVE, Direct3D 8 sets the calling thread's x87 precision itself.
  // This comes last, so a creation that fails does not reach it.
  if ((request.behaviour_flags & D3DCREATE_FPU_PRESERVE) == 0) apply_direct3d_x87_control();
  return D3D_OK;
}

}  // namespace vorla::vk

/*
 * Answers the game's Direct3D 8 factory calls from an imported catalog and creates native or
 * Vulkan devices from it. Each query takes one snapshot of the published state and then reads
 * either the stored native results or the Vulkan record, as the backend choice says at that
 * moment. An import builds a complete new state before swapping it in, so running queries keep the
 * old one. Imports and device creations exclude each other through one activity word, and the
 * first created device ends imports for good. A new factory must have its monitor resolver
 * installed before its first state is built and published.
 */
#include "runtime/d3d8vk/factory/vulkan_factory.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/d3d8vk/device/primitive_device.h"
#include "runtime/d3d8vk/factory/import_control.h"
#include "runtime/interfaces/interface_ids.h"
#include "runtime/core/window/presentation_settings.h"
#include "runtime/ir/stream/renderer_selection.h"
#include "runtime/startup/discovery/d3d8_record_layout.h"
#include "runtime/vk/gpu_selection.h"

namespace vorla::vk {

namespace {

// The import fills its defaults without the platform's headers.
static_assert(kImportInvalidCall == D3DERR_INVALIDCALL && kImportNotAvailable == D3DERR_NOTAVAILABLE);

// Activity word values, shared by imports and device creations.
constexpr uint32_t kIdle = 0;
// Held by import_catalog while it builds and publishes; a CreateDevice that meets it fails.
constexpr uint32_t kImporting = 1;
// Held for the whole of CreateDevice, so the catalog cannot be replaced while a device is being
// made from it.
constexpr uint32_t kCreatingDevice = 2;
// Lets further devices be created but not imports, because import_catalog starts from kIdle alone.
constexpr uint32_t kIdleAfterDevice = 3;

constexpr DWORD kNoWhqlLevel = 2;  // D3DENUM_NO_WHQL_LEVEL
// The three bits are 0x8 + 0x10 + 0x200 = 0x218, the value asserted below. A buffer usage with a
// bit outside this mask is refused.
constexpr DWORD kBufferUsages = D3DUSAGE_WRITEONLY | D3DUSAGE_SOFTWAREPROCESSING | D3DUSAGE_DYNAMIC;
static_assert(kBufferUsages == 0x218);

bool is_display_format(uint32_t format) {
  return format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8;
}

// The format must be one of the two known here and the record must report it; other depth formats
// are refused whatever the GPU can do.
bool depth_format_offered(uint32_t format, const startup::VulkanCapabilities& record) {
  return (format == D3DFMT_D24S8 && record.depth24s8) || (format == D3DFMT_D16 && record.depth16);
}

// The probe stored one result per combination it asked about. A combination it did not ask about
// has no entry and is answered as not available.
template <typename Map, typename Key>
HRESULT stored_result(const Map& results, const Key& key) {
  const auto found = results.find(key);
  return found == results.end() ? D3DERR_NOTAVAILABLE : found->second;
}

// The size comes from the Direct3D structure, so the catalog's own record must keep the same
// layout. The same holds for copy_mode.
void copy_identifier(D3DADAPTER_IDENTIFIER8* out, const AdapterIdentifier8& identifier) {
  std::memcpy(out, &identifier, sizeof(*out));
}

void copy_mode(D3DDISPLAYMODE* out, const DisplayMode8& mode) {
  std::memcpy(out, &mode, sizeof(*out));
}

// Whether the Vulkan branch offers a texture, surface or buffer of
// `format` with `usage`.
bool vulkan_format_supported(const startup::VulkanCapabilities& record, D3DFORMAT adapter_format,
                             DWORD usage, D3DRESOURCETYPE type, D3DFORMAT format) {
  if (!record.available || !is_display_format(adapter_format)) return false;
  switch (type) {
    case D3DRTYPE_TEXTURE: {
      const auto sampled = record.formats.find(format);
      if (sampled == record.formats.end() || !sampled->second) return false;
      // The usage is compared as a whole, not bit by bit: render target and dynamic together match
      // neither test and are refused.
      if (usage == 0 || usage == D3DUSAGE_DYNAMIC) return true;
      return usage == D3DUSAGE_RENDERTARGET && is_display_format(format);
    }
    case D3DRTYPE_SURFACE:
      // A plain or render target surface needs a display format, while a depth surface depends on
      // what the record reports.
      if (usage == 0 || usage == D3DUSAGE_RENDERTARGET) return is_display_format(format);
      if (usage == D3DUSAGE_DEPTHSTENCIL) return depth_format_offered(format, record);
      return false;
    case D3DRTYPE_VERTEXBUFFER:
      // Buffers accept any mix of the allowed bits: 0x208 & ~0x218 is 0 and passes, while a render
      // target usage leaves a bit over and fails.
      return format == D3DFMT_VERTEXDATA && (usage & ~kBufferUsages) == 0;
    case D3DRTYPE_INDEXBUFFER:
      return (format == D3DFMT_INDEX16 || format == D3DFMT_INDEX32) && (usage & ~kBufferUsages) == 0;
    default:
      return false;
  }
}

// A power of two shares no bit with the number below it: 8 & 7 is 0, so 8 is offered, while 6 & 5
// is 4, so 6 is not. 0 stands for no multisampling, and 1 falls outside the range.
bool sample_type_offered(uint32_t type) {
  return type == 0 || (type >= 2 && type <= 16 && (type & (type - 1)) == 0);
}

// Without an override the game's own presentation interval decides, which the log shows as "Game".
// A value other than 0 or 1 is shown as "Fast".
const char* vsync_name(const VulkanPresentationSettings& settings) {
  if (!settings.vsync) return "Game";
  switch (*settings.vsync) {
    case 0:
      return "Off";
    case 1:
      return "On";
    default:
      return "Fast";
  }
}

// The [Diagnostics] mode of a new device: "Overlay" switches its performance
// overlay on; without a mode the older Overlay switch decides.
void apply_diagnostics_mode(IDirect3DDevice8* device) {
  std::wstring mode = read_setting_string(L"Diagnostics", L"Mode", L"");
  // The cut bounds what is compared. The accepted names are much shorter than 31 characters, so a
  // cut value still counts as unknown.
  if (mode.size() > 31) mode.resize(31);
  bool overlay = false;
  if (mode.empty()) {
    overlay = read_setting_int(L"Diagnostics", L"Overlay", 0) != 0;
  } else if (_wcsicmp(mode.c_str(), L"Overlay") == 0) {
    overlay = true;
  } else if (_wcsicmp(mode.c_str(), L"Diagnostics") != 0 && _wcsicmp(mode.c_str(), L"None") != 0) {
    // An unknown mode is reported, and the overlay stays off because the flag was not set.
    log_message(LogLevel::Error, "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys");
  }
  if (!overlay) return;
  const HRESULT result = configure_performance_overlay(device, true);
  // The device already exists at this point, so a failed overlay is logged and the creation still
  // succeeds.
  if (FAILED(result)) {
    log_message(LogLevel::Error, "D3D8 performance overlay configuration failed: result=%08lx",
                static_cast<unsigned long>(result));
  }
}

// The override flag tells the device whether vsync_mode is meant; without an override that field
// keeps its default.
DevicePresentationSettings device_presentation(const VulkanPresentationSettings& settings) {
  DevicePresentationSettings device;
  device.vsync_override = settings.vsync.has_value() ? 1 : 0;
  if (settings.vsync) device.vsync_mode = *settings.vsync;
  device.exclusive_fullscreen = settings.exclusive_fullscreen ? 1 : 0;
  device.fps_limit = settings.fps_limit;
  return device;
}

// One reference count serves both interfaces, starting at 1 for the creator. The destructor is
// private, so the object ends through Release.
class Factory final : public Direct3D8, public ImportControl {
 public:
  using State = std::shared_ptr<const ImportedState>;

  // The body reads device_settings_ because the parameter has been moved from. When choice_ stays
  // empty, native_selected is false and no native device can be picked.
  Factory(ProfileFactory profile_factory, BackendChoice choice, DeviceSettings settings)
      : profile_factory_(std::move(profile_factory)), device_settings_(std::move(settings)) {
    // Only the automatic selection lets the launcher pick the native road.
    if (device_settings_.renderer_selection == 0) choice_ = std::move(choice);
    log_message(LogLevel::Info, "Vulkan D3D8 factory created");
  }

  // Must run before build and before a device is created, since both use the resolver. A null
  // source or an empty resolver is replaced by the system's.
  void install(std::shared_ptr<NativeFactorySource> source, MonitorResolver resolver) {
    native_source_ = source ? std::move(source) : std::make_shared<SystemNativeSource>();
    monitor_resolver_ = resolver ? std::move(resolver) : MonitorResolver(resolve_monitor_by_device_name);
  }

  // The resolver goes through resolve_monitor, so one that throws counts as a missing monitor
  // instead of ending the import.
  State build(const CatalogImportRequest& request) const {
    return build_imported_state([this](const std::wstring& name) { return resolve_monitor(name); },
                                request);
  }

  // The calling thread becomes the one that import_catalog accepts. The queries use the state
  // without a null test, so this has to happen before the factory is handed out.
  void publish_first(State state) {
    owner_thread_ = GetCurrentThreadId();
    imported_.store(std::move(state));
  }

  // IUnknown, for both views.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, kImportControlIid)) {
      // Without a first state there is nothing to replace, so the import interface is not offered
      // yet.
      if (!imported_.load()) return E_NOINTERFACE;
      *out = static_cast<ImportControl*>(this);
    } else if (native::is_own_interface(iid, native::kIidDirect3D8)) {
      *out = static_cast<Direct3D8*>(this);
    } else {
      return E_NOINTERFACE;
    }
    // The returned pointer carries its own reference, which the caller must release.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    // A new reference is made from one already held, so the increment needs no memory ordering.
    return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // The release half publishes this thread's writes, and the acquire half lets the thread that
    // drops the last reference see them before it deletes the object.
    const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // IDirect3D8.
  HRESULT STDMETHODCALLTYPE RegisterSoftwareDevice(void*) override { return D3DERR_NOTAVAILABLE; }

  UINT STDMETHODCALLTYPE GetAdapterCount() override {
    return static_cast<UINT>(snapshot()->adapters.size());
  }

  HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT adapter, DWORD flags,
                                                 D3DADAPTER_IDENTIFIER8* out) override {
    const State state = snapshot();
    // Flags may be 0 or kNoWhqlLevel; any other bit makes the call invalid.
    if (out == nullptr || adapter >= state->adapters.size() || (flags & ~kNoWhqlLevel) != 0) {
      return D3DERR_INVALIDCALL;
    }
    const ImportedAdapter& entry = state->adapters[adapter];
    // The Vulkan identity is the same for both flag values. An adapter without a Vulkan record
    // goes on to its native identifiers, even though the native backend is not selected.
    if (!native_selected() && state->vulkan_records[adapter].available) {
      copy_identifier(out, entry.vulkan_identifier);
      return D3D_OK;
    }
    if (!entry.native) return D3DERR_NOTAVAILABLE;
    // The probe stored both variants: flags 0 reads entry 0 and flags 2 reads entry 1, each with
    // its own result.
    const size_t which = flags == kNoWhqlLevel ? 1 : 0;
    const HRESULT result = entry.identifier_results[which];
    if (SUCCEEDED(result)) copy_identifier(out, entry.identifiers[which]);
    return result;
  }

  UINT STDMETHODCALLTYPE GetAdapterModeCount(UINT adapter) override {
    const State state = snapshot();
    if (adapter >= state->adapters.size()) return 0;
    // The count must come from the list that EnumAdapterModes reads. Both ask native_selected
    // anew, so a changed choice between the two calls also changes the list.
    if (native_selected()) return static_cast<UINT>(state->adapters[adapter].native_modes.size());
    return static_cast<UINT>(state->vulkan_modes[adapter].size());
  }

  HRESULT STDMETHODCALLTYPE EnumAdapterModes(UINT adapter, UINT mode, D3DDISPLAYMODE* out) override {
    const State state = snapshot();
    if (out == nullptr || adapter >= state->adapters.size()) return D3DERR_INVALIDCALL;
    if (native_selected()) {
      const std::vector<DiscoveryModeEntry>& modes = state->adapters[adapter].native_modes;
      if (mode >= modes.size()) return D3DERR_INVALIDCALL;
      // The probe's result is returned for each mode as it was recorded. After a failure the
      // caller's structure is left untouched.
      if (SUCCEEDED(modes[mode].result)) copy_mode(out, modes[mode].mode);
      return modes[mode].result;
    }
    const std::vector<DisplayMode8>& modes = state->vulkan_modes[adapter];
    if (mode >= modes.size()) return D3DERR_INVALIDCALL;
    copy_mode(out, modes[mode]);
    return D3D_OK;
  }

  HRESULT STDMETHODCALLTYPE GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* out) override {
    const State state = snapshot();
    if (out == nullptr || adapter >= state->adapters.size()) return D3DERR_INVALIDCALL;
    const ImportedAdapter& entry = state->adapters[adapter];
    // The test is on the stored mode result, not on the Vulkan record, so a paired display reports
    // its current mode even if it had no usable modes to list. Other adapters go on to the native
    // result.
    if (!native_selected() && SUCCEEDED(entry.vulkan_display_mode_result)) {
      copy_mode(out, entry.vulkan_display_mode);
      return entry.vulkan_display_mode_result;
    }
    if (!entry.native) return D3DERR_NOTAVAILABLE;
    if (SUCCEEDED(entry.display_mode_result)) copy_mode(out, entry.display_mode);
    return entry.display_mode_result;
  }

  HRESULT STDMETHODCALLTYPE CheckDeviceType(UINT adapter, D3DDEVTYPE type, D3DFORMAT display_format,
                                            D3DFORMAT back_buffer_format, WINBOOL windowed) override {
    const State state = snapshot();
    if (adapter >= state->adapters.size() || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
    const ImportedAdapter& entry = state->adapters[adapter];
    if (native_selected()) {
      // Stored native answers count only while the adapter has a monitor; the checks below follow
      // the same rule.
      if (entry.monitor == nullptr) return D3DERR_NOTAVAILABLE;
      // The key order is display format, back buffer format, windowed. Windowed is reduced to 0 or
      // 1 because a caller may pass any non-zero value for true.
      return stored_result(entry.capabilities.device_types,
                           startup::discovery::Key3{display_format, back_buffer_format,
                                                    windowed != 0 ? 1u : 0u});
    }
    if (!state->vulkan_records[adapter].available) return D3DERR_NOTAVAILABLE;
    // An unknown back buffer format is accepted here, and windowed makes no difference on the
    // Vulkan path.
    const bool offered = is_display_format(display_format) &&
                         (is_display_format(back_buffer_format) || back_buffer_format == D3DFMT_UNKNOWN);
    return offered ? D3D_OK : D3DERR_NOTAVAILABLE;
  }

  HRESULT STDMETHODCALLTYPE CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format,
                                              DWORD usage, D3DRESOURCETYPE resource_type,
                                              D3DFORMAT format) override {
    const State state = snapshot();
    // Direct3D 8 asks for a real display format here.
    if (adapter >= state->adapters.size() || type != D3DDEVTYPE_HAL || adapter_format == D3DFMT_UNKNOWN) {
      return D3DERR_INVALIDCALL;
    }
    const ImportedAdapter& entry = state->adapters[adapter];
    if (native_selected()) {
      if (entry.monitor == nullptr) return D3DERR_NOTAVAILABLE;
      // The key order is adapter format, usage, resource type, format; another order would miss
      // the stored entries.
      return stored_result(entry.capabilities.device_formats,
                           startup::discovery::Key4{static_cast<uint32_t>(adapter_format), usage,
                                                    static_cast<uint32_t>(resource_type),
                                                    static_cast<uint32_t>(format)});
    }
    const bool supported = vulkan_format_supported(state->vulkan_records[adapter], adapter_format,
                                                   usage, resource_type, format);
    log_message(LogLevel::Trace,
                "Vulkan format query: adapter=%u type=%lu usage=%08lx resource=%lu format=%lu "
                "supported=%d",
                adapter, 1ul, static_cast<unsigned long>(usage),
                static_cast<unsigned long>(resource_type), static_cast<unsigned long>(format),
                supported ? 1 : 0);
    return supported ? D3D_OK : D3DERR_NOTAVAILABLE;
  }

  HRESULT STDMETHODCALLTYPE CheckDeviceMultiSampleType(UINT adapter, D3DDEVTYPE type,
                                                       D3DFORMAT format, WINBOOL windowed,
                                                       D3DMULTISAMPLE_TYPE samples) override {
    const State state = snapshot();
    if (adapter >= state->adapters.size() || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
    const ImportedAdapter& entry = state->adapters[adapter];
    if (native_selected()) {
      if (entry.monitor == nullptr) return D3DERR_NOTAVAILABLE;
      // Here windowed is the middle part of the key, unlike in CheckDeviceType, and the sample
      // type comes last.
      return stored_result(entry.capabilities.multisample_types,
                           startup::discovery::Key3{static_cast<uint32_t>(format),
                                                    windowed != 0 ? 1u : 0u,
                                                    static_cast<uint32_t>(samples)});
    }
    const startup::VulkanCapabilities& record = state->vulkan_records[adapter];
    const uint32_t count = static_cast<uint32_t>(samples);
    // The format must be a colour or depth format this path offers before the sample mask is
    // looked up.
    if (!record.available || !(is_display_format(format) || depth_format_offered(format, record)) ||
        !sample_type_offered(count)) {
      return D3DERR_NOTAVAILABLE;
    }
    const auto mask = record.sample_counts.find(format);
    if (mask == record.sample_counts.end()) return D3DERR_NOTAVAILABLE;
    // The sample count is its own bit in the mask: 4 samples test bit value 4. No multisampling
    // means one sample, so type 0 tests bit value 1. With a mask of 5, types 0 and 4 pass and type
    // 2 fails.
    const uint32_t bit = count == 0 ? 1u : count;
    return (mask->second & bit) != 0 ? D3D_OK : D3DERR_NOTAVAILABLE;
  }

  HRESULT STDMETHODCALLTYPE CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type,
                                                   D3DFORMAT adapter_format,
                                                   D3DFORMAT render_target_format,
                                                   D3DFORMAT depth_format) override {
    const State state = snapshot();
    if (adapter >= state->adapters.size() || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
    const ImportedAdapter& entry = state->adapters[adapter];
    if (native_selected()) {
      if (entry.monitor == nullptr) return D3DERR_NOTAVAILABLE;
      return stored_result(entry.capabilities.depth_stencil_matches,
                           startup::discovery::Key3{static_cast<uint32_t>(adapter_format),
                                                    static_cast<uint32_t>(render_target_format),
                                                    static_cast<uint32_t>(depth_format)});
    }
    const startup::VulkanCapabilities& record = state->vulkan_records[adapter];
    // The depth and colour formats are tested separately; any offered depth format goes with
    // either display format.
    const bool matches = record.available && is_display_format(adapter_format) &&
                         is_display_format(render_target_format) &&
                         depth_format_offered(depth_format, record);
    return matches ? D3D_OK : D3DERR_NOTAVAILABLE;
  }

  HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS8* caps) override {
    const State state = snapshot();
    if (caps == nullptr || type != D3DDEVTYPE_HAL || adapter >= state->adapters.size()) {
      return D3DERR_INVALIDCALL;
    }
    const ImportedAdapter& entry = state->adapters[adapter];
    if (native_selected()) {
      // An adapter that exists through Vulkan alone has no native caps, so having a monitor is not
      // enough here.
      if (entry.monitor == nullptr || !entry.native) return D3DERR_NOTAVAILABLE;
      if (SUCCEEDED(entry.caps_result)) std::memcpy(caps, &entry.capabilities.caps, sizeof(*caps));
      return entry.caps_result;
    }
    const startup::VulkanCapabilities& record = state->vulkan_records[adapter];
    if (!record.available) return D3DERR_NOTAVAILABLE;
    // The ordinal inside these caps was set to the game's adapter number during the import.
    std::memcpy(caps, &record.caps, sizeof(*caps));
    return D3D_OK;
  }

  HMONITOR STDMETHODCALLTYPE GetAdapterMonitor(UINT adapter) override {
    const State state = snapshot();
    // The monitor was resolved at import time. CreateDevice resolves it again, because the display
    // may have changed since.
    return adapter < state->adapters.size() ? state->adapters[adapter].monitor : nullptr;
  }

  HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window,
                                         DWORD behaviour_flags, D3DPRESENT_PARAMETERS* parameters,
                                         IDirect3DDevice8** out) override;

  // ImportControl.
  bool STDMETHODCALLTYPE import_catalog(const CatalogImportRequest& request,
                                        CatalogImportResult* result) override;

 private:
  ~Factory() {
    // The system factory's code lies in the module that native_source_ may unload. Members are
    // destroyed after this body, so the release happens while the module is still loaded.
    if (native_factory_ != nullptr) native_factory_->Release();
    log_message(LogLevel::Debug, "Vulkan D3D8 factory destroyed");
  }

  State snapshot() const { return imported_.load(); }

  // The choice is asked on each call and not stored, so select_native can change the answer during
  // a device creation. An empty function means Vulkan.
  bool native_selected() const { return choice_.native_selected && choice_.native_selected(); }

  // Null when the resolver is empty or throws.
  HMONITOR resolve_monitor(const std::wstring& name) const noexcept {
    try {
      // Calling an empty std::function throws std::bad_function_call, so the catch below covers
      // that case too.
      return monitor_resolver_(name);
    } catch (...) {
      return nullptr;
    }
  }

  HRESULT create_device(const ImportedState& state, UINT adapter, HWND focus_window,
                        DWORD behaviour_flags, D3DPRESENT_PARAMETERS* parameters,
                        IDirect3DDevice8** out);
  IDirect3D8* resolve_native_factory(const ImportedState& state, UINT adapter);
  HRESULT create_vulkan_device(const DeviceCreationRequest& request, const D3DCAPS8& caps,
                               D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice8** out);

  // Replaced as a whole by an import. The old state lives until the last query or device creation
  // that took it lets go.
  std::atomic<State> imported_;
  std::shared_ptr<NativeFactorySource> native_source_;
  MonitorResolver monitor_resolver_;
  // The thread that published the first state; imports from other threads are refused.
  DWORD owner_thread_ = 0;
  std::atomic<uint32_t> activity_{kIdle};
  IDirect3D8* native_factory_ = nullptr;  // owned; made on the first native device
  ProfileFactory profile_factory_;
  BackendChoice choice_;
  DeviceSettings device_settings_;
  std::atomic<int32_t> refs_{1};
};

// Claims the activity word, lets create_device do the work on one snapshot, and then gives the
// word back in the state that records whether a device has ever been created.
HRESULT Factory::CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window,
                              DWORD behaviour_flags, D3DPRESENT_PARAMETERS* parameters,
                              IDirect3DDevice8** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;

  // An import and a device creation never overlap; the loser fails at once.
  uint32_t seen = activity_.load(std::memory_order_acquire);
  // Two threads may both read an idle value, but the exchange lets just one of them in; the other
  // finds the word changed and fails.
  if (seen == kImporting || seen == kCreatingDevice ||
      !activity_.compare_exchange_strong(seen, kCreatingDevice, std::memory_order_acq_rel)) {
    return D3DERR_INVALIDCALL;
  }
  // The claim overwrites the idle value, so the fact that an earlier device exists is kept here.
  const bool created_before = seen == kIdleAfterDevice;

  const State state = snapshot();
  const HRESULT result = create_device(*state, adapter, focus_window, behaviour_flags, parameters, out);
  // This does not go back: a failed creation after a successful one still restores
  // kIdleAfterDevice. A failure with no earlier device restores kIdle, so the catalog can still be
  // replaced.
  const bool created = created_before || (SUCCEEDED(result) && *out != nullptr);
  activity_.exchange(created ? kIdleAfterDevice : kIdle, std::memory_order_acq_rel);
  return result;
}

// Checks the adapter and its monitor, settles the backend, and passes the call to the native
// wrapper or to create_vulkan_device. It runs while CreateDevice holds the activity word.
HRESULT Factory::create_device(const ImportedState& state, UINT adapter, HWND focus_window,
                               DWORD behaviour_flags, D3DPRESENT_PARAMETERS* parameters,
                               IDirect3DDevice8** out) {
  if (parameters == nullptr || adapter >= state.adapters.size()) return D3DERR_INVALIDCALL;
  const ImportedAdapter& entry = state.adapters[adapter];
  // The display may have gone away or moved since discovery.
  if (entry.monitor == nullptr || resolve_monitor(entry.device_name) != entry.monitor) {
    return D3DERR_NOTAVAILABLE;
  }
  const startup::VulkanCapabilities& record = state.vulkan_records[adapter];
  // When Vulkan has no record for this adapter but the native probe has capabilities, the launcher
  // is asked to switch to the native backend. It may decline, and then the call ends below as not
  // available.
  if (!native_selected() && choice_.select_native && !record.available &&
      entry.capabilities.available) {
    choice_.select_native(adapter);  // asked again below
  }

  HRESULT result;
  if (native_selected()) {
    IDirect3D8* system = resolve_native_factory(state, adapter);
    if (system == nullptr) return D3DERR_NOTAVAILABLE;
    D3DCAPS8 caps;
    std::memcpy(&caps, &entry.capabilities.caps, sizeof(caps));
    // The system factory numbers adapters its own way, so it gets the probe's ordinal and not the
    // game's. The wrapped device is given this factory as its parent.
    result = native::wrap_native_device(system, platform_interface(static_cast<Direct3D8*>(this)),
                                        entry.system_ordinal, D3DDEVTYPE_HAL, focus_window,
                                        behaviour_flags, parameters, out, choice_.observer_factory,
                                        &caps);
  } else if (!record.available) {
    return D3DERR_NOTAVAILABLE;
  } else {
    // The identifier is empty when the Vulkan result was not used, and then there is no preference
    // to stage.
    if (!state.gpu_id.empty()) {
      try {
        // The device that follows picks its GPU by this preference.
        startup::stage_launcher_gpu_preference(state.gpu_id);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
    D3DCAPS8 caps;
    std::memcpy(&caps, &record.caps, sizeof(caps));
    // The request carries the game's adapter number, and the caps are the record's, the same ones
    // that GetDeviceCaps reports on this path.
    result = create_vulkan_device({adapter, D3DDEVTYPE_HAL, focus_window, behaviour_flags}, caps,
                                  parameters, out);
  }
  log_message(SUCCEEDED(result) ? LogLevel::Info : LogLevel::Error,
              "Imported startup factory CreateDevice: generation=%llu adapter=%u Native=%u "
              "result=%08lx",
              static_cast<unsigned long long>(state.generation), adapter,
              native_selected() ? 1u : 0u, static_cast<unsigned long>(result));
  return result;
}

// Returns a borrowed pointer: the factory keeps the reference and releases it in its destructor.
// Null means that the system's adapter can no longer be matched to the one the probe recorded.
IDirect3D8* Factory::resolve_native_factory(const ImportedState& state, UINT adapter) {
  const ImportedAdapter& entry = state.adapters[adapter];
  if (!entry.native || !entry.capabilities.available || entry.monitor == nullptr ||
      resolve_monitor(entry.device_name) != entry.monitor) {
    return nullptr;
  }
  // The system factory is made once and reused. Its SDK version stays right after an import,
  // because imports must keep the version. After a failure the pointer stays null, so the next
  // creation tries again.
  if (native_factory_ == nullptr) {
    native_factory_ = native_source_->create_factory(state.sdk_version);
    if (native_factory_ == nullptr) return nullptr;
  }
  // The system's adapter must still be the one discovery saw.
  if (entry.system_ordinal >= native_factory_->GetAdapterCount() ||
      native_factory_->GetAdapterMonitor(entry.system_ordinal) != entry.monitor) {
    return nullptr;
  }
  // The identity can be compared only if the probe recorded one; otherwise the ordinal and the
  // monitor have to be enough.
  if (SUCCEEDED(entry.identifier_results[0])) {
    D3DADAPTER_IDENTIFIER8 now{};
    if (FAILED(native_factory_->GetAdapterIdentifier(entry.system_ordinal, 0, &now))) return nullptr;
    const AdapterIdentifier8& seen = entry.identifiers[0];
    // Vendor, device and identifier GUID must all agree, so another GPU that took over the same
    // ordinal and monitor is refused.
    if (now.VendorId != seen.vendor_id || now.DeviceId != seen.device_id ||
        std::memcmp(&now.DeviceIdentifier, &seen.device_identifier, sizeof(now.DeviceIdentifier)) != 0) {
      return nullptr;
    }
  }
  return native_factory_;
}

// Reads the presentation settings, makes the optional render profile and creates the device with
// both. The parameters must not be null, which create_device has checked.
HRESULT Factory::create_vulkan_device(const DeviceCreationRequest& request, const D3DCAPS8& caps,
                                      D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice8** out) {
  const VulkanPresentationSettings presentation = read_vulkan_presentation_settings();
  log_message(LogLevel::Info,
              "Vulkan presentation policy: fullscreen=%s vsync=%s fps_limit=%u "
              "requested_interval=%08x",
              presentation.exclusive_fullscreen ? "Exclusive" : "Borderless", vsync_name(presentation),
              presentation.fps_limit, parameters->FullScreen_PresentationInterval);

  std::unique_ptr<vk::RenderProfile> profile;
  // Without a profile factory the device receives a null profile.
  if (profile_factory_) {
    // The game calls through a COM interface and expects a result code, so exceptions from the
    // profile factory are turned into one here.
    try {
      profile = profile_factory_();
    } catch (const std::bad_alloc&) {
      log_message(LogLevel::Error, "Render profile allocation failed");
      return E_OUTOFMEMORY;
    } catch (...) {
      log_message(LogLevel::Error, "Render profile factory failed");
      return E_FAIL;
    }
  }
  const HRESULT result =
      create_primitive_device(this, request, parameters, out, &caps, device_presentation(presentation),
                              std::move(profile), device_settings_);
  if (SUCCEEDED(result)) apply_diagnostics_mode(*out);
  log_message(SUCCEEDED(result) ? LogLevel::Info : LogLevel::Error,
              "Vulkan factory CreateDevice: adapter=%u flags=%08lx result=%08lx", request.adapter,
              static_cast<unsigned long>(request.behaviour_flags), static_cast<unsigned long>(result));
  return result;
}

// Replaces the catalog before the first device. The new state is built in full before it is
// stored, so a refused or failed import leaves the current one in use.
bool Factory::import_catalog(const CatalogImportRequest& request, CatalogImportResult* result) {
  if (result != nullptr) *result = CatalogImportResult{};
  if (GetCurrentThreadId() != owner_thread_) return false;
  uint32_t idle = kIdle;
  // The exchange expects exactly kIdle, so it fails during another import, during a device
  // creation and after the first created device.
  if (!activity_.compare_exchange_strong(idle, kImporting, std::memory_order_acq_rel)) return false;

  bool published = false;
  try {
    const State current = snapshot();
    // The generation must be strictly greater: after 5, another 5 is refused and 6 is accepted.
    // Epoch and SDK version must stay the same.
    if (current && current->epoch == request.epoch && current->sdk_version == request.sdk_version &&
        request.generation > current->generation) {
      if (State next = build(request)) {
        // The counts are copied out first, because the next line moves the state away.
        if (result != nullptr) *result = next->result;
        imported_.store(std::move(next));
        published = true;
      }
    }
  } catch (...) {
    log_message(LogLevel::Error, "Startup factory catalog replacement failed");
  }
  // An import can begin only from kIdle, so that is the value to restore on success, on refusal
  // and after an exception.
  activity_.store(kIdle, std::memory_order_release);
  return published;
}

}  // namespace

// The caller receives the factory's first reference. Null is returned when the renderer selection
// is not available or the catalog is refused, and then `result` stays cleared.
Direct3D8* create_vulkan_factory(const CatalogImportRequest& request, ProfileFactory profile_factory,
                                 CatalogImportResult* result, BackendChoice choice,
                                 DeviceSettings settings, std::shared_ptr<NativeFactorySource> source,
                                 MonitorResolver resolver) {
  if (result != nullptr) *result = CatalogImportResult{};
  if (ir::describe_renderer_selection(settings.renderer_selection).status !=
      ir::kRendererAvailable) {
    return nullptr;
  }
  // The factory is made outside the try block, so a failed allocation here reaches the caller as
  // an exception.
  Factory* factory = new Factory(std::move(profile_factory), std::move(choice), std::move(settings));
  try {
    // The build resolves monitors through the installed resolver, so this step comes first.
    factory->install(std::move(source), std::move(resolver));
    std::shared_ptr<const ImportedState> state = factory->build(request);
    if (!state) {
      // This drops the only reference and so deletes the factory.
      factory->Release();
      return nullptr;
    }
    if (result != nullptr) *result = state->result;
    // The state is published last, once the import has succeeded; from here on the queries and the
    // import interface have a state to work with.
    factory->publish_first(std::move(state));
    return factory;
  } catch (...) {
    factory->Release();
    log_message(LogLevel::Error, "Startup factory catalog import failed");
    return nullptr;
  }
}

bool import_startup_catalog(Direct3D8* factory, const CatalogImportRequest& request,
                            CatalogImportResult* result) {
  if (result != nullptr) *result = CatalogImportResult{};
  if (factory == nullptr) return false;
  void* view = nullptr;
  if (FAILED(factory->QueryInterface(kImportControlIid, &view)) || view == nullptr) return false;
  // QueryInterface stored an ImportControl pointer in the void pointer, so the cast must name that
  // same type and not Direct3D8.
  auto* control = static_cast<ImportControl*>(view);
  const bool imported = control->import_catalog(request, result);
  // Gives back the reference that QueryInterface added; the caller's own reference is untouched.
  control->Release();
  return imported;
}

}  // namespace vorla::vk

/*
 * Runs the startup phase in small steps on one thread. begin_launcher_startup_session builds the
 * Session, opens the launcher if enabled and starts the discovery supervisor. Each pump then reads
 * the selection, submits it if its serial is new, hands a pending record to the launcher and
 * applies a finished snapshot. Applying creates the factory or imports into it, chooses the
 * backend and sets the state that take_startup_factory checks. Serials and generations tie a
 * result to the selection it answers.
 */
#include "runtime/startup/startup_session.h"

#include <windows.h>

#include <d3d8.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/effects/render_profile_interface.h"
#include "runtime/d3d8vk/factory/import_control.h"
#include "runtime/d3d8vk/factory/vulkan_factory.h"
#include "runtime/interfaces/interfaces.h"
#include "runtime/launcher/language/discovery_texts.h"
#include "runtime/launcher/language/interface_texts.h"
#include "runtime/launcher/launcher_configuration.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/startup/display/os_displays.h"
#include "runtime/startup/session/discovery_supervisor.h"
#include "runtime/startup/startup_session_testing.h"

namespace vorla::startup {

namespace ui = ::vorla::launcher;
namespace owner = launcher::discovery_owner;

namespace launcher {

// Drops the session's own reference instead of deleting the object, since take_startup_factory
// hands out further references.
struct FactoryRelease {
  void operator()(Direct3D8* factory) const { factory->Release(); }
};
using FactoryRef = std::unique_ptr<Direct3D8, FactoryRelease>;

// The state of one startup, reached through its StartupSession and stepped only on the thread in
// thread_id. The selection's serial says which choice is meant, the generation which request
// answers it; the counters below keep the two in line.
struct Session {
  uint32_t sdk_version = 0;
  uint8_t configured_backend = 1;
  std::wstring runtime_path;
  std::wstring gpu_preference = L"auto";
  StartupDescription description;  // the Vulkan factory's values, unchanged
  uint32_t probe_host_mode = 1;
  std::unique_ptr<owner::Owner> discovery;
  ui::GraphicsSelection selection{0, 1, {}, L"auto"};
  FactoryRef factory;
  uint64_t epoch = 0;
  // Last generation handed out. It grows for a new selection, or for a failure before anything was
  // submitted, but not when a request is sent again.
  uint64_t generation = 0;
  // The serial for which that generation was taken; it already matches the selection while a busy
  // submit is being repeated.
  uint64_t generation_selection_serial = 0;
  // The serial last handed over, accepted or refused; a selection with this serial is not sent
  // again.
  uint64_t submitted_selection_serial = 0;
  // The generation whose results are awaited; snapshots of another one are ignored.
  uint64_t submitted_generation = 0;
  // The last generation turned into a record, be it results or a failure. Zero means none yet, and
  // a confirmed launcher session runs on until that changes.
  uint64_t applied_generation = 0;
  uint64_t vulkan_adapter_mask = 0;
  uint8_t launcher_enabled = 1;
  uint8_t launcher_visible = 1;
  uint8_t launcher_active = 0;
  // Stays set after launcher_active is cleared, so take_startup_factory still knows that there was
  // a launcher that could confirm.
  uint8_t launcher_accepted = 0;
  uint8_t in_step = 0;
  uint8_t launcher_result = 0;
  // The record waiting for the launcher to take it; it counts only while has_pending is set.
  ui::GraphicsStatusRecord pending;
  uint8_t has_pending = 0;
  uint32_t state = kSessionNone;
  DWORD thread_id = 0;

  // The settings callback alone switches this mode on. The launcher then gets the adapter's modes
  // and capabilities in its record, and once it has opened it must confirm before the factory is
  // given out.
  bool game_adapter_mode() const { return description.settings_authority != nullptr; }

  ~Session() {
    if (discovery != nullptr) owner::stop_discovery_owner(discovery.get());
  }
};

}  // namespace launcher

namespace {

using launcher::Session;
using discovery::Catalog;
using ui::DiscoveryMessage;
using ui::DiscoveryText;

constexpr uint32_t kNativeTimeoutMs = 15000;
constexpr uint32_t kVulkanTimeoutMs = 10000;
// Bounds the mode listing, whose search for duplicates goes through the modes already kept.
constexpr uint32_t kMaxListedModes = 16384;

// Starts at 1, so epoch 0 comes up only after the counter has wrapped, and begin refuses it.
std::atomic<uint64_t> g_next_epoch{1};

#if defined(VORLA_TEST_SEAMS)
const DiscoveryChannelForTesting* g_channel = nullptr;
#endif

// In test builds a channel can stand in for the supervisor; requests and status reads then both go
// through it.
uint32_t submit_request(Session& session, owner::Request request) {
#if defined(VORLA_TEST_SEAMS)
  if (g_channel != nullptr) return g_channel->submit(std::move(request));
#endif
  return owner::submit_discovery_request(session.discovery.get(), std::move(request));
}

owner::OwnerStatus read_status(Session& session) {
#if defined(VORLA_TEST_SEAMS)
  if (g_channel != nullptr) return g_channel->read();
#endif
  return owner::read_discovery_status(session.discovery.get());
}

// Ignores case and compares by ordinal value, so the result does not depend on the user's locale.
bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Lower case; "auto" unless exactly 32 hexadecimal digits.
std::wstring normalize_gpu_preference(std::wstring preference) {
  // Lower-cased before the checks, so "AUTO" and identifiers with upper-case digits are accepted
  // too.
  for (wchar_t& unit : preference) {
    if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
  }
  if (preference.empty() || preference == L"auto") return L"auto";
  bool valid = preference.size() == discovery::kGpuIdentifierLength;
  for (const wchar_t unit : preference) {
    valid = valid && ((unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f'));
  }
  if (valid) return preference;
  log_message(LogLevel::Error, "Invalid saved GPU preference; session uses Auto INI_unchanged=1");
  return L"auto";
}

// A failed entry carries the decoded stage and one error number: the probe's own unless that is
// zero, else the Win32 code.
DiscoveryMessage describe_backend_status(const owner::BackendDiscoveryStatus& entry) {
  switch (entry.status) {
    case owner::kStatusPending:
      return DiscoveryText::kCheckingSupport;
    case owner::kStatusAvailable:
      return DiscoveryText::kNone;  // a usable renderer has nothing to report
    case owner::kStatusUnavailable:
      return DiscoveryText::kUnavailableOnDisplay;
    case owner::kStatusTimedOut:
      return DiscoveryText::kTimedOut;
    case owner::kStatusCancelled:
      return DiscoveryText::kCancelled;
    default:
      return {DiscoveryText::kFailed, static_cast<int32_t>(entry.stage),
              entry.error != 0 ? entry.error : static_cast<int32_t>(entry.win32)};
  }
}

// The record's text is the English one, for every reader of the record; the
// launcher shows the message in the interface language of the moment.
void report(ui::GraphicsStatusRecord& record, size_t renderer, uint8_t availability,
            DiscoveryMessage message) {
  record.renderer_status[renderer] = {availability,
                                      ui::discovery_text(message, ui::kLanguageEnglish)};
  record.renderer_messages[renderer] = message;
}

// For failures that keep both renderers from going on, even where a probe succeeded.
void fail_both(ui::GraphicsStatusRecord& record, DiscoveryText text) {
  for (size_t renderer = 0; renderer < record.renderer_status.size(); ++renderer)
    report(record, renderer, ui::kBackendFailed, text);
}

// Turns a failure outside the probes into a finished record. If nothing was submitted yet it takes
// a new generation first, so a supervisor that never started leaves the submitted and the applied
// generation both at 1. As the failure counts as applied, a confirmed launcher no longer waits for
// a result.
void publish_session_failure(Session& session, DiscoveryText message) {
  if (session.submitted_generation == 0) {
    ++session.generation;
    session.submitted_generation = session.generation;
  }
  ui::GraphicsStatusRecord record;
  record.serial = session.selection.serial;
  record.generation = session.submitted_generation;
  fail_both(record, message);
  session.pending = std::move(record);
  session.has_pending = 1;
  session.applied_generation = session.submitted_generation;
  session.state = kSessionFailedWithoutFactory;
}

// Only D3DERR_NOTAVAILABLE is a real no; any other error leaves the question open.
uint8_t texture_answer(HRESULT result) {
  if (SUCCEEDED(result)) return ui::kCapabilityYes;
  return result == D3DERR_NOTAVAILABLE ? ui::kCapabilityNo : ui::kCapabilityUnknown;
}

// Asks the factory about one adapter. Where GetDeviceCaps fails, the filter and shader fields keep
// their defaults, while the format and multisample questions are still asked one by one.
ui::CapabilitySummary query_capability_summary(Direct3D8& factory, UINT adapter) {
  ui::CapabilitySummary summary;
  D3DCAPS8 caps{};
  if (SUCCEEDED(factory.GetDeviceCaps(adapter, D3DDEVTYPE_HAL, &caps))) {
    summary.known = 1;
    summary.texture_filter_caps = caps.TextureFilterCaps;
    summary.max_anisotropy = caps.MaxAnisotropy;
    summary.vertex_shader_version = caps.VertexShaderVersion;
    summary.pixel_shader_version = caps.PixelShaderVersion;
    // Both bits are needed: linear minification without linear mip filtering, or the reverse,
    // counts as no.
    const DWORD trilinear = D3DPTFILTERCAPS_MINFLINEAR | D3DPTFILTERCAPS_MIPFLINEAR;
    summary.trilinear = (caps.TextureFilterCaps & trilinear) == trilinear ? ui::kCapabilityYes
                                                                           : ui::kCapabilityNo;
    // A maximum anisotropy of 1 has no effect, so the filter bit alone is not enough.
    summary.anisotropic =
        (caps.TextureFilterCaps & D3DPTFILTERCAPS_MINFANISOTROPIC) != 0 && caps.MaxAnisotropy > 1
            ? ui::kCapabilityYes
            : ui::kCapabilityNo;
  }
  uint8_t answers[2];
  const D3DFORMAT formats[2] = {D3DFMT_A8R8G8B8, D3DFMT_X8R8G8B8};
  for (int index = 0; index < 2; ++index) {
    answers[index] = texture_answer(factory.CheckDeviceFormat(
        adapter, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, 0, D3DRTYPE_TEXTURE, formats[index]));
  }
  // One clear no decides the answer and a yes needs both formats; a yes together with an unknown
  // stays unknown.
  summary.texture32 =
      answers[0] == ui::kCapabilityNo || answers[1] == ui::kCapabilityNo ? ui::kCapabilityNo
      : answers[0] == ui::kCapabilityYes && answers[1] == ui::kCapabilityYes
          ? ui::kCapabilityYes
          : ui::kCapabilityUnknown;
  for (const BOOL windowed : {FALSE, TRUE}) {
    ui::MultisampleEntry& entry =
        summary.multisample[windowed ? ui::kWindowedMultisample : ui::kFullscreenMultisample];
    // The type's number is also its bit. If 2 and 4 samples are supported, 8 is refused and the
    // rest give other errors, supported becomes 0x14 and listed 0x114. So listed tells a known no
    // from a question without an answer.
    for (uint32_t type = 2; type <= 16; ++type) {
      const HRESULT result = factory.CheckDeviceMultiSampleType(
          adapter, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, windowed, static_cast<D3DMULTISAMPLE_TYPE>(type));
      if (SUCCEEDED(result)) {
        entry.listed |= 1u << type;
        entry.supported |= 1u << type;
      } else if (result == D3DERR_NOTAVAILABLE) {
        entry.listed |= 1u << type;
      }
    }
  }
  return summary;
}

// Zero marks a format the launcher has no bit depth for; record_adapter_modes leaves such modes
// out.
uint32_t bits_of(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
      return 32;
    case D3DFMT_R5G6B5:
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
      return 16;
    default:
      return 0;
  }
}

ui::DisplayModeRecord status_mode(const D3DDISPLAYMODE& mode) {
  return {mode.Width, mode.Height, bits_of(mode.Format), mode.RefreshRate};
}

// The adapter modes the launcher offers in game-adapter mode.
void record_adapter_modes(Direct3D8& factory, UINT adapter, ui::GraphicsStatusRecord& record) {
  D3DDISPLAYMODE current{};
  if (SUCCEEDED(factory.GetAdapterDisplayMode(adapter, &current))) {
    record.desktop_mode = status_mode(current);
  }
  const UINT count = std::min<UINT>(factory.GetAdapterModeCount(adapter), kMaxListedModes);
  for (UINT index = 0; index < count; ++index) {
    D3DDISPLAYMODE mode{};
    if (FAILED(factory.EnumAdapterModes(adapter, index, &mode))) continue;
    const ui::DisplayModeRecord listed = status_mode(mode);
    // A refresh rate of 0 is let through; only a missing size, an unknown depth or a rate above
    // 10000 drops a mode.
    if (listed.width == 0 || listed.height == 0 || listed.bits_per_pixel == 0 ||
        listed.refresh > 10000) {
      continue;
    }
    // Formats are reduced to their bit depth, so one size and rate offered in both R5G6B5 and
    // X1R5G5B5 would otherwise be listed twice with 16 bits.
    bool known = false;
    for (const ui::DisplayModeRecord& seen : record.modes) known |= seen == listed;
    if (!known) record.modes.push_back(listed);
  }
}

// The first adapter whose monitor is the selected display; UINT32_MAX for none.
uint32_t find_selected_adapter(Direct3D8& factory, const std::wstring& display) {
  const UINT count = factory.GetAdapterCount();
  for (UINT adapter = 0; adapter < count; ++adapter) {
    HMONITOR monitor = factory.GetAdapterMonitor(adapter);
    MONITORINFOEXW info{};
    // GetMonitorInfoW fills in szDevice only if cbSize gives the size of the larger structure.
    info.cbSize = sizeof info;
    if (monitor != nullptr && GetMonitorInfoW(monitor, &info) && same_name(info.szDevice, display)) {
      return adapter;
    }
  }
  return UINT32_MAX;
}

// A probe can succeed without an adapter on the chosen display, so an available adapter has to be
// found on that very monitor. No catalog means no.
bool native_available_on(const Catalog* catalog, const std::wstring& display) {
  if (catalog == nullptr) return false;
  for (const discovery::DiscoveryAdapterRecord& adapter : catalog->adapters) {
    if (adapter.capabilities.available && same_name(adapter.monitor_name, display)) return true;
  }
  return false;
}

// Status numbers 0 to 4, pending to timed out, pass through unchanged, so the launcher's
// availability values must keep the same numbering. Cancelled, 5, becomes failed.
uint8_t entry_state(uint32_t status) {
  return status <= owner::kStatusTimedOut ? static_cast<uint8_t>(status) : ui::kBackendFailed;
}

void log_backend(const char* name, uint64_t generation, const owner::BackendDiscoveryStatus& s) {
  // Unavailable is a regular answer from a probe and not an error.
  const bool good = s.status == owner::kStatusAvailable || s.status == owner::kStatusUnavailable;
  log_message(good ? LogLevel::Info : LogLevel::Error,
              "Launcher %s discovery: gen=%llu status=%u transport=%u owner=%u provider=%u "
              "protocol=%u codec=%u stage=%u win32=%lu exit=%lu error=%d elapsed_ms=%llu",
              name, static_cast<unsigned long long>(generation), s.status, s.transport, s.owner,
              s.provider, s.protocol, s.codec, s.stage, static_cast<unsigned long>(s.win32),
              static_cast<unsigned long>(s.exit), s.error,
              static_cast<unsigned long long>(s.elapsed_ms));
}

// Without an execution host the mode and the profiler options keep the defaults of DeviceSettings;
// only the output folder is taken over in either case.
vk::DeviceSettings device_settings(const StartupDescription& description) {
  vk::DeviceSettings settings;
  settings.profiler_output_folder = description.profiling_output_directory;
  if (description.execution_host.has_value()) {
    settings.execution_mode = description.execution_host->execution_mode;
    settings.renderer_selection = description.execution_host->reserved_flag;
    settings.profiler_options = description.execution_host->profiler;
    settings.profiler_options_valid = 1;
  }
  return settings;
}

// The two native callbacks replace the defaults only when they are set; the observer factory is
// copied even when it is null.
vk::BackendChoice backend_choice(const StartupDescription& description) {
  vk::BackendChoice choice;
  if (description.native_selected != nullptr) choice.native_selected = description.native_selected;
  choice.observer_factory = description.presentation_observer_factory;
  if (description.select_native_adapter != nullptr) {
    choice.select_native = description.select_native_adapter;
  }
  return choice;
}

// Creates the factory or imports into it; whether the catalog was admitted.
bool admit_catalog(Session& session, const vk::CatalogImportRequest& request) {
  vk::CatalogImportResult result;
  // The first admitted catalog creates the factory and later ones are imported into the same
  // object, so an interface handed out earlier still belongs to the session's current factory.
  if (session.factory != nullptr) {
    if (!vk::import_startup_catalog(session.factory.get(), request, &result)) return false;
  } else {
    vk::ProfileFactory profiles;
    if (session.description.render_profile_factory != nullptr) {
      profiles = session.description.render_profile_factory;
    }
    session.factory.reset(vk::create_vulkan_factory(request, std::move(profiles), &result,
                                                    backend_choice(session.description),
                                                    device_settings(session.description)));
    if (session.factory == nullptr) return false;
  }
  // Reached only on success, so a refused import leaves the previous mask in place.
  session.vulkan_adapter_mask = result.vulkan_adapter_mask;
  return true;
}

// Turns a complete snapshot into a session state and one pending record. Refusals on the way mark
// both renderers as failed but still end in a record, so the launcher can show why no factory is
// ready.
void apply_discovery_results(Session& session, const owner::Snapshot& snapshot) {
  const uint64_t generation = snapshot.generation;
  ui::GraphicsStatusRecord record;
  record.serial = session.selection.serial;
  record.generation = generation;
  // References into the record, so the report() call that downgrades Native below is seen through
  // them.
  const ui::RendererStatus& native_status = record.renderer_status[ui::kNativeRenderer];
  const ui::RendererStatus& vulkan_status = record.renderer_status[ui::kVulkanRenderer];
  report(record, ui::kNativeRenderer, entry_state(snapshot.native.status),
         describe_backend_status(snapshot.native));
  report(record, ui::kVulkanRenderer, entry_state(snapshot.vulkan.status),
         describe_backend_status(snapshot.vulkan));
  log_backend("Native", generation, snapshot.native);
  log_backend("Vulkan", generation, snapshot.vulkan);
  const std::shared_ptr<const Catalog> native = snapshot.native.catalog;
  const std::shared_ptr<const Catalog> vulkan = snapshot.vulkan.catalog;
  const std::wstring& display = session.selection.display_device_name;

  if (native_status.availability == ui::kBackendReady && !native_available_on(native.get(), display)) {
    report(record, ui::kNativeRenderer, ui::kBackendUnavailable,
           DiscoveryText::kNativeUnavailableOnDisplay);
  }
  const bool native_usable = native_status.availability == ui::kBackendReady;
  const bool vulkan_usable = vulkan_status.availability == ui::kBackendReady;
  const bool want_vulkan = session.selection.api == 1;
  // A wish for Vulkan falls back to Native when Vulkan is not usable, but not the other way round.
  // With Native asked for and only Vulkan usable, nothing is selected and the state becomes
  // kSessionEndedWithoutFactory, although the catalog is still admitted.
  const bool vulkan_selected = want_vulkan && vulkan_usable;
  const bool native_selected = !vulkan_selected && native_usable && (!want_vulkan || !vulkan_usable);
  const bool selected = vulkan_selected || native_selected;
  uint32_t state = kSessionEndedWithoutFactory;

  // A lambda, so that a refusal can return early and still reach the shared end, which stores the
  // state and the record. On an early return state keeps its value from above.
  [&] {
    if (!native_usable && !vulkan_usable) return;
    vk::CatalogImportRequest request;
    request.epoch = session.epoch;
    request.generation = generation;
    request.sdk_version = session.sdk_version;
    // Either pointer can be null, because a probe without a decoded reply has no catalog.
    request.native_result = native;
    request.vulkan_result = vulkan;
    if (!admit_catalog(session, request)) {
      fail_both(record, DiscoveryText::kCatalogNotAdmitted);
      return;
    }
    Direct3D8& factory = *session.factory;
    // The index follows the factory's own numbering, so the lookup has to come after the catalog
    // was admitted.
    const uint32_t adapter = find_selected_adapter(factory, display);
    if (adapter == UINT32_MAX) {
      fail_both(record, DiscoveryText::kNoFrontendAdapter);
      return;
    }
    if (session.description.select_backend != nullptr &&
        !session.description.select_backend(vulkan_selected, adapter,
                                             session.vulkan_adapter_mask)) {
      fail_both(record, DiscoveryText::kSelectionRefused);
      return;
    }
    // The display list is built from the factory here; in game-adapter mode the modes travel in
    // the record instead.
    if (session.launcher_active && !session.game_adapter_mode()) {
      ui::build_display_choices(platform_interface(&factory));
    }
    if (session.game_adapter_mode()) {
      record_adapter_modes(factory, adapter, record);
      // The catalog fields count only with both a display and an index.
      record.catalog_display_name = display;
      record.native_index = static_cast<int32_t>(adapter);
      record.has_catalog = display.empty() ? 0 : 1;
      if (selected) {
        record.capabilities = query_capability_summary(factory, adapter);
        const ui::CapabilitySummary& c = record.capabilities;
        log_message(LogLevel::Debug,
                    "Launcher selected frontend capabilities: generation=%llu adapter=%u backend=%u "
                    "device_caps=%u texture32=%u trilinear=%u anisotropy=%u max_anisotropy=%u "
                    "triple=%u msaa_full_known=%08x msaa_full=%08x msaa_window_known=%08x "
                    "msaa_window=%08x",
                    static_cast<unsigned long long>(generation), adapter, vulkan_selected ? 1u : 0u,
                    c.known, c.texture32, c.trilinear, c.anisotropic, c.max_anisotropy, c.triple,
                    c.multisample[ui::kFullscreenMultisample].listed,
                    c.multisample[ui::kFullscreenMultisample].supported,
                    c.multisample[ui::kWindowedMultisample].listed,
                    c.multisample[ui::kWindowedMultisample].supported);
      }
    }
    state = selected ? kSessionFactoryReady : kSessionEndedWithoutFactory;
    record.effective_renderer_known = state == kSessionFactoryReady ? 1 : 0;
    record.effective_renderer = vulkan_selected ? 1 : 0;
  }();

  session.state = state;
  // Runs after a refusal or with Native selected too, so the launcher can still list the GPUs that
  // were found.
  if (vulkan != nullptr) {
    for (const discovery::DiscoveryGpuRecord& gpu : vulkan->gpus) {
      record.gpus.push_back({gpu.identifier, gpu.name});
    }
  }
  record.native_binding_message = DiscoveryText::kWaitingForConfigurationHandlers;
  record.native_binding_text = ui::discovery_text(record.native_binding_message, ui::kLanguageEnglish);
  record.native_binding_state = ui::kBackendChecking;
  session.pending = std::move(record);
  session.has_pending = 1;
  // Keeps read_and_apply from applying the same snapshot again on the next step.
  session.applied_generation = generation;
  log_message(state == kSessionFactoryReady ? LogLevel::Info : LogLevel::Error,
              "Launcher startup catalog: SDK=%u generation=%llu Native=%u Vulkan=%u selected=%s "
              "factory=%u",
              session.sdk_version, static_cast<unsigned long long>(generation),
              native_usable ? 1u : 0u, vulkan_usable ? 1u : 0u,
              vulkan_selected ? "Vulkan" : "Native", session.factory != nullptr ? 1u : 0u);
}

// Hands the pending record to the launcher; false when the launcher kept
// it back, which ends the step.
bool deliver_pending(Session& session) {
  if (!session.has_pending) return true;
  // A record the launcher does not take stays pending for the next step. With no active launcher
  // there is nobody to show it to, and it is dropped.
  if (session.launcher_active && !ui::apply_launcher_graphics_result(session.pending)) return false;
  session.pending = {};
  session.has_pending = 0;
  return true;
}

// Busy or no snapshot only means asking again on the next step. A snapshot is applied once, and
// only if it belongs to the last submitted generation and both backends are past pending, so a
// quick Native result waits for Vulkan.
void read_and_apply(Session& session) {
  const owner::OwnerStatus status = read_status(session);
  if (status.result == owner::kBusy || status.result == owner::kNoSnapshot) return;
  if (status.result == owner::kAccepted && status.snapshot != nullptr) {
    const owner::Snapshot& snapshot = *status.snapshot;
    if (snapshot.generation == session.submitted_generation &&
        snapshot.generation != session.applied_generation &&
        snapshot.native.status != owner::kStatusPending &&
        snapshot.vulkan.status != owner::kStatusPending) {
      apply_discovery_results(session, snapshot);
    }
    return;
  }
  // The failure has been reported already; without this check each further step would publish it
  // again.
  if (session.state == kSessionFailedWithoutFactory) return;
  log_message(LogLevel::Error,
              "Launcher discovery supervisor failed: result=%u phase=%u stage=%u win32=%lu",
              status.result, status.phase, status.failure_stage,
              static_cast<unsigned long>(status.win32_error));
  publish_session_failure(session, DiscoveryText::kWorkerStopped);
}

// Submits the selection when it is new; false ends the step.
bool submit_selection(Session& session, const ui::GraphicsSelection& selection) {
  if (selection.serial == session.submitted_selection_serial) return true;
  // Serial 1 takes generation 1. If the supervisor is busy, the next step finds the serial here
  // and sends generation 1 again instead of using up another number.
  if (selection.serial != session.generation_selection_serial) {
    // The supervisor accepts only growing generations, so the counter must not wrap to 0.
    if (session.generation == UINT64_MAX) {
      session.state = kSessionFailedWithoutFactory;
      return false;
    }
    ++session.generation;
    session.generation_selection_serial = selection.serial;
  }
  owner::Request request;
  request.runtime_path = session.runtime_path;
  request.generation = session.generation;
  request.sdk_version = session.sdk_version;
  request.vulkan_options = 0;
  request.display_device_name = selection.display_device_name;
  request.gpu_preference = selection.gpu_preference;
  request.native_timeout_ms = kNativeTimeoutMs;
  request.vulkan_timeout_ms = kVulkanTimeoutMs;
  request.host_mode = session.probe_host_mode;
  const uint32_t result = submit_request(session, std::move(request));
  if (result == owner::kBusy) return false;  // the same generation goes again next step
  // From here the selection counts as submitted, whether accepted or refused. A record still
  // pending answers an older selection and is dropped.
  session.pending = {};
  session.has_pending = 0;
  session.selection = selection;
  session.submitted_selection_serial = selection.serial;
  session.submitted_generation = session.generation;
  if (result == owner::kAccepted) {
    session.state = kSessionRunning;
    return true;
  }
  log_message(LogLevel::Error, "Launcher discovery request refused: generation=%llu result=%u",
              static_cast<unsigned long long>(session.generation), result);
  publish_session_failure(session, DiscoveryText::kRequestRefused);
  return false;
}

// Handles the launcher's confirmation or quit first, then a new selection, the pending record and
// last the supervisor's status. Delivery comes before reading, so a record the launcher kept back
// is not overwritten, and one built in this step is delivered on the next.
void step_launcher_startup_session(Session& session) {
  // The launcher holds a pump callback that leads back here, so a call can arrive while a step is
  // under way; such a call does nothing, nor does one from another thread.
  if (GetCurrentThreadId() != session.thread_id || session.in_step) return;
  session.in_step = 1;
  // Clears the flag on each return and also when the step throws; a flag left set would block
  // every later step.
  struct Clear {
    uint8_t& flag;
    ~Clear() { flag = 0; }
  } clear{session.in_step};

  // A launcher that confirmed before any result was applied leaves the
  // session running without it until the first complete result is applied.
  const bool confirmed = session.game_adapter_mode() && session.launcher_result == ui::kLauncherConfirmed;
  // The work is done and discovery has been told to stop. Going on would read kStopped from it and
  // report that as a failure.
  if (confirmed && session.applied_generation != 0) return;
  if (session.launcher_active) {
    if (session.game_adapter_mode()) {
      session.launcher_result = ui::launcher_configuration_result();
      if (session.launcher_result == ui::kLauncherConfirmed) {
        if (session.applied_generation != 0) owner::stop_discovery_owner(session.discovery.get());
        ui::retire_modern_launcher();
        session.launcher_active = 0;
        if (session.applied_generation != 0) return;
      }
    }
    if (session.launcher_active && ui::launcher_quit_requested()) {
      owner::stop_discovery_owner(session.discovery.get());
      session.launcher_result = 2;
      session.state = kSessionUserQuit;
      return;
    }
  }
  // The supervisor could not be started, so the failure record is all there is to deliver.
  if (session.discovery == nullptr) {
    deliver_pending(session);
    return;
  }
  // Without an active launcher the session's own selection stands; once submitted, its serial
  // matches and nothing new is sent.
  ui::GraphicsSelection selection = session.selection;
  if (session.launcher_active && !ui::read_launcher_graphics_selection(selection)) return;
  if (!submit_selection(session, selection)) return;
  if (!deliver_pending(session)) return;
  read_and_apply(session);
  // Completes an early confirmation: the first result has now been applied, so discovery can end.
  if (session.game_adapter_mode() && session.launcher_result == ui::kLauncherConfirmed &&
      session.applied_generation != 0) {
    owner::stop_discovery_owner(session.discovery.get());
  }
}

void log_refusal(uint32_t stage, uint32_t category, uint32_t code, uint32_t sdk) {
  log_message(LogLevel::Error,
              "Launcher startup session refused: stage=%u category=%u code=%u SDK=%u", stage,
              category, code, sdk);
}

// The session's launcher, when enabled; whether it accepted its window.
bool start_launcher(Session& session, StartupSession& holder, const MonitorList& monitors) {
  log_message(LogLevel::Debug, "Launcher OS display labels begin");
  std::vector<OsDisplayRecord> choices = build_os_display_choices(monitors, session.game_adapter_mode());
  log_message(LogLevel::Debug, "Launcher OS display labels complete: choices=%zu selected_source=%u",
              choices.size(), session.selection.display_device_name.empty() ? 0u : 1u);
  log_message(LogLevel::Debug, "Launcher requested CPU UI begin: enabled=1");
  ui::LauncherStartup startup;
  startup.epoch = session.epoch;
  startup.selection = session.selection;
  startup.display_choices = std::move(choices);
  startup.visible = session.launcher_visible;
  startup.settings_backend_factory = session.description.settings_authority;
  if (session.description.session_pump != nullptr) {
    startup.pump = session.description.session_pump;
  } else {
    // Holds the holder by reference, so the holder must outlive the launcher. holder.session_ is
    // set only after the launcher was created, so a pump during creation finds no session and does
    // nothing.
    startup.pump = [&holder] { pump_launcher_startup_session(holder); };
  }
  const bool accepted = ui::create_launcher_configuration_owner(std::move(startup));
  log_message(accepted ? LogLevel::Debug : LogLevel::Error,
              "Launcher requested CPU UI result: accepted=%u discovery_continues=1",
              accepted ? 1u : 0u);
  return accepted;
}

}  // namespace

// Sets up the session in stages and installs it in the holder before the first step. Returns true
// only if the supervisor was created. If it was not, the session stays in the holder in a failed
// state so that the launcher can show the reason, and another begin is refused until it is
// destroyed.
bool begin_launcher_startup_session(StartupSession& holder, StartupDescription description) {
  const uint32_t sdk = description.sdk_version;
  if (holder.session_ != nullptr) {
    log_refusal(1, 1, 1, sdk);
    return false;
  }
  // The same two values that validate_discovery_request accepts; another one would only be refused
  // later.
  if (sdk != 120 && sdk != 220) {
    log_refusal(1, 1, 2, sdk);
    return false;
  }
  log_message(LogLevel::Info, "Launcher startup session begin: SDK=%u launcher_enabled=%u visible=%u",
              sdk, description.launcher_enabled, 1u);
  // Follows the step under way, so the handlers at the end can log where an exception came from.
  uint32_t stage = 2;
  try {
    auto session = std::make_unique<Session>();
    session->thread_id = GetCurrentThreadId();
    session->epoch = g_next_epoch.fetch_add(1);
    if (session->epoch == 0) {
      log_message(LogLevel::Error, "Launcher startup epoch refused: stage=%u category=%u code=3", 2u,
                  1u);
      return false;
    }

    stage = 3;
    session->sdk_version = sdk;
    session->configured_backend = description.vulkan_configured != 0 ? 1 : 0;
    // Copied, not moved, because the description goes into the session whole a few lines below;
    // these reads must come before that move.
    session->runtime_path = description.discovery_endpoint;
    session->gpu_preference = normalize_gpu_preference(description.gpu_preference);
    session->launcher_enabled = description.launcher_enabled != 0 ? 1 : 0;
    session->launcher_visible = 1;
    session->description = std::move(description);

    stage = 4;
    const MonitorList monitors = enumerate_os_monitors();
    if (monitors.allocation_failed) {
      log_message(LogLevel::Error,
                  "Launcher startup display allocation failed: stage=%u category=%u code=1", 4u, 2u);
      return false;
    }
    // Differs from the zero serials the session starts with, so the first step sees a new
    // selection.
    session->selection.serial = 1;
    session->selection.api = session->configured_backend;
    session->selection.display_device_name = choose_startup_display(
        monitors, session->launcher_enabled != 0, session->game_adapter_mode());
    session->selection.gpu_preference = session->gpu_preference;

    stage = 5;
    if (session->launcher_enabled) {
      // A launcher that does not accept its window does not end the session; discovery goes on
      // without it.
      session->launcher_active = start_launcher(*session, holder, monitors) ? 1 : 0;
      session->launcher_accepted = session->launcher_active;
    } else {
      log_message(LogLevel::Debug, "Launcher CPU UI disabled: enabled=0 discovery_continues=1");
    }

    stage = 7;
    log_message(LogLevel::Debug, "Launcher discovery supervisor start begin: cpu_ui_accepted=%u",
                session->launcher_active);
    owner::SupervisorStartResult start;
    session->discovery = owner::start_discovery_supervisor(start);
    const bool created = session->discovery != nullptr;
    session->state = created ? kSessionRunning : kSessionFailedWithoutFactory;
    // Keeps the session within reach after release() has passed its ownership to the holder.
    Session& installed = *session;
    holder.session_ = session.release();
    log_message(created ? LogLevel::Debug : LogLevel::Error,
                "Launcher discovery supervisor start result: owner_created=%u stage=%u win32=%lu "
                "cpu_ui_accepted=%u",
                created ? 1u : 0u, start.stage, static_cast<unsigned long>(start.win32_error),
                installed.launcher_active);
    if (!created) {
      log_message(LogLevel::Error, "Launcher discovery supervisor start failed: stage=%u win32=%lu",
                  start.stage, static_cast<unsigned long>(start.win32_error));
      publish_session_failure(installed, DiscoveryText::kWorkerNotStarted);
    }

    stage = 8;
    log_message(LogLevel::Debug, "Launcher discovery initial request begin");
    // Steps once right away, so the first request goes out without waiting for the next pump.
    pump_launcher_startup_session(holder);
    log_message(LogLevel::Debug,
                "Launcher discovery initial request result: session=%u owner_created=%u "
                "cpu_ui_accepted=%u",
                installed.state, installed.discovery != nullptr ? 1u : 0u, installed.launcher_active);
    return installed.discovery != nullptr;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Launcher startup session failed: stage=%u category=%u code=1",
                stage, 2u);
  } catch (...) {
    log_message(LogLevel::Error, "Launcher startup session failed: stage=%u category=%u code=1",
                stage, 3u);
  }
  return false;
}

// Steps the session and keeps exceptions from reaching the caller: they become a failed state
// instead. The log line is thinned because a pump that fails once may fail on each call.
void pump_launcher_startup_session(StartupSession& holder) {
  Session* session = holder.session();
  if (session == nullptr) return;
  try {
    step_launcher_startup_session(*session);
  } catch (...) {
    session->state = kSessionFailedWithoutFactory;
    log_error_thinned("launcher_startup_session",
                      "Launcher startup session failed while transferring owned graphics metadata");
  }
}

// In game-adapter mode the launcher's own result counts as well, so the thread is free as soon as
// the launcher is no longer running, even before the next step clears launcher_active.
bool launcher_owns_current_thread(const StartupSession& holder) {
  const Session* session = holder.session();
  if (session == nullptr || !session->launcher_active ||
      GetCurrentThreadId() != session->thread_id) {
    return false;
  }
  return !session->game_adapter_mode() || ui::launcher_configuration_result() == ui::kLauncherRunning;
}

uint32_t startup_session_state(const StartupSession& holder) {
  const Session* session = holder.session();
  return session != nullptr ? session->state : kSessionNone;
}

// The caller gets a reference of its own and has to release it; the session keeps its reference
// until it is destroyed. Null means not ready or not yet confirmed, and the caller can ask again
// later.
IDirect3D8* take_startup_factory(StartupSession& holder) {
  Session* session = holder.session();
  if (session == nullptr || session->state != kSessionFactoryReady || session->factory == nullptr) {
    return nullptr;
  }
  // Only a launcher that took its window can confirm; without one nobody
  // would ever release the factory.
  if (session->game_adapter_mode() && session->launcher_accepted &&
      session->launcher_result != ui::kLauncherConfirmed) {
    return nullptr;
  }
  session->factory->AddRef();
  return platform_interface(session->factory.get());
}

// Stops discovery and marks the session as ended by the user. The launcher is retired only when
// the call comes on the session's thread. The Session object stays in the holder until it is
// destroyed.
void quit_launcher_startup_session(StartupSession& holder) {
  Session* session = holder.session();
  if (session == nullptr) return;
  owner::stop_discovery_owner(session->discovery.get());
  if (session->launcher_active && GetCurrentThreadId() == session->thread_id) {
    ui::retire_modern_launcher();
    session->launcher_active = 0;
  }
  session->state = kSessionUserQuit;
}

// Empties the holder before the delete, so a call that comes back through it during destruction
// finds no session. An empty holder is fine. Discovery is told to stop but is not waited for.
void destroy_launcher_startup_session(StartupSession& holder) {
  delete std::exchange(holder.session_, nullptr);
}

#if defined(VORLA_TEST_SEAMS)
// The channel is neither copied nor owned, so it must stay alive until another pointer or null is
// set.
void use_discovery_channel_for_testing(const DiscoveryChannelForTesting* channel) {
  g_channel = channel;
}

uint64_t session_epoch_for_testing(const StartupSession& holder) {
  return holder.session() != nullptr ? holder.session()->epoch : 0;
}
#endif

}  // namespace vorla::startup

#pragma once
// The launcher's configuration owner as the startup session uses it: the
// graphics selection the user makes, the status record the session hands
// back for each discovery outcome, and the launcher's lifecycle on the
// game's main thread.
//
// The owner runs the launcher's settings window on a thread of its own while
// the game's main thread steps the configuration. Test builds can script the
// launcher's answers instead, for the session's own tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/launcher/language/discovery_texts.h"
#include "runtime/launcher/renderer_status.h"
#include "runtime/startup/display/os_display_list.h"

namespace vorla::launcher {

namespace startup {
class SettingsBackend;
}  // namespace startup

// What the user chose. A discovery result answers it by carrying its serial.
struct GraphicsSelection {
  uint64_t serial = 0;
  uint8_t api = 0;  // 1 Vulkan, 0 native Direct3D 8
  std::wstring display_device_name;
  std::wstring gpu_preference;  // "auto" or a GPU record's identifier
  bool operator==(const GraphicsSelection&) const = default;
};

// Policy bytes of a capability summary.
inline constexpr uint8_t kCapabilityUnknown = 0;
inline constexpr uint8_t kCapabilityNo = 1;
inline constexpr uint8_t kCapabilityYes = 2;

// Bit 0 (no multisampling) is always set; bit n (2 to 16) stands for n
// samples. `supported` is a subset of `listed`.
struct MultisampleEntry {
  uint32_t listed = 1;
  uint32_t supported = 1;
  bool operator==(const MultisampleEntry&) const = default;
};

inline constexpr size_t kFullscreenMultisample = 0;
inline constexpr size_t kWindowedMultisample = 1;

// What the device of the selected renderer supports.
struct CapabilitySummary {
  uint8_t known = 0;  // 0: the next four fields, trilinear and anisotropic are 0
  uint32_t texture_filter_caps = 0;
  uint32_t max_anisotropy = 0;
  uint32_t vertex_shader_version = 0;
  uint32_t pixel_shader_version = 0;
  uint8_t texture32 = kCapabilityUnknown;
  uint8_t triple = kCapabilityUnknown;
  uint8_t trilinear = kCapabilityUnknown;
  uint8_t anisotropic = kCapabilityUnknown;
  std::array<MultisampleEntry, 2> multisample;  // full-screen, windowed
  bool operator==(const CapabilitySummary&) const = default;
};

// Availabilities of a renderer status.
inline constexpr uint8_t kBackendChecking = 0;
inline constexpr uint8_t kBackendReady = 1;
inline constexpr uint8_t kBackendUnavailable = 2;
inline constexpr uint8_t kBackendFailed = 3;
inline constexpr uint8_t kBackendTimedOut = 4;

inline constexpr size_t kNativeRenderer = 0;
inline constexpr size_t kVulkanRenderer = 1;

struct GpuRecord {
  std::wstring identifier;  // as the Vulkan capability query reports it; never "auto"
  std::wstring label;
};

using DisplayModeRecord = ::vorla::startup::DisplayModeRecord;
using OsDisplayRecord = ::vorla::startup::OsDisplayRecord;
using DisplayPosition = ::vorla::startup::DisplayPosition;

// One graphics discovery result for one selection. A text that the session
// reports comes with what it says: the text itself is the English, which
// every reader but the user's eye takes, and the launcher shows the message
// in the interface language of the moment it shows it.
struct GraphicsStatusRecord {
  uint64_t serial = 0;      // of the selection it answers
  uint64_t generation = 0;  // 0: no result
  std::array<RendererStatus, 2> renderer_status;  // native, Vulkan
  std::array<DiscoveryMessage, 2> renderer_messages;
  uint8_t effective_renderer_known = 0;
  uint8_t effective_renderer = 1;  // 1 Vulkan, 0 native
  uint8_t native_binding_state = 0;  // same scale as a renderer's availability
  std::wstring native_binding_text;
  DiscoveryMessage native_binding_message;
  std::vector<GpuRecord> gpus;
  // The display the native catalog describes; filled exactly when has_catalog.
  std::wstring catalog_display_name;
  int32_t native_index = -1;
  DisplayModeRecord desktop_mode{0, 0, 32, 0};
  std::vector<DisplayModeRecord> modes;
  uint8_t has_catalog = 0;
  CapabilitySummary capabilities;
};

// The operations the startup session uses on these records. An assignment
// moves: the source keeps its scalars and is left with empty strings and
// vectors; assigning a record to itself changes nothing.
GraphicsStatusRecord init_graphics_status_record();
CapabilitySummary init_capability_summary();
void assign_graphics_status_record(GraphicsStatusRecord& target, GraphicsStatusRecord& source);
void assign_graphics_selection(GraphicsSelection& target, GraphicsSelection& source);
// Release the strings and vectors, leaving them empty.
void destroy_graphics_status_record(GraphicsStatusRecord& record);
void destroy_os_display_record(OsDisplayRecord& record);
// Every record, then the vector's storage.
void destroy_display_mode_list(std::vector<OsDisplayRecord>& records);

using SettingsBackendFactory = std::unique_ptr<startup::SettingsBackend> (*)();

// What the startup session asks the launcher for; checked before use.
struct LauncherConfigurationRequest {
  uint64_t epoch = 0;  // nonzero
  GraphicsSelection selection;
  std::vector<OsDisplayRecord> display_choices;  // 1 to 64, device names distinct
  uint8_t visible = 1;
  SettingsBackendFactory settings_backend_factory = nullptr;  // set in game-adapter mode
  std::function<void()> pump;  // keeps the session moving from the launcher's own loop
};
using LauncherStartup = LauncherConfigurationRequest;

// Whether the request's bounds hold.
bool validate_configuration_request(const LauncherConfigurationRequest& request);

// Configuration results.
inline constexpr uint8_t kLauncherRunning = 0;
inline constexpr uint8_t kLauncherConfirmed = 1;

// Builds the launcher on the calling thread; whether it accepted its window.
bool create_launcher_configuration_owner(LauncherStartup startup);
// Takes the record when it matches the current selection and is newer than
// the last one shown; false leaves it to the caller to offer again.
bool apply_launcher_graphics_result(GraphicsStatusRecord record);
uint8_t launcher_configuration_result();
// True when the launcher ended without starting the game.
bool launcher_quit_requested();
// The launcher's current selection; false when it has none.
bool read_launcher_graphics_selection(GraphicsSelection& out);
// Settles the launcher's result and removes its windows and hooks.
void retire_modern_launcher();
// One configuration step on the owner thread: the startup export's poll and
// the owner window's timer call it.
void run_launcher_configuration_step();

// What the startup session reads after the launcher is gone, for the thread
// that owned it.
struct RetiredLauncherResult {
  uint32_t owner_thread = 0;
  uint8_t quit = 0;
  uint8_t result = 0;
};

// A launcher whose answers a test sets, and which keeps what it was given.
struct LauncherScript {
  bool accept_window = true;
  uint8_t configuration_result = kLauncherRunning;
  bool quit_requested = false;
  bool has_selection = true;
  GraphicsSelection selection;  // used once its serial is not 0
  bool take_results = true;

  bool created = false;
  LauncherStartup startup;
  std::vector<GraphicsStatusRecord> applied;
  uint32_t retired = 0;
};

struct LauncherHostDescription;

#if defined(VORLA_TEST_SEAMS)
// Null restores the real launcher.
void script_launcher_for_testing(LauncherScript* script);
// The host record the owner reads; null restores the runtime's own.
void set_owner_host_description_for_testing(const LauncherHostDescription* host);
#endif

}  // namespace vorla::launcher

#pragma once
// The launcher's configuration owner as the startup session uses it: the
// graphics selection the user makes, the status record the session hands
// back for each discovery outcome, and the launcher's lifecycle on the
// game's main thread.
//
// The launcher window is not part of the runtime yet: the owner refuses to
// open, so a session runs as with `[Launcher] Enabled=0` after its begin
// step. Test builds can script the launcher's answers instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/startup/display/os_display_list.h"

namespace vorla::launcher {

class GameSettingsBackend;

struct GraphicsSelection {
  uint64_t selection_id = 0;  // changes whenever the user changes a graphics setting
  uint8_t api = 1;            // 1 Vulkan, 0 Native
  std::wstring display_device_name;
  std::wstring gpu_preference = L"auto";
  bool operator==(const GraphicsSelection&) const = default;
};

// Tri-state capability answers.
inline constexpr uint8_t kCapabilityUnknown = 0;
inline constexpr uint8_t kCapabilityNo = 1;
inline constexpr uint8_t kCapabilityYes = 2;

struct MultisampleSupport {
  uint32_t known_mask = 1;  // bit n: multisample type n
  uint32_t supported_mask = 1;
  bool operator==(const MultisampleSupport&) const = default;
};

// What the launcher shows of the selected adapter.
struct CapabilitySummary {
  uint8_t device_caps_known = 0;
  uint32_t texture_filter_caps = 0;
  uint32_t max_anisotropy = 0;
  uint32_t vertex_shader_version = 0;
  uint32_t pixel_shader_version = 0;
  uint8_t textures_32_bit = kCapabilityUnknown;
  uint8_t triple_buffering = kCapabilityUnknown;
  uint8_t trilinear = kCapabilityUnknown;
  uint8_t anisotropic = kCapabilityUnknown;
  MultisampleSupport fullscreen;
  MultisampleSupport windowed;
  bool operator==(const CapabilitySummary&) const = default;
};

// Back-end states of a status record.
inline constexpr uint8_t kBackendChecking = 0;
inline constexpr uint8_t kBackendReady = 1;
inline constexpr uint8_t kBackendUnavailable = 2;
inline constexpr uint8_t kBackendFailed = 3;
inline constexpr uint8_t kBackendTimedOut = 4;

struct BackendStatusEntry {
  uint8_t state = kBackendChecking;
  std::wstring text;
};

struct StatusDisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 32;
  uint32_t refresh_rate = 0;
  bool operator==(const StatusDisplayMode&) const = default;
};

// One discovery outcome as the launcher shows it.
struct GraphicsStatusRecord {
  uint64_t selection_id = 0;
  uint64_t generation = 0;
  BackendStatusEntry native;
  BackendStatusEntry vulkan;
  uint8_t factory_ready = 0;
  uint8_t vulkan_selected = 1;
  uint8_t message_flag = 0;
  std::wstring general_message;
  std::vector<std::pair<std::wstring, std::wstring>> gpus;  // identifier, name
  std::wstring selected_display_device_name;
  uint32_t adapter_index = UINT32_MAX;
  StatusDisplayMode current_mode;
  std::vector<StatusDisplayMode> modes;
  uint8_t modes_valid = 0;
  CapabilitySummary capabilities;
};

using SettingsBackendFactory = std::shared_ptr<GameSettingsBackend> (*)();

struct LauncherStartup {
  uint64_t epoch = 0;
  GraphicsSelection selection;
  std::vector<startup::DisplayChoice> display_choices;
  uint8_t visible = 1;
  SettingsBackendFactory settings_backend_factory = nullptr;  // set in game-adapter mode
  std::function<void()> pump;  // keeps the session moving from the launcher's own loop
};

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

// A launcher whose answers a test sets, and which keeps what it was given.
struct LauncherScript {
  bool accept_window = true;
  uint8_t configuration_result = kLauncherRunning;
  bool quit_requested = false;
  bool has_selection = true;
  GraphicsSelection selection;  // used once selection_id is not 0
  bool take_results = true;

  bool created = false;
  LauncherStartup startup;
  std::vector<GraphicsStatusRecord> applied;
  uint32_t retired = 0;
  uint32_t display_list_builds = 0;
};

#if defined(VORLA_TEST_SEAMS)
// Null restores the launcher that refuses to open.
void script_launcher_for_testing(LauncherScript* script);
#endif

}  // namespace vorla::launcher

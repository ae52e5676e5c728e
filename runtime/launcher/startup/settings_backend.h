#pragma once
// What the launcher asks of the game it serves, without knowing the game:
// it describes the current graphics situation, receives the rows to show,
// sends back one action at a time and finally asks for Play or gives the
// start up. All calls arrive on the launcher's owner thread.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/launcher/launcher_configuration.h"
#include "runtime/launcher/renderer_status.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher::startup {

// The graphics situation the launcher builds before every call.
struct SettingsDescribeRequest {
  uint64_t epoch = 0;
  uint64_t graphics_generation = 0;  // Play needs it nonzero
  uint8_t saved_renderer = 1;        // 1 Vulkan, 0 native
  uint8_t renderer_fallback = 0;     // nonzero: the renderer in use is effective_renderer
  uint8_t effective_renderer = 1;
  std::array<RendererStatus, 2> renderer_status;  // native, Vulkan
  std::wstring display_name;
  std::wstring gpu_preference;
  int32_t adapter_index = -1;  // in the native display catalog
  DisplayModeRecord desktop_mode{0, 0, 32, 0};
  std::vector<DisplayModeRecord> modes;
  uint8_t catalog_matches = 0;  // the modes belong to the selected display
  CapabilitySummary capabilities;
};

// Whether the renderer in use is Vulkan.
inline bool vulkan_selected(const SettingsDescribeRequest& request) {
  return (request.renderer_fallback != 0 ? request.effective_renderer : request.saved_renderer) == 1;
}

struct SettingsDescription {
  std::vector<SnapshotRow> rows;
  uint8_t play_ready = 0;
  std::wstring play_blocked_text;  // why Play is not possible, or empty
};

class SettingsBackend {
 public:
  virtual ~SettingsBackend() = default;
  // Never fails: missing data shows as disabled rows and texts.
  virtual SettingsDescription describe_settings(const SettingsDescribeRequest& request) = 0;
  // One of the ActionResult codes; `message` is filled with the reason for 4.
  virtual uint8_t apply_change(const SettingsDescribeRequest& request, const HostAction& action,
                               std::wstring& message) = 0;
  // 1 when the game's startup was armed with the selection; 0 with `message`.
  virtual uint8_t play(const SettingsDescribeRequest& request, std::wstring& message) = 0;
  // Gives the armed start up again.
  virtual void cancel() = 0;
};

}  // namespace vorla::launcher::startup

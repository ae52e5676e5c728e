#pragma once
// The runtime's own settings that the launcher edits in the configuration
// file: presentation, the overhaul features, two fixes, logging and
// diagnostics, raw mouse input and the interface language. Read once per
// settings backend; each cached field follows only a successful write.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/window/presentation_settings.h"
#include "runtime/launcher/startup/settings_backend.h"

namespace vorla::launcher {

struct ConfigFileSettings {
  VulkanPresentationSettings native_presentation;  // VSync from [Native]
  VulkanPresentationSettings vulkan_presentation;
  uint32_t fps_choice = 144;
  uint8_t raw_mouse = 0;
  uint32_t mouse_dpi = 800;
  uint32_t mouse_sensitivity = 100;
  uint8_t lock_mouse_axes = 1;
  uint8_t remastered_fonts = 1;
  uint8_t skip_startup_movies = 0;
  uint8_t gtao = 0;
  uint32_t gtao_divisor = 2;
  uint8_t ragdoll_collisions = 0;
  uint32_t hud_safe_area = 2;  // 0 "16:9", 1 "21:9", 2 "32:9"
  uint8_t shootdodge_shoulders = 0;
  uint8_t disable_letterbox = 0;
  uint8_t artwork_pack = 1;
  uint32_t log_level = 2;
  uint32_t diagnostics_mode = 2;  // 0 overlay, 1 diagnostics, 2 none
};

// Invalid values fall back to their defaults, with their log lines.
ConfigFileSettings read_config_file_settings();

// The presentation, overhaul, fixes, diagnostics and mouse rows.
void append_config_rows(const ConfigFileSettings& settings, const startup::SettingsDescribeRequest& request,
                        std::vector<startup::SnapshotRow>& rows);
// The interface-language row, pinned.
void append_language_row(std::vector<startup::SnapshotRow>& rows);

// Checks and writes a change of one of these rows; a result code of the
// settings backend, with `message` for 4.
uint8_t apply_config_change(ConfigFileSettings& settings, const startup::SettingsDescribeRequest& request,
                            const startup::HostAction& action, std::wstring& message);

// A VSync entry: the policy (0 off, 1 on, 2 fast) and whether it overrides
// the game's own.
struct VsyncChoice {
  uint32_t policy;
  uint8_t override_game;
};

// Vulkan: Off, On, Fast, Game (order 0) or On, Off, Fast, Game (order 1);
// native the same without Fast.
std::vector<VsyncChoice> vsync_choices(bool vulkan, int order);
// "Game" without override, else "Off", "On" or "Fast".
const wchar_t* vsync_setting_text(uint32_t policy, bool override_game);

}  // namespace vorla::launcher

#pragma once
// A settings request as a finished graphics check on Vulkan gives it, and
// the small actions the settings tests send.

#include <string>
#include <vector>

#include "runtime/launcher/startup/settings_backend.h"

namespace vorla::testing {

// The group of the game's own settings rows.
inline constexpr uint8_t kGameGroup = 4;

// Vulkan in use and ready, "\\.\DISPLAY1" at adapter 0 with a 1920 x 1080
// desktop, pixel shader 1.1, 2 and 4 samples listed and supported in both
// presentations.
launcher::startup::SettingsDescribeRequest finished_request();

launcher::startup::HostAction set_choice(uint8_t group, uint32_t id, uint64_t key);
launcher::startup::HostAction set_switch(uint8_t group, uint32_t id, int64_t value);
launcher::startup::HostAction press(uint8_t group, uint32_t id);

// A copy: the rows are usually a temporary description's.
launcher::startup::SnapshotRow row_of(const std::vector<launcher::startup::SnapshotRow>& rows, uint8_t group, uint32_t id);
std::vector<uint64_t> choice_keys(const launcher::startup::SnapshotRow& row);

}  // namespace vorla::testing

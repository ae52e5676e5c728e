#pragma once
// The owner's changes of the graphics selection from its own rows (Graphics
// API, Display, Rendering GPU and the three graphics action rows) and the
// saved launcher choices they write. A changed selection gets a new serial,
// which makes the startup session run discovery again for it.

#include <cstdint>
#include <string>

#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher {

// An action on row (0, 1), (0, 2) or (0, 3); an action result code.
uint8_t apply_graphics_choice(LauncherContext& context, const startup::HostAction& action,
                              const startup::Snapshot& current);
// An action on row (0, 0x1001), (0, 0x1002) or (0, 0x1003).
uint8_t apply_graphics_action(LauncherContext& context, const startup::HostAction& action);

// Writes [Launcher] `key`; a value that may not be saved is refused (logged).
bool save_launcher_choice(const wchar_t* key, const std::wstring& value);

}  // namespace vorla::launcher

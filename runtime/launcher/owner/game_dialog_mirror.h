#pragma once
// The settings form in game-dialog mode: every page of the launcher mirrored
// row by row from the game's dialogs and the launcher's own hidden controls,
// with the table of bindings through which the form's edits reach them.

#include <cstdint>

#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/modern/page_row.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher {

// The key of the open button of pages 1 and 2 is this plus the page.
inline constexpr uint32_t kOpenOriginalSettingsRow = 0x7F000000;
// Most items a mirrored list offers as choices.
inline constexpr size_t kMostMirroredItems = 16384;

// Appends the rows of pages 0 to 5 and rebuilds the binding table and, while
// the original settings dialog is open, the cache of pages 1 and 2.
void mirror_game_dialogs(LauncherContext& context, startup::Snapshot& snapshot);

// Appends the row that mirrors `row` (the `index`th of `page`) unless its key
// is already in the snapshot, and records its binding.
void mirror_native_control(LauncherContext& context, startup::Snapshot& snapshot, const PageRow& row,
                           uint32_t page, uint32_t index);

// The binding of a row of the current form, or null.
const NativeBinding* find_native_binding(const LauncherConfiguration& configuration, uint8_t group, uint32_t id);

}  // namespace vorla::launcher

#pragma once
// The owner's actions when no settings backend exists and the launcher
// drives the game's own dialogs instead: Save and Discard, the exchange with
// the game's original settings dialog, and the saves of the launcher's own
// choices of the game's startup dialog.

#include <windows.h>

#include <cstdint>
#include <string>

#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher {

// Original-settings phases.
inline constexpr int32_t kOriginalNone = 0;
inline constexpr int32_t kOriginalRequested = 1;
inline constexpr int32_t kOriginalOpen = 2;
inline constexpr int32_t kOriginalSaving = 3;
inline constexpr int32_t kOriginalClosing = 4;
inline constexpr int32_t kOriginalFailed = 5;

// Whether the original-settings exchange waits for the game's dialog.
inline bool original_settings_busy(const LauncherContext& context) {
  return context.original_settings_phase == kOriginalSaving || context.original_settings_phase == kOriginalClosing;
}

// The state of the game's startup dialog as the form shows it: 1 ready,
// 0 waiting, 2 to 4 the discovery's binding failure.
uint8_t original_launcher_state(const LauncherContext& context);

// Asks the game's startup dialog for its settings dialog; 0 or 4.
uint8_t open_original_settings(LauncherContext& context, bool user_initiated);
// Presses the original settings dialog's OK; false when it was not asked.
bool request_original_settings_save(LauncherContext& context, bool play_after_save);
void refuse_original_settings_save(LauncherContext& context, const std::wstring& text);

uint8_t save_game_dialog_settings(LauncherContext& context);
// An edit of a mirrored row, carried into the game's dialogs through the
// row's binding; an action result code.
uint8_t apply_game_dialog_edit(LauncherContext& context, const startup::HostAction& action);
uint8_t discard_game_dialog_settings(LauncherContext& context);

// The embedded settings dialog under the owner window, with the timing of
// its steps logged; null when it could not be created.
HWND create_native_controls_settings_dialog(LauncherContext& context);

// Everything the launcher holds in game-dialog mode; false (Play withheld)
// when anything could not be saved.
bool save_launcher_settings(LauncherContext& context);
bool save_launcher_resolution_choices(const LauncherContext& context);
// Selects the saved resolution and custom game in the game's startup dialog.
void restore_launcher_saved_choices(LauncherContext& context);

}  // namespace vorla::launcher

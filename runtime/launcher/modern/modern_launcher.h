#pragma once
// The modern launcher: a borderless window of class "VORLA.ModernLauncher"
// shown in place of the game's own startup dialog, which stays hidden and
// keeps the values; the user's choices are written into its controls before
// the game's own Play or Exit reaches it. Everything runs on the thread of
// the game's dialog.

#include <windows.h>

#include <cstdint>
#include <string>

#include "runtime/launcher/launcher_context.h"

namespace vorla::launcher {

inline constexpr wchar_t kModernLauncherClass[] = L"VORLA.ModernLauncher";
inline constexpr UINT_PTR kNativeDialogSubclass = 0x564F5248;  // 'VORH'
inline constexpr UINT kResynchroniseMessage = 0x8521;
inline constexpr UINT kRepeatPlayMessage = 0x8522;
inline constexpr int kApiList = 27937;
inline constexpr int kResolutionList = 28160;

// Controls of the game's startup dialog.
inline constexpr int kGamePlay = 1;
inline constexpr int kGameExit = 2;
inline constexpr int kGameSetup = 3;
inline constexpr int kGameParentalLock = 4;
inline constexpr int kGameAdapterList = 1000;
inline constexpr int kGameCustomGame = 1001;
inline constexpr int kGameModeList = 1002;
inline constexpr int kGameAcceleration = 1003;

// Fonts of the context, in its font array.
enum LauncherFont : size_t { kFontTitle, kFontLargeHeading, kFontHeading, kFontLabel, kFontSmall, kFontText };

// Turns a pending show of a covered dialog (WM_WINDOWPOSCHANGING's
// position record) into a hide, so that it never becomes visible.
inline void keep_hidden(LPARAM window_position) {
  auto* position = reinterpret_cast<WINDOWPOS*>(window_position);
  position->flags = (position->flags & ~SWP_SHOWWINDOW) | SWP_HIDEWINDOW;
}

// Takes the game's dialog over; true when it is (or already was) covered.
bool create_modern_launcher(HWND dialog);

// Hosts the game's original settings dialog as pages 1 and 2 of the live
// launcher; false for any other dialog.
bool attach_original_settings_page(HWND dialog);

LRESULT CALLBACK original_settings_subclass_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam,
                                                 UINT_PTR subclass, DWORD_PTR data);

LRESULT CALLBACK native_dialog_subclass_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam,
                                             UINT_PTR subclass, DWORD_PTR data);

// Play or Save (commit) and Exit or Discard: the game's dialog receives its
// command once the launcher's own values are written; true when the
// request went on or the settings were committed.
bool forward_launcher_play(LauncherContext& context, bool commit);

// Selects the game's hardware transform and lighting row as the user would
// and disables the list.
void enforce_hardware_tnl(LauncherContext& context);

void create_launcher_fonts(LauncherContext& context);

// Rebuilds the current page's rows after its values changed and repaints.
void rebuild_launcher_page(LauncherContext& context);

// Invalidates the whole own window without erasing.
void repaint_launcher(const LauncherContext& context);

// The scale at which the launcher fits `work` (the monitor's work area)
// with 32 pixels to spare, never above `dpi_scale`.
float fit_launcher_scale(float dpi_scale, const RECT& work);

}  // namespace vorla::launcher

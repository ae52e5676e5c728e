#pragma once
// The hook on the game's own startup dialog (installed by
// install_launcher_hook, launcher_services.h): it recognises the dialog and
// hands it to the modern launcher; when that declines, it relabels the
// dialog's adapter list as a monitor list, widens that list's drop-down and
// adds the button that opens the settings dialog. Everything here runs
// on the game thread, which installed the hook.

#include <windows.h>

#include <cstdint>

namespace vorla::launcher {

inline constexpr int kSettingsButton = 27905;
inline constexpr wchar_t kAdaptedProperty[] = L"Ostrapel.LauncherMonitors.v2";
inline constexpr UINT_PTR kSettingsButtonSubclass = 0x564F524C;  // 'VORL'

// The thread hook procedure (returns of window procedures).
LRESULT CALLBACK launcher_hook_proc(int code, WPARAM wparam, LPARAM lparam);

// True when `window` is the game's startup dialog and has been handled:
// adapted now, or only its texts refreshed when it was adapted before.
bool hook_launcher_dialog(HWND window);

// Adds the settings button below the dialog's client area and makes the
// dialog taller by the button and two margins; true when the button exists.
bool add_settings_button(HWND dialog);

LRESULT CALLBACK settings_button_subclass_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam,
                                               UINT_PTR subclass, DWORD_PTR data);

// Whether `window` exists and its class name (at most 63 characters read)
// is `class_name` exactly, case included.
bool window_class_is(HWND window, const wchar_t* class_name);

}  // namespace vorla::launcher

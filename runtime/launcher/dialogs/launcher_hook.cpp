/*
 * Watches the messages of the installing thread for the game's startup dialog and adapts the
 * dialog when it appears. Installation sets the hook and then offers the windows that already
 * exist; both ways lead to `hook_launcher_dialog`, which may run many times for one window. That
 * function tries the original settings page, then the modern launcher, and only then changes the
 * dialog itself, marking it with a window property so that later calls just refresh its texts. The
 * added button is served by a subclass procedure, which opens the modal settings dialog.
 */
#include "runtime/launcher/dialogs/launcher_hook.h"

#include <commctrl.h>

#include <atomic>
#include <cwchar>
#include <mutex>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/dialogs/launcher_hook_testing.h"
#include "runtime/launcher/dialogs/settings_dialog.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/modern/modern_launcher.h"

namespace vorla::launcher {
namespace {

constexpr int kAdapterList = 1000;
constexpr int kModeList = 1002;
constexpr int kAdapterLabel = 1035;
constexpr int kSecondLabel = 1036;
constexpr int kPlayButton = IDOK;

struct DialogControl {
  int identifier;
  const wchar_t* class_name;
};
// The controls that identify the game's startup dialog, with their classes.
constexpr DialogControl kGameDialogControls[] = {
    {kAdapterList, L"ComboBox"}, {kModeList, L"ComboBox"}, {kAdapterLabel, L"Static"},
    {kSecondLabel, L"Static"},   {kPlayButton, L"Button"},
};
static_assert(sizeof(kGameDialogControls) / sizeof(kGameDialogControls[0]) == 5);

// The width and the margin are pixels at 96 DPI and go through `scaled`; the number of visible
// items does not.
constexpr int kDropDownWidth = 560;
constexpr int kVisibleItems = 12;
constexpr int kMargin = 10;

// Guards `g_hook`, so that concurrent installs set one hook.
std::mutex g_hook_mutex;
HHOOK g_hook = nullptr;
#if defined(VORLA_TEST_SEAMS)
std::atomic<uint32_t> g_test_dpi{0};
#endif

// The window's DPI; 0 when it reports none.
uint32_t known_dpi(HWND window) {
#if defined(VORLA_TEST_SEAMS)
  if (const uint32_t forced = g_test_dpi.load()) return forced;
#endif
  return GetDpiForWindow(window);
}

// Sizes need some DPI, so an unknown one counts as 96. `game_dialog_font` asks `known_dpi`
// instead, because there 0 means keeping the default point size.
uint32_t window_dpi(HWND window) {
  const uint32_t dpi = known_dpi(window);
  return dpi != 0 ? dpi : 96;
}

// MulDiv rounds to nearest: a margin of 10 at 120 DPI is 12.5 and becomes 13.
int scaled(int pixels, uint32_t dpi) { return MulDiv(pixels, static_cast<int>(dpi), 96); }

// The class is shared by standard dialogs, so the owning module and the five controls decide. A
// control that does not exist gives a null handle, which `window_class_is` rejects.
bool is_game_dialog(HWND window) {
  if (!window_class_is(window, L"#32770")) return false;
  if (reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE)) != GetModuleHandleW(nullptr))
    return false;
  for (const DialogControl& control : kGameDialogControls)
    if (!window_class_is(GetDlgItem(window, control.identifier), control.class_name)) return false;
  return true;
}

// The game dialog's own font for the settings dialog, when it has a usable
// one; else the template's default.
struct DialogFont {
  wchar_t face[LF_FACESIZE] = L"MS Shell Dlg";
  uint16_t points = 8;
};

DialogFont game_dialog_font(HWND dialog) {
  DialogFont font;
  HFONT handle = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
  LOGFONTW described{};
  if (!handle || GetObjectW(handle, sizeof(described), &described) != sizeof(described)) return font;
  lstrcpynW(font.face, described.lfFaceName, LF_FACESIZE);
  const uint32_t dpi = known_dpi(dialog);
  // Only a negative height is an em height that converts to points: -11 at 96 DPI gives 792 / 96,
  // truncated to 8. A result outside 6 to 24 keeps the default size but still uses the dialog's
  // face.
  if (described.lfHeight < 0 && dpi != 0) {
    const long points = static_cast<long>(-described.lfHeight) * 72 / static_cast<long>(dpi);
    if (points >= 6 && points <= 24) font.points = static_cast<uint16_t>(points);
  }
  return font;
}

void show_settings_dialog(HWND dialog) {
  const DialogFont font = game_dialog_font(dialog);
  const std::vector<uint16_t> words = settings_dialog_template(SettingsDialogForm::Modal, font.face, font.points);
  // The call returns when the dialog closes, so `words` outlives its use. The final 0 reaches
  // `start_dialog` as its parameter and selects the modal form.
  const INT_PTR shown = DialogBoxIndirectParamW(
      GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(words.data()), dialog, settings_dialog_proc, 0);
  if (shown == -1) log_message(LogLevel::Error, "VORLA settings dialog failed: %lu", GetLastError());
  // The interface language may have changed in the dialog.
  SetDlgItemTextW(dialog, kSettingsButton, ui_text(1));
  SetDlgItemTextW(dialog, kAdapterLabel, ui_text(0));
}

BOOL CALLBACK offer_window(HWND window, LPARAM) {
  hook_launcher_dialog(window);
  // TRUE keeps the enumeration going, so each top-level window of the thread is offered.
  return TRUE;
}

}  // namespace

#if defined(VORLA_TEST_SEAMS)
void set_launcher_dialog_dpi_for_testing(uint32_t dpi) { g_test_dpi.store(dpi); }
#endif

bool window_class_is(HWND window, const wchar_t* class_name) {
  wchar_t name[64];
  if (!window || !IsWindow(window) || GetClassNameW(window, name, 64) == 0) return false;
  return wcscmp(name, class_name) == 0;
}

void install_launcher_hook() {
  if (!is_game_host_process()) return;
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  if (g_hook) return;
  // The hook procedure lives in this module: it must outlive any unload.
  HMODULE pinned = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&launcher_hook_proc), &pinned))
    return;
  // This hook type runs after the window procedure, so at WM_INITDIALOG the dialog has already
  // done its own setup. On failure `g_hook` stays null and a later call tries again.
  g_hook = SetWindowsHookExW(WH_CALLWNDPROCRET, launcher_hook_proc, nullptr, GetCurrentThreadId());
  if (!g_hook) {
    log_message(LogLevel::Error, "Launcher hook installation failed: %lu", GetLastError());
    return;
  }
  // Windows created before the hook may have had their messages already. The mutex is still held
  // and is not recursive, so nothing reached from `hook_launcher_dialog` may call this function
  // again.
  EnumThreadWindows(GetCurrentThreadId(), offer_window, 0);
  log_message(LogLevel::Info, "Launcher hook installed before D3D adapter enumeration");
}

LRESULT CALLBACK launcher_hook_proc(int code, WPARAM wparam, LPARAM lparam) {
  if (code >= 0) {
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    const bool shown = call->message == WM_SHOWWINDOW && call->wParam != 0;
    const bool activated = call->message == WM_ACTIVATE && LOWORD(call->wParam) != WA_INACTIVE;
    // Three occasions are used, so a dialog that could not be adapted at one is tried again at the
    // next. The result is not needed here.
    if (call->message == WM_INITDIALOG || shown || activated) hook_launcher_dialog(call->hwnd);
  }
  // The system ignores the first argument, so null serves.
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

bool hook_launcher_dialog(HWND window) {
  if (attach_original_settings_page(window)) return true;
  if (!is_game_dialog(window)) return false;
  // Applied before the modern launcher is tried, so the label is set whichever form ends up being
  // used.
  apply_play_button_language(window);
  if (create_modern_launcher(window)) return true;
  if (GetPropW(window, kAdaptedProperty)) {
    SetDlgItemTextW(window, kSettingsButton, ui_text(1));
    if (distinct_monitor_names_enabled()) SetDlgItemTextW(window, kAdapterLabel, ui_text(0));
    return true;
  }
  // The callback is optional. It runs before the steps that can fail, so a retry calls it again.
  if (const auto ready = launcher_host_description().launcher_ready) ready();
  if (!add_settings_button(window)) return false;
  if (distinct_monitor_names_enabled() && !SetDlgItemTextW(window, kAdapterLabel, ui_text(0))) return false;
  const uint32_t dpi = window_dpi(window);
  SendDlgItemMessageW(window, kAdapterList, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(scaled(kDropDownWidth, dpi)), 0);
  SendDlgItemMessageW(window, kAdapterList, CB_SETMINVISIBLE, kVisibleItems, 0);
  // Set last: after a failed step the next occasion repeats the adaptation, and
  // `add_settings_button` accepts the button it finds.
  SetPropW(window, kAdaptedProperty, reinterpret_cast<HANDLE>(1));
  log_message(LogLevel::Info, "Launcher monitor label and dropdown applied on thread=%lu", GetCurrentThreadId());
  return true;
}

bool add_settings_button(HWND dialog) {
  if (GetDlgItem(dialog, kSettingsButton)) return true;
  RECT client{};
  RECT frame{};
  // In dialog units. The left and top are 0, so after MapDialogRect the right and bottom are the
  // button's width and height in pixels.
  RECT button{0, 0, 150, 24};
  if (!GetClientRect(dialog, &client) || !GetWindowRect(dialog, &frame) || !MapDialogRect(dialog, &button))
    return false;
  const int width = button.right;
  const int height = button.bottom;
  const int margin = scaled(kMargin, window_dpi(dialog));
  // Installed before the button exists, so its first click already has a handler.
  if (!SetWindowSubclass(dialog, settings_button_subclass_proc, kSettingsButtonSubclass, 0)) return false;
  HWND created = CreateWindowExW(0, L"BUTTON", ui_text(1), WS_CHILD | WS_VISIBLE | WS_TABSTOP,
                                 client.right - margin - width, client.bottom + margin, width, height, dialog,
                                 reinterpret_cast<HMENU>(static_cast<intptr_t>(kSettingsButton)),
                                 GetModuleHandleW(nullptr), nullptr);
  // With a client bottom of 300, a height of 39 and a margin of 10, the button spans 310 to 349
  // and the client area grows to 359, leaving one margin on either side.
  const bool resized =
      created && SetWindowPos(dialog, nullptr, 0, 0, frame.right - frame.left,
                              frame.bottom - frame.top + height + 2 * margin,
                              SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Both steps are undone, so a retry does not find a button outside the visible area and take it
  // as done.
  if (!resized) {
    if (created) DestroyWindow(created);
    RemoveWindowSubclass(dialog, settings_button_subclass_proc, kSettingsButtonSubclass);
    return false;
  }
  // A window made with CreateWindowExW starts with the system font, not the dialog's.
  SendMessageW(created, WM_SETFONT, SendMessageW(dialog, WM_GETFONT, 0, 0), FALSE);
  log_message(LogLevel::Info, "VORLA settings button added; UI language=%s", language_code(current_ui_language()));
  return true;
}

LRESULT CALLBACK settings_button_subclass_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam,
                                               UINT_PTR subclass, DWORD_PTR) {
  if (message == WM_COMMAND && LOWORD(wparam) == kSettingsButton && HIWORD(wparam) == BN_CLICKED) {
    show_settings_dialog(dialog);
    return 0;
  }
  // A subclass has to be removed before its window is gone; this is the last message the window
  // receives.
  if (message == WM_NCDESTROY) RemoveWindowSubclass(dialog, settings_button_subclass_proc, subclass);
  return DefSubclassProc(dialog, message, wparam, lparam);
}

}  // namespace vorla::launcher

#pragma once
// The modern launcher over the fixture game dialog, as its tests share it:
// a test record with scripted back-end callbacks, the dialog taken over, a
// visit of the game's original settings dialog while it runs modally, and
// the commands and scrolls a dialog of the game's receives.

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/launcher/modern/combo_rows.h"
#include "tests/launcher/settings/settings_files.h"
#include "tests/support/fixtures/game_dialogs.h"

namespace vorla::launcher {

using testing::GameDialogOptions;

// What the scripted back-end callbacks of the test record saw.
struct Backend {
  bool vulkan_active = true;
  bool supports_vulkan = true;
  bool accept_selection = true;
  std::vector<std::pair<uint8_t, uint32_t>> selections;
};
inline Backend g_backend;
inline const testing::SettingsFiles* g_files = nullptr;  // the running case's, for callbacks

inline bool vulkan_active() { return g_backend.vulkan_active; }
inline bool supports_vulkan(uint32_t) { return g_backend.supports_vulkan; }
inline bool select_backend(uint8_t vulkan, uint32_t adapter) {
  g_backend.selections.emplace_back(vulkan, adapter);
  return g_backend.accept_selection;
}

inline std::wstring scratch_key() {
  return L"Software\\VORLA tests\\launcher57-" + std::to_wstring(GetCurrentProcessId());
}

inline void pump() {
  MSG message;
  for (int round = 0; round < 4; ++round) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

// The option group controls a test adds to the fixture's settings dialog.
constexpr int kBilinear = 1101, kTrilinear = 1102, kAnisotropic = 1103, kDetailSlider = 1104, kEchoOff = 1105,
              kEchoOn = 1106;

// What a dialog of the game's was told while a test drove the launcher.
struct DialogTraffic {
  std::vector<int> commands;                    // control identifiers of WM_COMMAND
  std::vector<std::pair<int, int>> scrolls;     // WM_HSCROLL code and position
};
inline DialogTraffic g_traffic;

inline LRESULT CALLBACK record_traffic(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_COMMAND) g_traffic.commands.push_back(LOWORD(wparam));
  if (message == WM_HSCROLL) g_traffic.scrolls.emplace_back(LOWORD(wparam), HIWORD(wparam));
  // The game's "High" preset sets its own filtering, as a game's presets do.
  if (message == WM_COMMAND && LOWORD(wparam) == 7) CheckRadioButton(window, kBilinear, kAnisotropic, kBilinear);
  return DefSubclassProc(window, message, wparam, lparam);
}

class ModernLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_backend = {};
    host_ = launcher_host_description();
    host_.preferred_mode = 0;
    host_.vulkan_backend_selected = &vulkan_active;
    host_.adapter_supports_vulkan = &supports_vulkan;
    host_.select_graphics_backend = &select_backend;
    host_.configured_backend_is_vulkan = &vulkan_active;
    host_.launcher_ready = nullptr;
    host_.refresh_vsync_choices = nullptr;
    key_ = scratch_key();
    host_.video_settings_key = key_.c_str();
    set_launcher_host_description_for_testing(&host_);
    files_.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n");
    read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
    testing::FakeFactory factory;
    factory.adapter_count = 2;
    factory.monitors = {MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY)};
    build_display_choices(&factory);
    // The first display as a 1920 x 1080 monitor, the size of the fixture's second mode.
    auto& choices = const_cast<std::vector<DisplayChoice>&>(display_choices());
    choices[0].width = 1920;
    choices[0].height = 1080;
    RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                    &registry_, nullptr);
  }
  void TearDown() override {
    if (dialog_ && IsWindow(dialog_)) DestroyWindow(dialog_);
    pump();
    EXPECT_EQ(current_launcher_context(), nullptr) << "the context goes with the game's dialog";
    if (registry_) RegCloseKey(registry_);
    RegDeleteKeyExW(HKEY_CURRENT_USER, key_.c_str(), KEY_WOW64_32KEY, 0);
    set_launcher_host_description_for_testing(nullptr);
    reset_display_choices_for_testing();
    reset_language_state_for_testing();
  }

  // The fixture dialog taken over and its first resynchronisation handled.
  LauncherContext& take_over(const GameDialogOptions& options = {}) {
    dialog_ = testing::create_game_launcher_dialog(options);
    EXPECT_NE(dialog_, nullptr);
    EXPECT_TRUE(create_modern_launcher(dialog_));
    pump();
    LauncherContext* context = current_launcher_context();
    EXPECT_NE(context, nullptr);
    return *context;
  }

  HWND game(int control) const { return GetDlgItem(dialog_, control); }
  static int selection(HWND combo) { return static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0)); }
  static LPARAM at(const LauncherContext& context, double x, double y) {
    // Rounded up, so that the pixel maps back to the design unit itself.
    return MAKELPARAM(static_cast<int>(std::ceil(x * context.dpi_scale)),
                      static_cast<int>(std::ceil(y * context.dpi_scale)));
  }
  static void click(const LauncherContext& context, double x, double y) {
    SendMessageW(context.own_window, WM_LBUTTONDOWN, MK_LBUTTON, at(context, x, y));
  }
  DWORD acceleration_level() const {
    DWORD value = 0, size = sizeof(value);
    if (RegGetValueW(registry_, nullptr, L"HW Acceleration Level", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
      return 0xFFFFFFFF;
    return value;
  }

  testing::SettingsFiles files_;
  LauncherHostDescription host_{};
  std::wstring key_;
  HKEY registry_ = nullptr;
  HWND dialog_ = nullptr;
};

// Plays the user while the game's original settings dialog runs its modal
// loop: attaches it as the hook would, notes what the launcher shows, then
// presses SAVE (or, from the start page, Exit).
struct OriginalSettingsVisit {
  static void CALLBACK tick(HWND, UINT, UINT_PTR timer, DWORD) {
    LauncherContext& context = *current_launcher_context();
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM out) {
          if (is_original_settings_dialog(window)) *reinterpret_cast<HWND*>(out) = window;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (!found) return;
    KillTimer(nullptr, timer);
    if (visit.filtering_data) {
      // The game's filtering list with its two values and no anisotropic row.
      const HWND filtering = GetDlgItem(found, 1023);
      for (int row = 0; row < 3; ++row) SendMessageW(filtering, CB_SETITEMDATA, static_cast<WPARAM>(row), row == 2 ? 7 : row);
      SendMessageW(filtering, CB_SETCURSEL, 0, 0);
    }
    if (visit.prepare) visit.prepare(found);
    visit.attached = attach_original_settings_page(found);
    if (visit.during) visit.during(context, found);
    if (context.filtering_combo) {
      visit.filtering_rows = testing::combo_rows(context.filtering_combo);
      visit.filtering_shown = static_cast<int>(SendMessageW(context.filtering_combo, CB_GETCURSEL, 0, 0));
      visit.game_filtering = static_cast<int>(SendDlgItemMessageW(found, 1023, CB_GETCURSEL, 0, 0));
    }
    visit.attached_again = attach_original_settings_page(found);
    visit.phase = context.original_settings_phase;
    visit.page = context.current_page;
    visit.hidden = !IsWindowVisible(found);
    for (const PageRow& row : context.page_rows)
      if (!row.sidebar) visit.labels.push_back(row.label);
    if (!visit.finish) return;
    if (visit.exit) {
      select_launcher_page(context, 0);
      forward_launcher_play(context, false);
      visit.exits_before_close = visit.exits;
    } else {
      forward_launcher_play(context, true);
    }
  }
  bool exit = false;
  bool finish = true;  // false: `during` ends the visit itself
  bool filtering_data = false;
  std::function<void(HWND)> prepare;                     // before the dialog attaches
  std::function<void(LauncherContext&, HWND)> during;   // attached, before Save or Exit
  std::vector<std::wstring> filtering_rows;
  int filtering_shown = -1;
  int game_filtering = -1;
  bool attached = false;
  bool attached_again = false;
  bool hidden = false;
  int32_t phase = -1;
  int32_t page = -1;
  int exits = 0;  // Exit commands the game's dialog received
  int exits_before_close = -1;
  std::vector<std::wstring> labels;
  static OriginalSettingsVisit visit;
};
inline OriginalSettingsVisit OriginalSettingsVisit::visit;

}  // namespace vorla::launcher

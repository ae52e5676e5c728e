// The hook on the game's startup dialog, over the fixture dialog: what it
// adapts, what it leaves alone, and the settings button. The hook itself is
// installed once per process and only in the game's executable, so those
// cases run in child processes (the DISABLED_ cases), one of them under the
// game's name.

#include "runtime/launcher/dialogs/launcher_hook.h"

#include <windows.h>
#include <unknwn.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <filesystem>
#include <string>

#include "runtime/core/bootstrap_configuration.h"
#include "runtime/launcher/dialogs/launcher_hook_testing.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/launcher_services.h"
#include "tests/launcher/dialogs/modal_watch.h"
#include "tests/launcher/settings/settings_files.h"
#include "tests/support/child_process.h"
#include "tests/support/desktop.h"
#include "tests/support/fixtures/game_dialogs.h"
#include "tests/support/scratch.h"

namespace vorla::launcher {
namespace {

using testing::create_game_launcher_dialog;
using testing::GameDialogOptions;
using testing::ModalWatch;
using testing::SettingsFiles;
using testing::window_text;

constexpr int kAdapterLabel = 1035;

std::wstring control_text(HWND dialog, int control) { return window_text(GetDlgItem(dialog, control)); }

int buttons_with_id(HWND dialog, int identifier) {
  int found = 0;
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    if (GetDlgCtrlID(child) == identifier) ++found;
  return found;
}

// A fixture dialog destroyed with the object; hidden, as nothing here needs
// it on screen (a shown top-level window costs seconds under Wine).
class GameDialog {
 public:
  explicit GameDialog(GameDialogOptions options = {}) {
    options.visible = false;
    // Without the custom game list the modern launcher declines the dialog
    // and the hook adapts it itself.
    if (options.missing_control == 0) options.missing_control = 1001;
    window_ = create_game_launcher_dialog(options);
  }
  ~GameDialog() {
    if (window_) DestroyWindow(window_);
  }
  GameDialog(const GameDialog&) = delete;
  GameDialog& operator=(const GameDialog&) = delete;
  HWND get() const { return window_; }

 private:
  HWND window_ = nullptr;
};

// Clicks the settings button and answers the dialog it opens with Cancel;
// the title and font face of that dialog.
struct OpenedDialog {
  int seen = 0;
  std::wstring title;
  std::wstring face;
  bool modal_frame = false;
};
OpenedDialog open_settings_and_cancel(HWND game) {
  OpenedDialog opened;
  ModalWatch watch(
      [&](HWND dialog) {
        opened.title = window_text(dialog);
        LOGFONTW font{};
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)), sizeof font, &font);
        opened.face = font.lfFaceName;
        opened.modal_frame = (GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME) != 0;
      },
      IDCANCEL);
  SendMessageW(game, WM_COMMAND, MAKEWPARAM(kSettingsButton, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(game, kSettingsButton)));
  opened.seen = watch.seen();
  return opened;
}

class LauncherHookTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_launcher_dialog_dpi_for_testing(0);
    reset_language_state_for_testing();
  }

  void use_language(const char* ini) {
    files_.write_ini(ini);
    read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
  }

  SettingsFiles files_;
};

TEST_F(LauncherHookTest, GameDialogGetsTheButtonTheMonitorLabelAndTheWideList) {
  for (const uint32_t dpi : {96u, 144u}) {
    SCOPED_TRACE(dpi);
    set_launcher_dialog_dpi_for_testing(dpi);
    GameDialog game;
    ASSERT_NE(game.get(), nullptr);
    RECT client{};
    RECT frame{};
    GetClientRect(game.get(), &client);
    GetWindowRect(game.get(), &frame);
    RECT button_units{0, 0, 150, 24};
    MapDialogRect(game.get(), &button_units);
    const int margin = dpi == 144 ? 15 : 10;

    ASSERT_TRUE(hook_launcher_dialog(game.get()));
    HWND button = GetDlgItem(game.get(), kSettingsButton);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(window_text(button), L"VORLA Settings");
    RECT placed{};
    GetWindowRect(button, &placed);
    MapWindowPoints(nullptr, game.get(), reinterpret_cast<POINT*>(&placed), 2);
    EXPECT_EQ(placed.left, client.right - margin - button_units.right);
    EXPECT_EQ(placed.top, client.bottom + margin);
    EXPECT_EQ(placed.right - placed.left, button_units.right);
    EXPECT_EQ(placed.bottom - placed.top, button_units.bottom);
    const LONG style = GetWindowLongW(button, GWL_STYLE);
    EXPECT_TRUE((style & WS_TABSTOP) && (style & WS_VISIBLE));
    EXPECT_EQ(SendMessageW(button, WM_GETFONT, 0, 0), SendMessageW(game.get(), WM_GETFONT, 0, 0));

    RECT grown{};
    GetWindowRect(game.get(), &grown);
    EXPECT_EQ(grown.bottom - grown.top, frame.bottom - frame.top + button_units.bottom + 2 * margin);
    EXPECT_EQ(grown.left, frame.left);
    EXPECT_EQ(grown.top, frame.top);

    EXPECT_EQ(control_text(game.get(), kAdapterLabel), L"&Monitor:");
    EXPECT_EQ(SendDlgItemMessageW(game.get(), 1000, CB_GETDROPPEDWIDTH, 0, 0), dpi == 144 ? 840 : 560);
    EXPECT_EQ(reinterpret_cast<intptr_t>(GetPropW(game.get(), kAdaptedProperty)), 1);
  }
  EXPECT_EQ(files_.count("VORLA settings button added; UI language=en"), 2u);
  EXPECT_EQ(files_.count("Launcher monitor label and dropdown applied on thread=" +
                         std::to_string(GetCurrentThreadId())),
            2u);
}

TEST_F(LauncherHookTest, DialogSeenAgainOnlyGetsItsTextsRefreshed) {
  GameDialog game;
  ASSERT_TRUE(hook_launcher_dialog(game.get()));
  RECT adapted{};
  GetWindowRect(game.get(), &adapted);
  SetDlgItemTextW(game.get(), kSettingsButton, L"stale");
  SetDlgItemTextW(game.get(), kAdapterLabel, L"stale");

  use_language("[Interface]\nLanguage=ru\n");
  EXPECT_TRUE(hook_launcher_dialog(game.get()));
  EXPECT_EQ(buttons_with_id(game.get(), kSettingsButton), 1);
  EXPECT_EQ(control_text(game.get(), kSettingsButton), L"Настройки VORLA");
  EXPECT_EQ(control_text(game.get(), kAdapterLabel), L"&Монитор:");
  RECT again{};
  GetWindowRect(game.get(), &again);
  EXPECT_EQ(again.bottom - again.top, adapted.bottom - adapted.top);
  EXPECT_EQ(files_.count("VORLA settings button added"), 1u);
}

TEST_F(LauncherHookTest, OtherDialogsAreLeftAlone) {
  const struct {
    const char* name;
    GameDialogOptions options;
  } cases[] = {
      {"another module's dialog", {.instance = GetModuleHandleW(L"kernel32.dll")}},
      {"no adapter list", {.missing_control = 1000}},
      {"no mode list", {.missing_control = 1002}},
      {"no adapter label", {.missing_control = 1035}},
      {"no second label", {.missing_control = 1036}},
      {"no Play button", {.missing_control = IDOK}},
      {"adapter label of another class", {.static_as_edit = 1035}},
      {"mode list of another class", {.static_as_edit = 1002}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameDialog game(c.options);
    ASSERT_NE(game.get(), nullptr);
    EXPECT_FALSE(hook_launcher_dialog(game.get()));
    EXPECT_EQ(GetDlgItem(game.get(), kSettingsButton), nullptr);
    EXPECT_EQ(GetPropW(game.get(), kAdaptedProperty), nullptr);
    EXPECT_NE(control_text(game.get(), kAdapterLabel), L"&Monitor:");
  }
  EXPECT_FALSE(hook_launcher_dialog(nullptr));
}

// The fixture acts as the game: Setup opens its original settings dialog
// modally (one the launcher recognises), and the hook leaves that alone.
TEST_F(LauncherHookTest, GameSetupOpensTheOriginalSettingsDialog) {
  GameDialog game;
  ASSERT_TRUE(hook_launcher_dialog(game.get()));
  bool recognised = false;
  bool hooked = true;
  ModalWatch watch(
      [&](HWND settings) {
        recognised = launcher_host_description().is_original_settings_dialog(settings);
        hooked = hook_launcher_dialog(settings);
      },
      IDCANCEL);
  SendMessageW(game.get(), WM_COMMAND, MAKEWPARAM(3, BN_CLICKED), 0);
  EXPECT_EQ(watch.seen(), 1);
  EXPECT_TRUE(recognised);
  EXPECT_FALSE(hooked);
}

TEST_F(LauncherHookTest, WindowClassIsComparesTheWholeNameWithCase) {
  GameDialog game;
  EXPECT_TRUE(window_class_is(game.get(), L"#32770"));
  EXPECT_TRUE(window_class_is(GetDlgItem(game.get(), 1000), L"ComboBox"));
  EXPECT_FALSE(window_class_is(GetDlgItem(game.get(), 1000), L"COMBOBOX"));
  EXPECT_FALSE(window_class_is(GetDlgItem(game.get(), 1000), L"Combo"));
  EXPECT_FALSE(window_class_is(nullptr, L"#32770"));
}

TEST_F(LauncherHookTest, SettingsButtonOpensTheModalDialogInTheGameDialogsFont) {
  const struct {
    const char* ini;
    const wchar_t* title;
  } cases[] = {{"", L"VORLA Settings"}, {"[Interface]\nLanguage=ru\n", L"Настройки VORLA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    use_language(c.ini);
    GameDialog game({.font_face = L"Tahoma", .font_points = 9});
    ASSERT_TRUE(hook_launcher_dialog(game.get()));
    SetDlgItemTextW(game.get(), kAdapterLabel, L"&Display adapter:");
    const OpenedDialog opened = open_settings_and_cancel(game.get());
    EXPECT_EQ(opened.seen, 1);
    EXPECT_EQ(opened.title, c.title);
    EXPECT_EQ(opened.face, L"Tahoma");
    EXPECT_TRUE(opened.modal_frame);
    // Cancel wrote nothing; the texts follow the interface language.
    EXPECT_EQ(files_.read_ini(), c.ini);
    EXPECT_EQ(control_text(game.get(), kSettingsButton), c.title);
    EXPECT_EQ(control_text(game.get(), kAdapterLabel), ui_text(0));
  }
  EXPECT_EQ(files_.count("VORLA settings dialog failed"), 0u);
}

// ---------------------------------------------------------------------------
// The installation, in child processes with the runtime's configuration read
// from the program's folder (logging into VORLA/Diagnostics there).

constexpr char kGameName[] = "maxpayne2.exe";

std::string child_log() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::filesystem::path log =
      std::filesystem::path(std::wstring(path, length)).parent_path() / "VORLA" / "Diagnostics" / "VORLA.log";
  return std::filesystem::exists(log) ? testing::read_file(log) : std::string();
}

TEST(LauncherHookInstall, DISABLED_InstalledInTheGameWithDistinctNamesOff) {
  ASSERT_TRUE(load_bootstrap_configuration(GetModuleHandleW(nullptr)));
  install_launcher_hook();
  install_launcher_hook();
  const std::string log = child_log();
  const std::string installed = "Launcher hook installed before D3D adapter enumeration";
  ASSERT_NE(log.find(installed), std::string::npos) << log;
  EXPECT_EQ(log.find(installed), log.rfind(installed)) << log;

  // Shown after the installation: the hook sees its initialisation.
  GameDialog game;
  ASSERT_NE(game.get(), nullptr);
  testing::pump_messages();
  ASSERT_NE(GetDlgItem(game.get(), kSettingsButton), nullptr);
  EXPECT_EQ(control_text(game.get(), kAdapterLabel), L"&Display adapter:");
  // Activated again: still one button.
  SendMessageW(game.get(), WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(buttons_with_id(game.get(), kSettingsButton), 1);

  // After the settings dialog the label is the monitor label all the same.
  EXPECT_EQ(open_settings_and_cancel(game.get()).seen, 1);
  EXPECT_EQ(control_text(game.get(), kAdapterLabel), L"&Monitor:");
}

TEST(LauncherHookInstall, DISABLED_NotInstalledUnderAnotherName) {
  ASSERT_TRUE(load_bootstrap_configuration(GetModuleHandleW(nullptr)));
  install_launcher_hook();
  GameDialog game;
  testing::pump_messages();
  EXPECT_EQ(GetDlgItem(game.get(), kSettingsButton), nullptr);
  EXPECT_EQ(child_log().find("Launcher hook installed"), std::string::npos);
}

// Plays a new user of the modern launcher: once its window is up, clicks at
// its current scale, one per tick so that it paints between them: the
// Display row and its second display, the Resolution row and its first
// mode, then PLAY. Design units: rows from y 150 every 52, 46 high; an open
// list below its row, items 32 high after a 2-unit margin.
void CALLBACK play_as_a_new_user(HWND, UINT, UINT_PTR timer, DWORD) {
  static int step = 0;
  const HWND launcher = FindWindowW(L"VORLA.ModernLauncher", nullptr);
  if (!launcher || !IsWindowVisible(launcher)) return;
  UpdateWindow(launcher);
  RECT client{};
  GetClientRect(launcher, &client);
  const double scale = client.right / 1000.0;
  const auto click = [&](double x, double y) {
    SendMessageW(launcher, WM_LBUTTONDOWN, MK_LBUTTON,
                 MAKELPARAM(static_cast<int>(std::ceil(x * scale)), static_cast<int>(std::ceil(y * scale))));
  };
  const auto row_middle = [](int row) { return 150 + 52 * row + 23; };
  const auto item_middle = [](int row, int item) { return 150 + 52 * row + 46 + 2 + 32 * item + 16; };
  switch (step++) {
    case 0: click(400, row_middle(1)); break;       // Display
    case 1: click(700, item_middle(1, 1)); break;   // its second display
    case 2: click(400, row_middle(2)); break;       // Resolution
    case 3: click(700, item_middle(2, 0)); break;   // its first mode
    default:
      KillTimer(nullptr, timer);
      click(850, 650);  // PLAY
      break;
  }
}

// The runtime DLL of this build, loaded by the test program run as the game
// with nothing else beside it: its first Direct3DCreate8 installs the hook
// before the game shows its dialog, which the modern launcher covers; the
// rows clicked there reach the game's dialog, and PLAY ends it.
TEST(LauncherHookInstall, DISABLED_RuntimeHooksTheDialogShownAfterItsFirstFactory) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::filesystem::path folder = std::filesystem::path(std::wstring(path, length)).parent_path();
  HMODULE runtime = LoadLibraryW((folder / "d3d8.dll").wstring().c_str());
  ASSERT_NE(runtime, nullptr);
  using Create = void*(WINAPI*)(UINT);
  auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(runtime, "Direct3DCreate8")));
  ASSERT_NE(create, nullptr);
  auto* factory = static_cast<IUnknown*>(create(220));
  ASSERT_NE(factory, nullptr);
  factory->Release();
  EXPECT_NE(child_log().find("Launcher hook installed before D3D adapter enumeration"), std::string::npos)
      << child_log();

  SetTimer(nullptr, 0, 50, play_as_a_new_user);
  const testing::GameDialogChoice choice = testing::run_game_launcher_dialog(nullptr);
  EXPECT_EQ(choice.ended_with, IDOK);
  EXPECT_EQ(choice.adapter, 1) << "the display clicked";
  EXPECT_EQ(choice.mode, 0) << "the mode clicked";
  EXPECT_EQ(choice.acceleration, 1) << "Hardware T&L";
  std::printf("game dialog: ended=%d adapter=%d mode=%d acceleration=%d\n", choice.ended_with, choice.adapter,
              choice.mode, choice.acceleration);
  EXPECT_NE(child_log().find("Modern launcher attached: borderless pages"), std::string::npos) << child_log();
  EXPECT_NE(child_log().find("Modern launcher: Play forwarded to native launcher"), std::string::npos) << child_log();
}

TEST(LauncherHookInstall, RuntimeInstallsTheHookAtItsFirstFactoryInTheGame) {
  testing::ScratchFolder folder;
  std::filesystem::copy_file(testing::test_program_folder().parent_path().parent_path() / "bin" / "d3d8.dll",
                             folder / "d3d8.dll");
  testing::write_file(folder / "VORLA.ini", "[Vulkan]\nAllowCpuDevice=1\n");
  const auto child = testing::run_test_in_child(
      "LauncherHookInstall.DISABLED_RuntimeHooksTheDialogShownAfterItsFirstFactory", folder / kGameName);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_NE(child.output.find("game dialog: ended=1 adapter=1 mode=0 acceleration=1"), std::string::npos)
      << child.output;
  const std::string ini = testing::read_file(folder / "VORLA.ini");
  EXPECT_NE(ini.find("FirstRun=0"), std::string::npos) << ini;
}

TEST(LauncherHookInstall, OnlyTheGamesExecutableGetsTheHook) {
  const struct {
    const char* test;
    const char* name;
  } cases[] = {
      {"LauncherHookInstall.DISABLED_InstalledInTheGameWithDistinctNamesOff", kGameName},
      {"LauncherHookInstall.DISABLED_NotInstalledUnderAnotherName", "mp2_launcher_probe.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchFolder folder;
    testing::write_file(folder / "VORLA.ini", "[Display]\nDistinctMonitorNames=0\n");
    const auto child = testing::run_test_in_child(c.test, folder / c.name);
    EXPECT_EQ(child.exit_code, 0u) << child.output;
  }
}

}  // namespace
}  // namespace vorla::launcher

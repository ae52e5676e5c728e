// The settings dialog in its embedded form, over a scratch configuration
// file: its controls as created, its initial values, and OK's checks and
// writes. Message boxes are real; the test reads and dismisses them.

#include "runtime/launcher/dialogs/settings_dialog.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "tests/launcher/dialogs/modal_watch.h"
#include "tests/launcher/launcher_pictures.h"
#include "tests/launcher/settings/settings_files.h"
#include "tests/support/desktop.h"
#include "tests/support/test_window.h"

namespace vorla::launcher {
namespace {

using testing::ModalWatch;
using testing::SettingsFiles;
using testing::static_texts;
using testing::TestWindow;
using testing::window_text;

// These must equal the identifiers the dialog gives its controls, since the tests reach the
// controls through them.
constexpr int kHudSafeArea = 27955, kFullscreen = 27907, kVsync = 27908, kFps = 27909, kLimiter = 27910;
constexpr int kGtao = 27913, kGtaoQuality = 27914, kRawMouse = 27916, kDpi = 27917, kLockAxes = 27919;
constexpr int kDiagnostics = 27921, kLogLevel = 27953;

std::wstring class_of(HWND window) {
  wchar_t name[64] = L"";
  GetClassNameW(window, name, 64);
  return name;
}

int count(HWND dialog, int control) {
  return static_cast<int>(SendDlgItemMessageW(dialog, control, CB_GETCOUNT, 0, 0));
}
// The result is CB_ERR, which is -1, when the list has no selection.
int selected(HWND dialog, int control) {
  return static_cast<int>(SendDlgItemMessageW(dialog, control, CB_GETCURSEL, 0, 0));
}
// For an index outside the list, CB_GETLBTEXT copies nothing and the result stays empty, so a
// comparison with the expected text fails cleanly.
std::wstring item(HWND dialog, int control, int index) {
  wchar_t text[128] = L"";
  SendDlgItemMessageW(dialog, control, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
  return text;
}
bool enabled(HWND dialog, int control) { return IsWindowEnabled(GetDlgItem(dialog, control)) != FALSE; }
bool is_checked(HWND dialog, int control) { return IsDlgButtonChecked(dialog, control) == BST_CHECKED; }
// CheckDlgButton changes the box without telling the dialog, so the notification is sent by hand;
// without it the controls that depend on the box would keep their old enabled state. The state is
// set outright, not toggled as by a real click.
void click(HWND dialog, int control, bool on) {
  CheckDlgButton(dialog, control, on ? BST_CHECKED : BST_UNCHECKED);
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(control, BN_CLICKED), 0);
}

// "section/key=value" in file order: the order the keys were first written.
std::vector<std::string> keys_in_order(const std::string& file) {
  std::vector<std::string> keys;
  std::string section;
  size_t at = 0;
  while (at < file.size()) {
    size_t end = file.find('\n', at);
    // A last line without a line break ends at the end of the file.
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(at, end - at);
    // The saved file has CRLF line ends; the carriage return would otherwise stay in the value and
    // break the comparison.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Both brackets go: "[Input]" has 7 characters, and 5 of them from position 1 give "Input".
      section = line.substr(1, line.size() - 2);
    } else if (!line.empty()) {
      // A key takes the section last seen, so RawMouse=0 below [Input] becomes "Input/RawMouse=0".
      keys.push_back(section + "/" + line);
    }
    at = end + 1;
  }
  return keys;
}

// The fixture owns one dialog at a time. A case that opens several must destroy each one and set
// dialog_ to null before the next, or TearDown would destroy a dead handle. TearDown also runs
// before the parent window member goes, and resets the interface language, which is process-wide
// state.
class SettingsDialogTest : public ::testing::Test {
 protected:
  SettingsDialogTest() : parent_(L"settings parent", 640, 860) {}

  void TearDown() override {
    if (dialog_) DestroyWindow(dialog_);
    reset_language_state_for_testing();
  }

  // The dialog over `ini`, on the given back end.
  HWND open(const std::string& ini, bool vulkan) {
    // The dialog is created from the parent handle alone and takes everything else from shared
    // state, so the file, the back end and the language have to be in place before it is created.
    files_.write_ini(ini);
    if (vulkan) {
      EXPECT_TRUE(select_backend_with_adapters(true, 1, 0));
    } else {
      EXPECT_TRUE(select_native_backend(0));
    }
    read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
    dialog_ = create_embedded_settings_dialog(parent_.get());
    EXPECT_NE(dialog_, nullptr);
    return dialog_;
  }

  // OK through the embedded form's save, answering a message box if one
  // comes; its text, or empty.
  std::pair<bool, std::wstring> save() {
    std::wstring message;
    // The watch must exist before the save starts: a message box blocks inside that call until the
    // watch's timer presses OK. If no box appears, the look never runs and the message stays
    // empty.
    ModalWatch watch(
        [&](HWND box) {
          EXPECT_EQ(window_text(box), ui_text(1));
          message = static_texts(box);
        },
        IDOK);
    const bool saved = save_embedded_settings(dialog_);
    return {saved, message};
  }

  SettingsFiles files_;
  TestWindow parent_;
  HWND dialog_ = nullptr;
};

// Every control of the dialog in creation order: class, identifier, style
// bits and rectangle in dialog units.
struct ExpectedControl {
  const wchar_t* class_name;
  int identifier;
  DWORD style;
  RECT units;
};

constexpr DWORD kGroup = BS_GROUPBOX, kCheck = BS_AUTOCHECKBOX, kList = WS_VSCROLL | CBS_DROPDOWNLIST;
// The rectangles hold left, top, right and bottom, ready for MapDialogRect. A combo box's bottom
// includes its open list, so these rectangles may reach over the controls below. The hidden HUD
// list is created first and is not in the table, which shifts the children by one: entry 0 is
// child 1.
const ExpectedControl kExpectedControls[] = {
    {L"Button", -1, kGroup, {7, 5, 273, 96}},
    {L"Button", 27906, kCheck | WS_TABSTOP, {15, 16, 263, 29}},
    {L"Static", -1, 0, {15, 36, 142, 48}},
    {L"ComboBox", kFullscreen, kList | WS_TABSTOP, {145, 33, 263, 104}},
    {L"Static", -1, 0, {15, 54, 142, 66}},
    {L"ComboBox", kVsync, kList | WS_TABSTOP, {145, 51, 263, 139}},
    {L"Button", kLimiter, kCheck | WS_TABSTOP, {15, 73, 140, 86}},
    {L"ComboBox", kFps, kList | WS_TABSTOP, {145, 70, 263, 166}},
    {L"Static", -1, 0, {7, 102, 140, 114}},
    {L"ComboBox", kDiagnostics, kList | WS_TABSTOP, {145, 99, 263, 180}},
    {L"Static", -1, 0, {7, 455, 80, 466}},
    {L"ComboBox", kLogLevel, kList | WS_TABSTOP, {82, 452, 160, 530}},
    {L"Static", -1, 0, {7, 121, 140, 133}},
    {L"ComboBox", 27911, kList | WS_TABSTOP, {145, 118, 263, 190}},
    {L"Static", -1, 0, {7, 138, 273, 160}},
    {L"Button", -1, kGroup, {7, 166, 273, 350}},
    {L"Button", 27912, kCheck | WS_TABSTOP, {15, 178, 263, 191}},
    {L"Static", -1, 0, {15, 195, 263, 211}},
    {L"Button", 27925, kCheck | WS_TABSTOP, {15, 322, 263, 335}},
    {L"Button", kGtao, kCheck | WS_TABSTOP, {15, 216, 263, 229}},
    {L"Static", -1, 0, {15, 239, 130, 252}},
    {L"ComboBox", kGtaoQuality, kList | WS_TABSTOP, {145, 236, 263, 305}},
    {L"Static", -1, 0, {15, 260, 263, 279}},
    {L"Button", 27915, kCheck | WS_TABSTOP, {15, 285, 263, 298}},
    {L"Button", 27952, kCheck | WS_TABSTOP, {15, 305, 263, 318}},
    {L"Button", 27956, kCheck | WS_TABSTOP, {15, 338, 263, 350}},
    {L"Button", -1, kGroup, {7, 359, 273, 443}},
    {L"Button", kRawMouse, kCheck | WS_TABSTOP, {15, 372, 263, 385}},
    {L"Static", -1, 0, {15, 394, 140, 406}},
    {L"ComboBox", kDpi, kList | WS_TABSTOP, {145, 391, 263, 463}},
    {L"Button", kLockAxes, kCheck | WS_TABSTOP, {15, 411, 263, 424}},
    {L"Static", -1, 0, {15, 427, 263, 439}},
    {L"Button", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, {165, 452, 215, 466}},
    {L"Button", IDCANCEL, WS_TABSTOP, {221, 452, 271, 466}},
};

// The walk follows the sibling order of the windows, which the table above takes to be the
// creation order.
std::vector<HWND> children(HWND dialog) {
  std::vector<HWND> out;
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) out.push_back(child);
  return out;
}

// MapWindowPoints treats the rectangle as two points and turns screen coordinates into the
// dialog's client coordinates, the same space MapDialogRect produces.
RECT rect_in(HWND dialog, HWND control) {
  RECT rect{};
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// Shared edges count as inside: the check box ending at 350 units still belongs to the group box
// that also ends at 350.
bool inside(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

TEST_F(SettingsDialogTest, EveryControlHasItsClassIdentifierStyleAndPlaceWithoutOverlaps) {
  HWND dialog = open("", true);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(reinterpret_cast<intptr_t>(GetPropW(dialog, L"VORLA.EmbeddedSettings")), 1);
  EXPECT_EQ(window_text(dialog), L"VORLA Settings");
  const std::vector<HWND> all = children(dialog);
  // The 34 table entries and the HUD list. A fatal check, because the loop below indexes the
  // children by table position.
  ASSERT_EQ(all.size(), 35u);

  HWND hud = all[0];
  EXPECT_EQ(GetDlgCtrlID(hud), kHudSafeArea);
  // The list is kept out of sight but still holds a selection, which OK saves as HUDSafeArea.
  EXPECT_FALSE(IsWindowVisible(hud));
  RECT hud_rect = rect_in(dialog, hud);
  EXPECT_EQ(hud_rect.right - hud_rect.left, 1);

  std::vector<RECT> placed;
  for (size_t i = 0; i < std::size(kExpectedControls); ++i) {
    const ExpectedControl& expected = kExpectedControls[i];
    HWND control = all[i + 1];
    // Controls are numbered from 1 with the HUD list as the first, so table entry 0 is reported as
    // control 2.
    SCOPED_TRACE(::testing::Message() << "control " << i + 2);
    EXPECT_EQ(class_of(control), expected.class_name);
    EXPECT_EQ(GetDlgCtrlID(control), expected.identifier);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(control, GWL_STYLE));
    // A combo box hands its scroll bar style on to its list.
    const DWORD asked = expected.style & ~static_cast<DWORD>(WS_VSCROLL);
    // The low 16 bits hold the styles specific to the control class; of the general styles above
    // them only WS_TABSTOP is compared, so bits such as WS_CHILD do not disturb the result.
    EXPECT_EQ(style & (WS_TABSTOP | 0xFFFF), asked) << std::hex << style;
    EXPECT_TRUE(style & WS_VISIBLE);
    RECT pixels = expected.units;
    MapDialogRect(dialog, &pixels);
    const RECT actual = rect_in(dialog, control);
    EXPECT_EQ(actual.left, pixels.left);
    EXPECT_EQ(actual.top, pixels.top);
    EXPECT_EQ(actual.right, pixels.right);
    // A closed drop-down list is as tall as its selection field only.
    if (expected.class_name[0] == L'C') {
      EXPECT_LE(actual.bottom, pixels.bottom);
    } else {
      EXPECT_EQ(actual.bottom, pixels.bottom);
    }
    placed.push_back(actual);
    EXPECT_EQ(GetWindowLongPtrW(control, GWLP_HINSTANCE), reinterpret_cast<LONG_PTR>(GetModuleHandleW(nullptr)));
  }

  RECT client{};
  GetClientRect(dialog, &client);
  for (size_t a = 0; a < placed.size(); ++a) {
    EXPECT_TRUE(inside(placed[a], client)) << "control " << a + 2;
    for (size_t b = a + 1; b < placed.size(); ++b) {
      // A group box may overlap only what lies wholly within it; a control crossing its border
      // still fails. The measured rectangles count here: the DPI list asks for a bottom at 463
      // units, past its group's 443 and over the OK button, but when closed it stays clear.
      const bool group_pair = (kExpectedControls[a].style == kGroup && inside(placed[b], placed[a])) ||
                              (kExpectedControls[b].style == kGroup && inside(placed[a], placed[b]));
      RECT common{};
      if (!group_pair) {
        EXPECT_FALSE(IntersectRect(&common, &placed[a], &placed[b])) << "controls " << a + 2 << " and " << b + 2;
      }
    }
  }
}

TEST_F(SettingsDialogTest, ControlsOpenWithTheSavedValues) {
  HWND dialog = open(
      "[Input]\nRawMouse=1\nMouseDPI=12345\nLockMouseAxes=0\n"
      "[Vulkan]\nFullscreenMode=Exclusive\nVSync=Fast\nFPSLimit=165\nFPSLimitPreset=165\n"
      "[Overhaul]\nGTAO=1\n[GTAO]\nResolutionDivisor=4\n[Diagnostics]\nRenderTrace=1\n",
      true);
  ASSERT_NE(dialog, nullptr);
  // 12345 is not one of the standard entries, so the dialog adds it at the end of the list, at
  // index 5, and selects it.
  EXPECT_EQ(count(dialog, kDpi), 6);
  EXPECT_EQ(selected(dialog, kDpi), 5);
  EXPECT_EQ(item(dialog, kDpi, 5), L"12345");
  EXPECT_TRUE(enabled(dialog, kDpi));
  EXPECT_FALSE(is_checked(dialog, kLockAxes));
  EXPECT_EQ(selected(dialog, kFullscreen), 1);
  EXPECT_EQ(count(dialog, kVsync), 4);
  EXPECT_EQ(item(dialog, kVsync, selected(dialog, kVsync)), L"Fast");
  EXPECT_TRUE(is_checked(dialog, kLimiter));
  EXPECT_EQ(item(dialog, kFps, selected(dialog, kFps)), L"165 FPS");
  EXPECT_TRUE(is_checked(dialog, kGtao));
  // The quality list stands for the resolution divisor, and a divisor of 4 is its first entry.
  EXPECT_EQ(selected(dialog, kGtaoQuality), 0);
  EXPECT_EQ(SendDlgItemMessageW(dialog, kGtaoQuality, CB_GETDROPPEDWIDTH, 0, 0), 320);
  // The file has no Diagnostics.Mode; RenderTrace, one of the older switches, is enough to select
  // the second entry.
  EXPECT_EQ(selected(dialog, kDiagnostics), 1);
  // Neither the log level nor the HUD safe area is in the file, so these two show the defaults.
  EXPECT_EQ(selected(dialog, kLogLevel), 3);
  EXPECT_EQ(selected(dialog, kHudSafeArea), 2);

  // The boxes that enable their neighbours.
  click(dialog, kRawMouse, false);
  EXPECT_FALSE(enabled(dialog, kDpi));
  EXPECT_FALSE(enabled(dialog, kLockAxes));
  click(dialog, kLimiter, false);
  EXPECT_FALSE(enabled(dialog, kFps));
  click(dialog, kGtao, false);
  EXPECT_FALSE(enabled(dialog, kGtaoQuality));
}

// Mode decides whenever it is present, and its case does not matter. Overlay=1 alone selects entry
// 0, but with Mode=diagnostics the result is 1. An unknown mode is logged and selects entry 2,
// without falling back to the older switches.
TEST_F(SettingsDialogTest, DiagnosticsListOpensFromModeOrTheOlderSwitches) {
  const struct {
    const char* ini;
    int expected;
    bool logged;
  } cases[] = {
      {"", 2, false},
      {"[Diagnostics]\nOverlay=1\n", 0, false},
      {"[Audio]\nDiagnosticCapture=1\n", 1, false},
      {"[Diagnostics]\nMode=diagnostics\nOverlay=1\n", 1, false},
      {"[Diagnostics]\nMode=NONE\n", 2, false},
      {"[Diagnostics]\nMode=Loud\nOverlay=1\n", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    HWND dialog = open(c.ini, true);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(selected(dialog, kDiagnostics), c.expected);
    EXPECT_EQ(files_.count("Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys"), c.logged ? 1u : 0u);
    DestroyWindow(dialog);
    dialog_ = nullptr;
    // The log is removed so that the next case counts its own lines only; the unknown mode must be
    // reported exactly once.
    std::filesystem::remove(files_.folder() / "VORLA.log");
  }
}

// The file starts empty, so the keys appear in the order OK first writes them, and their values
// are the defaults the untouched dialog shows. The limiter is off, which gives FPSLimit=0, while
// its preset of 144 is still saved.
TEST_F(SettingsDialogTest, OkWritesEveryKeyInOrderWithItsLogLines) {
  ASSERT_NE(open("", true), nullptr);
  const auto [saved, message] = save();
  EXPECT_TRUE(saved);
  EXPECT_EQ(message, L"");
  const std::vector<std::string> expected = {
      "Overhaul/SkipStartupMovies=0", "Overhaul/ArtworkPack=1",  "Overhaul/RagdollCollisions=0",
      "Overhaul/GTAO=0",              "Overhaul/RemasteredFontsAndUI=1",
      "Visuals/HUDSafeArea=32:9",     "Visuals/DisableCutsceneLetterbox=0",
      "Diagnostics/Mode=None",        "Diagnostics/LogLevel=3",
      "Fixes/ShootdodgeShoulders=0",  "Input/RawMouse=0",
      "Input/MouseDPI=800",           "Input/MouseSensitivityPercent=100",
      "Input/LockMouseAxes=1",        "GTAO/ResolutionDivisor=2",
      "GTAO/View=5",                  "Vulkan/FullscreenMode=Borderless",
      "Vulkan/VSync=Game",            "Vulkan/FPSLimit=0",
      "Vulkan/FPSLimitPreset=144",    "Interface/Language=auto",
  };
  EXPECT_EQ(keys_in_order(files_.read_ini()), expected) << files_.read_ini();

  const std::string log = files_.log();
  const char* lines[] = {
      "Diagnostics settings saved: mode=None overlay=0 debug_keys=0; log level unchanged",
      "Mouse settings saved: raw=0 dpi=800 sensitivity_percent=100 lock_axes=1 apply=next_game_start",
      "Ragdoll collisions configured: enabled=0; applies on next game launch",
      "GTAO settings saved: enabled=0 resolution_divisor=2 view=5 apply=next_start",
      "VORLA presentation settings saved: fullscreen=Borderless vsync=Game fps_limit=0 apply=next_device",
      "VORLA overhaul saved: remastered_fonts_and_ui=1 apply=next_game_start",
  };
  // Each search starts where the previous line was found, so the lines must also come in this
  // order. A missing line leaves the position alone, and the later ones are still looked for.
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(SettingsDialogTest, InvalidHudSafeAreaIsLoggedAndSavedAsTheWidest) {
  ASSERT_NE(open("[Visuals]\nHUDSafeArea=4:3\n", true), nullptr);
  // Counted before the save: the bad value is reported when the dialog opens, and the file is
  // corrected only by OK.
  EXPECT_EQ(files_.count("Invalid Visuals.HUDSafeArea; using 32:9"), 1u);
  EXPECT_TRUE(save().first);
  EXPECT_NE(files_.read_ini().find("HUDSafeArea=32:9"), std::string::npos);
}

// The chosen preset has to survive a switched-off limiter: with the box cleared, FPSLimit becomes
// 0 but FPSLimitPreset still becomes 165.
TEST_F(SettingsDialogTest, FrameLimiterSavesItsPresetEitherWay) {
  for (const bool limiter : {false, true}) {
    SCOPED_TRACE(limiter);
    HWND dialog = open("[Vulkan]\nFPSLimit=60\nFPSLimitPreset=60\n", true);
    ASSERT_NE(dialog, nullptr);
    // CB_SETCURSEL sends the dialog no change notification, so the save has to read the selection
    // from the list itself, even when the list is disabled.
    SendDlgItemMessageW(dialog, kFps, CB_SETCURSEL, 4, 0);  // 165
    click(dialog, kLimiter, limiter);
    EXPECT_EQ(enabled(dialog, kFps), limiter);
    EXPECT_TRUE(save().first);
    const std::string ini = files_.read_ini();
    // This cannot match the preset by mistake, because "FPSLimitPreset=165" does not contain
    // "FPSLimit=165".
    EXPECT_NE(ini.find(limiter ? "FPSLimit=165" : "FPSLimit=0"), std::string::npos) << ini;
    EXPECT_NE(ini.find("FPSLimitPreset=165"), std::string::npos) << ini;
    DestroyWindow(dialog);
    dialog_ = nullptr;
  }
}

// Each case spoils one list and expects the matching message. 4294967296 is one more than 32 bits
// can hold, so it must be refused by the parsing and not wrap round to 0.
TEST_F(SettingsDialogTest, RefusedInputTellsTheUserWritesNothingAndKeepsTheDialog) {
  const struct {
    const char* name;
    int list;
    const wchar_t* added;  // an item the test puts into the list and selects; null: no selection
    size_t text;
  } cases[] = {
      {"DPI below the range", kDpi, L"99", 34},
      {"DPI not a number", kDpi, L"12a", 34},
      {"DPI above 32 bits", kDpi, L"4294967296", 34},
      {"no FPS preset", kFps, nullptr, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND dialog = open("", true);
    ASSERT_NE(dialog, nullptr);
    int index = -1;
    if (c.added)
      index = static_cast<int>(SendDlgItemMessageW(dialog, c.list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(c.added)));
    // Without an added item the index is still -1, which clears the selection.
    SendDlgItemMessageW(dialog, c.list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    const auto [saved, message] = save();
    EXPECT_FALSE(saved);
    // static_texts ends each text with a line break, hence the one added here.
    EXPECT_EQ(message, std::wstring(ui_text(c.text)) + L"\n");
    EXPECT_TRUE(IsWindow(dialog));
    // The valid controls were not saved either, so the checks have to come before the first write.
    EXPECT_EQ(files_.read_ini(), "");
    DestroyWindow(dialog);
    dialog_ = nullptr;
  }
}

// Ambient occlusion is available on Vulkan only. On the native back end its box is shown cleared
// and disabled, although the file has GTAO=1, and the saved state waits in a window property until
// Vulkan is selected again.
TEST_F(SettingsDialogTest, NativeBackEndOffersThreeVsyncEntriesAndHoldsBackAmbientOcclusion) {
  HWND dialog = open("[Overhaul]\nGTAO=1\n[Native]\nVSync=Off\n", false);
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(count(dialog, kVsync), 3);
  EXPECT_EQ(item(dialog, kVsync, 0), L"Off");
  EXPECT_EQ(item(dialog, kVsync, 1), L"On");
  EXPECT_EQ(item(dialog, kVsync, 2), L"Game setting");
  EXPECT_EQ(selected(dialog, kVsync), 0);
  EXPECT_FALSE(is_checked(dialog, kGtao));
  EXPECT_FALSE(enabled(dialog, kGtao));
  EXPECT_FALSE(enabled(dialog, kGtaoQuality));
  // The property is 2 while the ticked state is held back, and it is removed once the box has been
  // restored.
  EXPECT_EQ(reinterpret_cast<intptr_t>(GetPropW(dialog, L"VORLA.VulkanGTAO")), 2);

  // The native back end saves its own VSync key and no ambient occlusion.
  SendDlgItemMessageW(dialog, kVsync, CB_SETCURSEL, 1, 0);
  EXPECT_TRUE(save().first);
  const std::string ini = files_.read_ini();
  // The section is part of the search, because Vulkan has a VSync key of its own.
  EXPECT_NE(ini.find("[Native]\r\nVSync=On"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("ResolutionDivisor"), std::string::npos) << ini;
  EXPECT_EQ(files_.count("GTAO settings saved"), 0u);

  // Back on Vulkan through the host record: the remembered state returns.
  ASSERT_TRUE(select_backend_with_adapters(true, 1, 0));
  // Entry 1 exists in both lists, so the selection is kept while the list grows from three entries
  // to four.
  launcher_host_description().refresh_vsync_choices(dialog, 1);
  EXPECT_EQ(count(dialog, kVsync), 4);
  EXPECT_EQ(selected(dialog, kVsync), 1);
  EXPECT_TRUE(is_checked(dialog, kGtao));
  EXPECT_TRUE(enabled(dialog, kGtao));
  EXPECT_TRUE(enabled(dialog, kGtaoQuality));
  EXPECT_EQ(GetPropW(dialog, L"VORLA.VulkanGTAO"), nullptr);
}

// The list has entries 0 to 3. Kept indexes 3 and 0 are valid and stay; -1 and 4 are not, and give
// entry 1, the saved On.
TEST_F(SettingsDialogTest, VsyncRefreshKeepsOnlyAValidEntryAndFindsTheSavedOne) {
  HWND dialog = open("[Vulkan]\nVSync=On\n", true);
  ASSERT_NE(dialog, nullptr);
  const struct {
    int keep;
    int expected;
  } cases[] = {{-1, 1}, {3, 3}, {4, 1}, {0, 0}};
  for (const auto& c : cases) {
    // The calls build on one another: when 4 is refused, entry 3 is still selected from the call
    // before, so the result 1 can only come from the file.
    refresh_vsync_choices(dialog, c.keep);
    EXPECT_EQ(selected(dialog, kVsync), c.expected) << c.keep;
  }

  VsyncChoice found{};
  const std::vector<VsyncChoice> choices = {{0, 1}, {3, 1}, {0, 0}};
  // The second argument is a position in the list. Positions 3 and -1 lie outside the three
  // entries; position 1 lies inside, but its pair {3, 1} is refused.
  EXPECT_TRUE(find_vsync_choice(choices, 0, found));
  EXPECT_FALSE(find_vsync_choice(choices, 1, found));
  EXPECT_TRUE(find_vsync_choice(choices, 2, found));
  EXPECT_EQ(found.override_game, 0);
  EXPECT_FALSE(find_vsync_choice(choices, 3, found));
  EXPECT_FALSE(find_vsync_choice(choices, -1, found));
}

// The language is read before the dialog is created, so the title, the list entries and the
// buttons are Russian from the start.
TEST_F(SettingsDialogTest, RussianInterfaceTitlesTheDialogInRussian) {
  HWND dialog = open("[Interface]\nLanguage=ru\n", true);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(window_text(dialog), L"Настройки VORLA");
  EXPECT_EQ(item(dialog, kLogLevel, 4), L"Трассировка");
  EXPECT_EQ(window_text(GetDlgItem(dialog, IDCANCEL)), L"Отмена");
}

TEST_F(SettingsDialogTest, PicturesMatchTheirReferences) {
  const struct {
    const char* ini;
    const char* name;
  } cases[] = {{"", "settings_dialog_en"}, {"[Interface]\nLanguage=ru\n", "settings_dialog_ru"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND dialog = open(c.ini, true);
    ASSERT_NE(dialog, nullptr);
    // The parent is shown and kept on top so that other windows do not cover the dialog in the
    // picture. The zero position and size are ignored because of the two SWP_NO flags.
    SetWindowPos(parent_.get(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ShowWindow(dialog, SW_SHOWNA);
    // The paint messages have to be handled before the capture, or the picture would show an
    // unfinished dialog.
    testing::pump_messages();
    EXPECT_TRUE(testing::matches_reference(
        testing::capture_dialog(dialog), c.name));
    DestroyWindow(dialog);
    dialog_ = nullptr;
  }
}

// In the embedded form Cancel does not destroy the window: the result is left in a property on the
// dialog, where 2 stands for cancelled, and it can still be read after the command.
TEST_F(SettingsDialogTest, CancelRecordsTheResultAndWritesNothing) {
  HWND dialog = open("[Vulkan]\nFPSLimit=60\n", true);
  ASSERT_NE(dialog, nullptr);
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(GetPropW(dialog, L"VORLA.SaveResult")), 2);
  EXPECT_EQ(files_.read_ini(), "[Vulkan]\nFPSLimit=60\n");
}

TEST_F(SettingsDialogTest, SaveRefreshesTheStartupMovieFlagAndTheLanguage) {
  HWND dialog = open("", true);
  ASSERT_NE(dialog, nullptr);
  // The flag is shared by the process and may be left from an earlier case, so it is first read
  // again from the empty file.
  refresh_skip_startup_movies_option();
  EXPECT_FALSE(skip_startup_movies_option());
  click(dialog, 27925, true);
  // Entry 2 of the language list is Russian, and the override mode checked below has the same
  // number.
  SendDlgItemMessageW(dialog, 27911, CB_SETCURSEL, 2, 0);
  EXPECT_TRUE(save().first);
  // No refresh is called after the save, so the save itself must have updated the flag and the
  // language.
  EXPECT_TRUE(skip_startup_movies_option());
  EXPECT_EQ(language_override_mode(), 2u);
  EXPECT_EQ(current_ui_language(), kLanguageRussian);
}

}  // namespace
}  // namespace vorla::launcher

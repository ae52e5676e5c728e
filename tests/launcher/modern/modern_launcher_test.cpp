// The modern launcher over the fixture game dialog: taking it over, the
// first import, the start page, Play and Exit, the pointer and keys as a
// user would use them, the geometry of the painting and its colours.

#include "runtime/launcher/modern/modern_launcher.h"

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/launcher/modern/combo_rows.h"
#include "tests/launcher/dialogs/modal_watch.h"
#include "tests/launcher/launcher_pictures.h"
#include "tests/launcher/settings/settings_files.h"
#include "tests/support/fixtures/game_dialogs.h"

namespace vorla::launcher {
namespace {

using testing::GameDialogOptions;

// What the scripted back-end callbacks of the test record saw.
struct Backend {
  bool vulkan_active = true;
  bool supports_vulkan = true;
  bool accept_selection = true;
  std::vector<std::pair<uint8_t, uint32_t>> selections;
};
Backend g_backend;
const testing::SettingsFiles* g_files = nullptr;  // the running case's, for callbacks

bool vulkan_active() { return g_backend.vulkan_active; }
bool supports_vulkan(uint32_t) { return g_backend.supports_vulkan; }
bool select_backend(uint8_t vulkan, uint32_t adapter) {
  g_backend.selections.emplace_back(vulkan, adapter);
  return g_backend.accept_selection;
}

std::wstring scratch_key() {
  return L"Software\\VORLA tests\\launcher57-" + std::to_wstring(GetCurrentProcessId());
}

void pump() {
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
DialogTraffic g_traffic;

LRESULT CALLBACK record_traffic(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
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

TEST_F(ModernLauncherTest, ADialogWithoutItsListsOrButtonsIsNotTaken) {
  for (const int missing : {1003, 1001, 3, 2}) {
    GameDialogOptions options;
    options.missing_control = missing;
    HWND dialog = testing::create_game_launcher_dialog(options);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(create_modern_launcher(dialog)) << missing;
    EXPECT_EQ(current_launcher_context(), nullptr);
    EXPECT_EQ(FindWindowW(kModernLauncherClass, nullptr), nullptr);
    EXPECT_TRUE(IsWindowVisible(dialog)) << "the game's own launcher stays";
    DestroyWindow(dialog);
  }
}

TEST_F(ModernLauncherTest, TakeOverHidesTheDialogForGoodAndCentresOneWindow) {
  LauncherContext& context = take_over();
  const HWND window = context.own_window;
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(create_modern_launcher(dialog_)) << "the same dialog again";
  EXPECT_EQ(current_launcher_context(), &context);
  EXPECT_EQ(FindWindowExW(nullptr, window, kModernLauncherClass, nullptr), nullptr) << "one window only";

  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const float scale = fit_launcher_scale(1.0f, work);
  EXPECT_FLOAT_EQ(context.dpi_scale, scale);
  RECT frame{};
  GetWindowRect(window, &frame);
  EXPECT_EQ(frame.right - frame.left, std::lround(1000 * scale));
  EXPECT_EQ(frame.bottom - frame.top, std::lround(700 * scale));
  EXPECT_EQ(frame.left - work.left, (work.right - work.left - (frame.right - frame.left)) / 2);
  EXPECT_EQ(frame.top - work.top, (work.bottom - work.top - (frame.bottom - frame.top)) / 2);
  if (work.right - work.left == 1280 && work.bottom - work.top == 720) {
    EXPECT_EQ(frame.right - frame.left, 983);
    EXPECT_EQ(frame.bottom - frame.top, 688);
  }
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_FALSE(IsWindowVisible(dialog_));
  ShowWindow(dialog_, SW_SHOW);
  SetWindowPos(dialog_, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_FALSE(IsWindowVisible(dialog_)) << "whatever shows it";
  EXPECT_EQ(files_.count("Modern launcher attached: borderless pages; font="), 1u) << files_.log();
  EXPECT_EQ(files_.count("Modern launcher: initial foreground="), 1u) << files_.log();
}

TEST_F(ModernLauncherTest, FitsTheWorkAreaWithRoomToSpare) {
  EXPECT_FLOAT_EQ(fit_launcher_scale(1.0f, RECT{0, 0, 1200, 700}), 668.0f / 700.0f);
  EXPECT_EQ(std::lround(1000 * fit_launcher_scale(1.0f, RECT{0, 0, 1200, 700})), 954);
  EXPECT_EQ(std::lround(700 * fit_launcher_scale(1.0f, RECT{0, 0, 1200, 700})), 668);
  EXPECT_FLOAT_EQ(fit_launcher_scale(1.5f, RECT{0, 0, 3840, 2160}), 1.5f) << "never above the DPI's scale";
  EXPECT_FLOAT_EQ(fit_launcher_scale(1.0f, RECT{-1920, 0, 0, 1080}), 1.0f);
}

TEST_F(ModernLauncherTest, TheFirstImportChoosesThePrimaryDisplayItsModeAndHardwareOnce) {
  HWND dialog = testing::create_game_launcher_dialog();
  dialog_ = dialog;
  SendMessageW(GetDlgItem(dialog, 1003), CB_SETCURSEL, 0, 0);  // "Software T&L"
  SendMessageW(GetDlgItem(dialog, 1002), CB_SETCURSEL, 0, 0);
  ASSERT_TRUE(create_modern_launcher(dialog));
  pump();
  EXPECT_EQ(selection(game(1000)), 0) << "the primary display's row";
  EXPECT_EQ(selection(game(1002)), 1) << "1920 x 1080 x 32, its native mode";
  EXPECT_EQ(selection(game(1003)), 1) << "Hardware T&L";
  EXPECT_FALSE(IsWindowEnabled(game(1003)));
  EXPECT_EQ(acceleration_level(), 4u);
  EXPECT_EQ(files_.count("Launcher: native Hardware T&L registry value=4 status=0"), 1u) << files_.log();
  EXPECT_EQ(files_.count("Launcher: Software T&L replaced by Hardware T&L through native selection"), 1u);

  RegDeleteValueW(registry_, L"HW Acceleration Level");
  PostMessageW(dialog, kResynchroniseMessage, 0, 0);
  pump();
  EXPECT_EQ(acceleration_level(), 0xFFFFFFFFu) << "a second import writes nothing";
}

TEST_F(ModernLauncherTest, AModeListWithoutTheDisplaysSizeKeepsTheGamesSelection) {
  auto& choices = const_cast<std::vector<DisplayChoice>&>(display_choices());
  choices[0].width = 2560;
  choices[0].height = 1440;
  LauncherContext& context = take_over();
  EXPECT_EQ(selection(game(1002)), 1);
  EXPECT_EQ(files_.count("Launcher: preferred native resolution absent from game's list; keeping its supported "
                         "selection"),
            1u);
  select_native_mode(context);
  EXPECT_EQ(files_.count("preferred native resolution absent"), 2u) << "once per attempt";
}

std::vector<std::wstring> labels(const LauncherContext& context, bool sidebar) {
  std::vector<std::wstring> out;
  for (const PageRow& row : context.page_rows)
    if (row.sidebar == (sidebar ? 1 : 0)) out.push_back(row.label);
  return out;
}

TEST_F(ModernLauncherTest, TheStartPageRowsAndTheLanguageRowOnEveryPage) {
  LauncherContext& context = take_over();
  ASSERT_NE(context.gpu_combo, nullptr) << "Vulkan is active: lavapipe's list";
  EXPECT_EQ(labels(context, false),
            (std::vector<std::wstring>{L"Graphics API", L"Display", L"Resolution", L"Rendering GPU", L"Custom game",
                                       L"Use native resolution", L"Parental lock"}));
  EXPECT_EQ(context.page_rows[1].control, game(1000));
  EXPECT_EQ(context.page_rows[2].control, game(1002));
  EXPECT_EQ(context.page_rows[5].kind, kRowAction);
  // Pages 1 and 2 would open the game's original settings dialog.
  for (const int32_t page : {0, 3, 4, 5}) {
    select_launcher_page(context, page);
    EXPECT_EQ(labels(context, true).size(), 1u) << "page " << page;
  }
  select_launcher_page(context, 0);

  g_backend.vulkan_active = false;
  rebuild_launcher_page(context);
  EXPECT_EQ(labels(context, false).size(), 6u) << "no GPU row on the native back end";
}


TEST_F(ModernLauncherTest, TheApiChoiceFollowsVulkanAvailabilityAndRefusals) {
  LauncherContext& context = take_over();
  EXPECT_EQ(testing::combo_rows(context.api_combo), (std::vector<std::wstring>{L"Vulkan (Default)", L"DirectX 8.1 (Native)"}));
  EXPECT_EQ(selection(context.api_combo), 0);
  EXPECT_TRUE(IsWindowEnabled(context.api_combo));
  ASSERT_FALSE(g_backend.selections.empty());
  EXPECT_EQ(g_backend.selections.back(), (std::pair<uint8_t, uint32_t>{1, 0}));

  select_combo_row_and_notify(context.api_combo, 1);
  handle_launcher_control_change(context, context.api_combo);
  EXPECT_EQ(context.vulkan_selected, 0);
  EXPECT_EQ(selection(context.api_combo), 1) << "native chosen";
  EXPECT_EQ(g_backend.selections.back(), (std::pair<uint8_t, uint32_t>{0, 0}));

  g_backend.supports_vulkan = false;
  rebuild_launcher_page(context);
  EXPECT_EQ(testing::combo_rows(context.api_combo), (std::vector<std::wstring>{L"DirectX 8.1 (Native)"}));
  EXPECT_FALSE(IsWindowEnabled(context.api_combo));

  g_backend.supports_vulkan = true;
  g_backend.accept_selection = false;
  context.vulkan_selected = 1;
  refresh_api_choice(context);
  EXPECT_EQ(files_.count("Launcher API selection refused: adapter=0 Vulkan=1"), 1u) << files_.log();
  EXPECT_EQ(testing::combo_rows(context.api_combo).size(), 1u) << "the list stays as it was";
}

TEST_F(ModernLauncherTest, PlayWritesTheChoicesAndPressesTheGamesPlay) {
  LauncherContext& context = take_over();
  const LRESULT gpu_rows = SendMessageW(context.gpu_combo, CB_GETCOUNT, 0, 0);
  ASSERT_GE(gpu_rows, 2);
  SendMessageW(context.gpu_combo, CB_SETCURSEL, 1, 0);
  std::wstring told;
  {
    testing::ModalWatch watch([&](HWND box) { told = testing::static_texts(box); }, IDOK);
    click(context, 850, 650);
    pump();
  }
  EXPECT_EQ(told, L"");
  EXPECT_EQ(testing::last_game_dialog_choice().ended_with, 1);
  const std::string ini = files_.read_ini();
  EXPECT_NE(ini.find("FirstRun=0"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Backend=Vulkan"), std::string::npos) << ini;
  const std::wstring& id = context.gpu_identifiers[1];
  EXPECT_NE(ini.find("GPU=" + std::string(id.begin(), id.end())), std::string::npos) << ini;
  EXPECT_EQ(files_.count("Modern launcher: Play forwarded to native launcher; custom-game selection preserved"), 1u);
}

TEST_F(ModernLauncherTest, PlayIsRefusedWithoutAHardwareRow) {
  host_.acceleration_fragment = L"Turbo";
  LauncherContext& context = take_over();
  EXPECT_EQ(files_.count("Launcher: native Hardware T&L entry unavailable; launch blocked"), 1u) << files_.log();
  EXPECT_FALSE(forward_launcher_play(context, true));
  pump();
  EXPECT_TRUE(IsWindowEnabled(game(1003))) << "the box is left enabled";
  EXPECT_EQ(files_.read_ini().find("FirstRun"), std::string::npos) << "nothing written";
  EXPECT_TRUE(IsWindow(context.own_window));
}

TEST_F(ModernLauncherTest, ExitCloseMinimiseAndTheCaptionFollowThePointer) {
  LauncherContext& context = take_over();
  const HWND window = context.own_window;
  RECT frame{};
  GetWindowRect(window, &frame);
  const auto hit = [&](double x, double y) {
    const POINT screen{frame.left + static_cast<LONG>(x * context.dpi_scale),
                       frame.top + static_cast<LONG>(y * context.dpi_scale)};
    return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
  };
  EXPECT_EQ(hit(400, 30), HTCAPTION);
  EXPECT_EQ(hit(889, 54), HTCAPTION);
  EXPECT_EQ(hit(895, 30), HTCLIENT);
  EXPECT_EQ(hit(400, 60), HTCLIENT);

  click(context, 900, 51);
  EXPECT_FALSE(IsIconic(window)) << "x 900 is nothing special";
  click(context, 901, 51);
  EXPECT_TRUE(IsIconic(window));
  ShowWindow(window, SW_RESTORE);
  pump();
  click(context, 946, 51);
  pump();
  EXPECT_EQ(testing::last_game_dialog_choice().ended_with, 2) << "close sends the game's Exit";
}

TEST_F(ModernLauncherTest, ExitButtonAndANewDialogAfterTheFirstIsDestroyed) {
  LauncherContext& context = take_over();
  click(context, 600, 650);
  pump();
  EXPECT_EQ(testing::last_game_dialog_choice().ended_with, 2);
  const HWND window = context.own_window;
  DestroyWindow(dialog_);
  dialog_ = nullptr;
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(current_launcher_context(), nullptr);

  LauncherContext& again = take_over();
  EXPECT_NE(again.own_window, nullptr);
}

TEST_F(ModernLauncherTest, KeysMovePagesRowsAndLists) {
  LauncherContext& context = take_over();
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  keys[VK_CONTROL] = keys[VK_SHIFT] = 0x80;
  SetKeyboardState(keys);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_TAB, 0);
  keys[VK_CONTROL] = keys[VK_SHIFT] = 0;
  SetKeyboardState(keys);
  EXPECT_EQ(context.current_page, launcher_page_count() - 1) << "Ctrl+Shift+Tab from the first page";
  SendMessageW(context.own_window, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_EQ(context.current_page, 0) << "Esc returns to the start page";

  context.focused_row = 1;  // Display
  SendMessageW(context.own_window, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(context.open_dropdown, 1);
  EXPECT_EQ(context.dropdown_texts.size(), 2u);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(selection(game(1000)), 1) << "the game's own list follows";
  EXPECT_EQ(context.open_dropdown, -1) << "a new display rebuilds the page";
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(context.focused_row, 2);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_UP, 0);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_UP, 0);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_UP, 0);
  EXPECT_EQ(context.focused_row, static_cast<int32_t>(context.page_rows.size()) - 1) << "wraps round";
}

TEST_F(ModernLauncherTest, ADropDownOpensOnAClickAndAnItemClickChoosesIt) {
  LauncherContext& context = take_over();
  const PageRow& display = context.page_rows[1];
  const double y = (display.top + display.bottom) / 2.0 / context.dpi_scale;
  click(context, 400, y);
  ASSERT_EQ(context.open_dropdown, 1);
  const RECT r = dropdown_rect(context);
  EXPECT_EQ(r.bottom - r.top, 2 * 32 + 4);
  click(context, (r.left + r.right) / 2.0, r.top + 2 + 32 + 16);
  EXPECT_EQ(context.open_dropdown, -1);
  EXPECT_EQ(selection(game(1000)), 1);
}

// A context with `rows` list rows and no window, for the geometry.
std::unique_ptr<LauncherContext> with_rows(int rows, int32_t page) {
  auto context = create_launcher_context();
  context->current_page = page;
  for (int i = 0; i < rows; ++i) append_action_row(context->page_rows, L"row", kActionNativeResolution);
  return context;
}

TEST(ModernLauncherLayout, ViewportScrollAndDropDownGeometry) {
  EXPECT_EQ(content_viewport_height(*with_rows(3, 4)), 358);
  EXPECT_EQ(content_viewport_height(*with_rows(3, 0)), 422);
  EXPECT_EQ(largest_list_scroll(*with_rows(6, 0)), 0) << "6 x 52 - 6 = 306 fits 422";
  EXPECT_EQ(largest_list_scroll(*with_rows(2, 0)), 0) << "never negative";
  EXPECT_EQ(largest_list_scroll(*with_rows(9, 0)), 40) << "462 over 422";

  auto context = with_rows(9, 0);
  context->open_dropdown = 0;
  context->page_rows[0].bottom = 600;
  context->dropdown_texts.assign(20, L"item");
  RECT r = dropdown_rect(*context);
  EXPECT_EQ(r.top, 400) << "a list row ending at 600 opens at 400";
  EXPECT_EQ(r.bottom - r.top, 8 * 32 + 4) << "eight of twenty items";
  context->dropdown_texts.assign(3, L"item");
  r = dropdown_rect(*context);
  EXPECT_EQ(r.bottom - r.top, 100);
  context->page_rows[0].sidebar = 1;
  r = dropdown_rect(*context);
  EXPECT_EQ(r.left, 28);
  EXPECT_EQ(r.bottom, 650);
  EXPECT_EQ(r.top, 646 - 96);

  context->dpi_scale = 1.5f;
  EXPECT_EQ(to_device(*context, 214), 321);
  EXPECT_EQ(to_device(*context, 215), 323);
}

uint32_t pixel(const demo::Image& image, const LauncherContext& context, double x, double y) {
  const int px = to_device(context, x);
  const int py = to_device(context, y);
  return image.pixels[static_cast<size_t>(py) * image.width + static_cast<size_t>(px)] & 0xFFFFFF;
}

TEST_F(ModernLauncherTest, PaintsTheSidebarAccentAndPrimaryButtonInTheirColours) {
  LauncherContext& context = take_over();
  const demo::Image image = testing::capture_client(context.own_window, WM_PRINTCLIENT, PRF_CLIENT);
  ASSERT_GT(image.width, 0u);
  EXPECT_EQ(pixel(image, context, 5, 600), 0x0C0E11u) << "sidebar";
  EXPECT_EQ(pixel(image, context, 214, 300), 0x292C32u) << "its edge";
  EXPECT_EQ(pixel(image, context, 17, 170), 0xD74237u) << "the current page's accent bar";
  EXPECT_EQ(pixel(image, context, 762, 636), 0xBC322Bu) << "PLAY when not hovered";
}


TEST_F(ModernLauncherTest, TheResolutionListKeepsDistinctModesOfTheDesktopsShape) {
  host_.resolution_picker = 1;
  HWND dialog = testing::create_game_launcher_dialog();
  dialog_ = dialog;
  const HWND modes = GetDlgItem(dialog, 1002);
  SendMessageW(modes, CB_RESETCONTENT, 0, 0);
  for (const wchar_t* row : {L"1920 x 1080 x 32", L"1024 x 768 x 16", L"1920 x 1080 x 32", L"1024 x 768 x 32",
                             L"1280 x 720 x 32", L"not a mode"})
    SendMessageW(modes, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row));
  SendMessageW(modes, CB_SETCURSEL, 2, 0);
  ASSERT_TRUE(create_modern_launcher(dialog));
  pump();
  LauncherContext& context = *current_launcher_context();
  ASSERT_NE(context.resolution_combo, nullptr);
  EXPECT_EQ(GetDlgCtrlID(context.resolution_combo), kResolutionList);
  EXPECT_EQ(testing::combo_rows(context.resolution_combo),
            (std::vector<std::wstring>{L"1920 \u00D7 1080", L"1280 \u00D7 720"}))
      << "one row for two equal modes; 16 bits and 4:3 on a 16:9 desktop dropped";
  EXPECT_EQ(context.resolution_rows, (std::vector<int32_t>{0, 4}));
  EXPECT_EQ(context.page_rows[2].control, context.resolution_combo) << "the start page shows the launcher's list";

  select_combo_row_and_notify(context.resolution_combo, 1);
  handle_launcher_control_change(context, context.resolution_combo);
  EXPECT_EQ(selection(modes), 4) << "the game's own row of the chosen mode";
}

TEST_F(ModernLauncherTest, TheWheelScrollsAnOpenListByThreeAndStopsAtItsEnds) {
  LauncherContext& context = take_over();
  context.open_dropdown = 1;
  context.dropdown_texts.assign(20, L"item");
  context.dropdown_first = 5;
  const auto wheel = [&](int notches) {
    SendMessageW(context.own_window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(notches * WHEEL_DELTA)), 0);
  };
  wheel(-1);
  EXPECT_EQ(context.dropdown_first, 8);
  wheel(-3);
  EXPECT_EQ(context.dropdown_first, 12) << "never past the last eight";
  wheel(5);
  EXPECT_EQ(context.dropdown_first, 0);
  context.open_dropdown = -1;
  // Seven rows of 52 in a viewport of 306 (the page has tooltips and a hint).
  ASSERT_EQ(content_viewport_height(context), 306);
  wheel(-2);
  EXPECT_EQ(context.scroll_offset, 7 * 52 - 6 - 306) << "never past the last row";
  wheel(1);
  EXPECT_EQ(context.scroll_offset, 0);
}

TEST_F(ModernLauncherTest, TheHoverAnimationSettlesAndStopsItsTimer) {
  LauncherContext& context = take_over();
  SendMessageW(context.own_window, WM_MOUSEMOVE, 0, at(context, 850, 650));
  EXPECT_EQ(context.hot_element, 7) << "the primary button";
  EXPECT_NE(context.animation_clock, 0u);
  for (int i = 0; i < 200 && context.animation_clock != 0; ++i) {
    Sleep(16);
    SendMessageW(context.own_window, WM_TIMER, 1, 0);
  }
  EXPECT_EQ(context.animation_clock, 0u) << "the timer stopped";
  EXPECT_FLOAT_EQ(context.hover_animation[7], 1.0f);
  EXPECT_FLOAT_EQ(context.hover_animation[6], 0.0f);
  EXPECT_FLOAT_EQ(context.press_pulse.intensity, 0.0f);
}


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
OriginalSettingsVisit OriginalSettingsVisit::visit;

LRESULT CALLBACK count_exits(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) ++OriginalSettingsVisit::visit.exits;
  return DefSubclassProc(window, message, wparam, lparam);
}

TEST_F(ModernLauncherTest, TheOriginalSettingsAttachAsPagesAndSaveOrExitPressTheirButtons) {
  LauncherContext& context = take_over();
  EXPECT_FALSE(attach_original_settings_page(dialog_)) << "the game's launcher dialog itself";

  OriginalSettingsVisit::visit = {};
  SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
  select_launcher_page(context, 1);
  EXPECT_EQ(context.original_settings_phase, 1) << "Setup posted";
  pump();
  const OriginalSettingsVisit& saved = OriginalSettingsVisit::visit;
  EXPECT_TRUE(saved.attached);
  EXPECT_TRUE(saved.attached_again);
  EXPECT_TRUE(saved.hidden);
  EXPECT_EQ(saved.phase, 2);
  EXPECT_EQ(saved.page, 1);
  ASSERT_FALSE(saved.labels.empty());
  EXPECT_EQ(saved.labels.front(), L"Antialiasing");
  EXPECT_EQ(saved.labels.back(), L"All game settings: High");
  EXPECT_EQ(context.original_settings_dialog, nullptr) << "closed by its own OK";
  EXPECT_EQ(context.original_settings_phase, 0);
  EXPECT_EQ(context.current_page, 0);
  EXPECT_TRUE(IsWindow(dialog_)) << "the game's launcher stays";
  EXPECT_EQ(files_.count("Launcher: texture filtering item data unrecognized; original choices retained"), 1u)
      << "the fixture's rows carry no filtering values";
  EXPECT_TRUE(saved.filtering_rows.empty());

  OriginalSettingsVisit::visit = {};
  OriginalSettingsVisit::visit.exit = true;
  SetWindowSubclass(dialog_, count_exits, 1, 0);
  SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
  select_launcher_page(context, 2);
  pump();
  const OriginalSettingsVisit& left = OriginalSettingsVisit::visit;
  EXPECT_TRUE(left.attached);
  EXPECT_EQ(left.page, 2);
  EXPECT_EQ(left.exits_before_close, 0) << "Exit waits for the settings dialog to go";
  pump();
  EXPECT_EQ(left.exits, 1);
  EXPECT_EQ(testing::last_game_dialog_choice().ended_with, 2);
  RemoveWindowSubclass(dialog_, count_exits, 1);
}

TEST_F(ModernLauncherTest, EscOnTheOriginalSettingsPagePressesItsCancel) {
  LauncherContext& context = take_over();
  g_traffic = {};
  OriginalSettingsVisit::visit = {};
  OriginalSettingsVisit::visit.finish = false;
  OriginalSettingsVisit::visit.prepare = [](HWND dialog) { SetWindowSubclass(dialog, record_traffic, 2, 0); };
  OriginalSettingsVisit::visit.during = [](LauncherContext& context, HWND) {
    SendMessageW(context.own_window, WM_KEYDOWN, VK_ESCAPE, 0);
  };
  SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
  select_launcher_page(context, 1);
  pump();
  ASSERT_TRUE(OriginalSettingsVisit::visit.attached);
  EXPECT_EQ(std::count(g_traffic.commands.begin(), g_traffic.commands.end(), IDCANCEL), 1);
  EXPECT_EQ(std::count(g_traffic.commands.begin(), g_traffic.commands.end(), IDOK), 0);
  EXPECT_EQ(context.original_settings_dialog, nullptr);
  EXPECT_EQ(context.current_page, 0);
  EXPECT_EQ(context.original_settings_phase, 0);
  EXPECT_TRUE(IsWindow(dialog_)) << "the game's launcher stays";
}


TEST_F(ModernLauncherTest, TheCreditLineIsALinkOnlyWhenTheRecordHasOne) {
  LauncherContext& context = take_over();
  click(context, 28, 614);
  EXPECT_EQ(files_.count("Launcher credit URL could not be opened"), 0u);
  EXPECT_EQ(context.current_page, 0) << "falls through to nothing";

  host_.credit_link = L"vorla-no-such-scheme:credits";
  click(context, 28, 614);
  EXPECT_EQ(files_.count("Launcher credit URL could not be opened: code="), 1u) << files_.log();
}

TEST_F(ModernLauncherTest, RussianPageTextsAndStatus) {
  files_.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n[Interface]\r\nLanguage=ru\r\n");
  read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
  LauncherContext& context = take_over();
  EXPECT_EQ(page_title_text(0), L"Запуск игры");
  EXPECT_EQ(page_subtitle_text(5), L"Настройте ввод мыши, компенсацию DPI и чувствительность осей.");
  EXPECT_EQ(context.page_rows[1].label, L"Монитор");
  EXPECT_EQ(testing::combo_rows(context.gpu_combo)[0], L"Авто (высокая производительность)");
  select_launcher_page(context, 3);
  EXPECT_TRUE(forward_launcher_play(context, false));
  EXPECT_EQ(context.status_text, L"Изменения отменены.");
  EXPECT_TRUE(forward_launcher_play(context, true));
  EXPECT_EQ(context.status_text, L"Настройки сохранены.");
}

TEST_F(ModernLauncherTest, SaveAndCancelOnTheOwnPagesRemakeTheSettingsDialog) {
  LauncherContext& context = take_over();
  select_launcher_page(context, 3);
  const struct {
    double x;
    const wchar_t* status;
  } buttons[] = {{850, L"Settings saved."}, {650, L"Changes discarded."}};
  for (const auto& button : buttons) {
    SCOPED_TRACE(button.x);
    const HWND before = context.embedded_settings_dialog;
    click(context, button.x, 650);
    EXPECT_EQ(context.status_text, button.status);
    EXPECT_FALSE(IsWindow(before));
    EXPECT_TRUE(IsWindow(context.embedded_settings_dialog));
    EXPECT_EQ(context.current_page, 3);
    EXPECT_FALSE(context.page_rows.empty()) << "the rows of the new dialog";
  }
  EXPECT_NE(files_.read_ini().find("RemasteredFontsAndUI="), std::string::npos) << "SAVE wrote the settings";
}


TEST_F(ModernLauncherTest, AnAnisotropicChoiceIsAdmittedOverTheGamesTwoFilteringValues) {
  files_.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n[Visuals]\r\nAnisotropicFiltering=1\r\n");
  LauncherContext& context = take_over();
  OriginalSettingsVisit::visit = {};
  OriginalSettingsVisit::visit.filtering_data = true;
  SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
  select_launcher_page(context, 1);
  pump();
  const OriginalSettingsVisit& visit = OriginalSettingsVisit::visit;
  EXPECT_EQ(visit.filtering_rows, (std::vector<std::wstring>{L"Low", L"Medium", L"Anisotropic"}));
  EXPECT_EQ(visit.filtering_shown, 2) << "admitted from the configuration file";
  EXPECT_EQ(visit.game_filtering, 1) << "the game's list shows its second value";
  EXPECT_EQ(std::find(visit.labels.begin(), visit.labels.end(), L"Texture filtering") != visit.labels.end(), true);
  EXPECT_EQ(context.requested_filtering, 2) << "saved with the game's Save";
  EXPECT_NE(files_.read_ini().find("AnisotropicFiltering=1"), std::string::npos);
  EXPECT_EQ(context.filtering_combo, nullptr) << "gone with the dialog";
}


// The game's settings dialog refuses its first OK (as a game does that asks
// the user to confirm), so that a Cancel can follow a Save.
LRESULT CALLBACK refuse_first_save(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR) {
  if (message == WM_COMMAND && LOWORD(wparam) == IDOK) {
    RemoveWindowSubclass(window, refuse_first_save, id);
    return 0;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

// The filtering choice after: anisotropic chosen, Save (refused by the game),
// then Cancel; with `stage_first` a failed filtering write stages the
// trilinear choice before.
struct CancelAfterSave {
  bool stage_first = false;
  const testing::SettingsFiles* files = nullptr;
  int32_t after_save = -1;
  int32_t after_cancel = -1;
};
CancelAfterSave g_cancel_after_save;

void choose_save_then_cancel(LauncherContext& context, HWND) {
  CancelAfterSave& run = g_cancel_after_save;
  if (run.stage_first) {
    // Another program holds the configuration file: the write fails.
    const HANDLE held = CreateFileW(run.files->ini().wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    save_texture_filtering(context, 1, 0);
    CloseHandle(held);
  }
  SendMessageW(context.filtering_combo, CB_SETCURSEL, 2, 0);
  handle_launcher_control_change(context, context.filtering_combo);
  forward_launcher_play(context, true);
  pump();
  run.after_save = context.current_filtering;
  forward_launcher_play(context, false);
  pump();
  run.after_cancel = context.current_filtering;
}

TEST_F(ModernLauncherTest, CancelAfterSaveReturnsToTheStagedElseTheRequestedFiltering) {
  LauncherContext& context = take_over();
  for (const bool stage_first : {false, true}) {
    SCOPED_TRACE(stage_first);
    g_cancel_after_save = {stage_first, &files_};
    OriginalSettingsVisit::visit = {};
    OriginalSettingsVisit::visit.filtering_data = true;
    OriginalSettingsVisit::visit.finish = false;
    OriginalSettingsVisit::visit.prepare = [](HWND dialog) { SetWindowSubclass(dialog, refuse_first_save, 3, 0); };
    OriginalSettingsVisit::visit.during = &choose_save_then_cancel;
    SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
    select_launcher_page(context, 1);
    pump();
    ASSERT_TRUE(OriginalSettingsVisit::visit.attached);
    EXPECT_EQ(context.original_settings_dialog, nullptr) << "closed by its Cancel";
    EXPECT_EQ(g_cancel_after_save.after_save, 2);
    EXPECT_EQ(g_cancel_after_save.after_cancel, stage_first ? 1 : 0) << "staged trilinear, else the game's bilinear";
  }
  EXPECT_EQ(files_.read_ini().find("AnisotropicFiltering"), std::string::npos) << "nothing saved after a Cancel";
}

TEST_F(ModernLauncherTest, AFailedFilteringWriteWithholdsPlayUntilAWriteSucceeds) {
  LauncherContext& context = take_over();
  // A folder where the configuration file should be: every write fails.
  std::filesystem::remove(files_.ini());
  std::filesystem::create_directory(files_.ini());
  EXPECT_FALSE(save_texture_filtering(context, 2, 1));
  EXPECT_EQ(context.status_text, L"Could not save texture filtering.");
  EXPECT_EQ(context.staged_filtering, 2);
  EXPECT_FALSE(forward_launcher_play(context, true)) << "the write is tried again and fails";
  std::filesystem::remove(files_.ini());
  EXPECT_TRUE(forward_launcher_play(context, true));
  pump();
  EXPECT_EQ(testing::last_game_dialog_choice().ended_with, 1);
  EXPECT_EQ(context.filtering_staged, 0);
  EXPECT_NE(files_.read_ini().find("AnisotropicFiltering=1"), std::string::npos);
}

// Option groups of a test record: three filtering options whose anisotropic
// one the game disables, a track bar of three levels and a pair of option
// buttons shown as one check box on the sound page.
constexpr NativeOptionGroup kOptionGroups[] = {
    {L"Filtering quality", 0, {kBilinear, kTrilinear, kAnisotropic}, {L"Bilinear", L"Trilinear", L"Anisotropic"}, 3,
     0, 2, 1},
    {L"Detail level", kOptionGroupSlider, {kDetailSlider, 0, 0}, {}, 3, 0, -1, -1},
    {L"Echo", kOptionGroupCheckBox, {kEchoOff, kEchoOn, 0}, {L"Off", L"On"}, 2, 1, -1, -1},
};

bool g_anisotropic_available = true;
bool anisotropic_available(int32_t) { return g_anisotropic_available; }

// The option group controls on the fixture's settings dialog, as the game
// would have them: trilinear chosen with anisotropic disabled, the track bar
// at its minimum, the echo off.
void add_option_group_controls(HWND dialog) {
  const auto add = [dialog](const wchar_t* window_class, DWORD style, int id, const wchar_t* text) {
    return CreateWindowExW(0, window_class, text, WS_CHILD | style, 0, 0, 40, 12, dialog,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), GetModuleHandleW(nullptr), nullptr);
  };
  add(L"BUTTON", BS_AUTORADIOBUTTON | WS_GROUP, kBilinear, L"Bilinear");
  add(L"BUTTON", BS_AUTORADIOBUTTON, kTrilinear, L"Trilinear");
  EnableWindow(add(L"BUTTON", BS_AUTORADIOBUTTON, kAnisotropic, L"Anisotropic"), FALSE);
  CheckRadioButton(dialog, kBilinear, kAnisotropic, kTrilinear);
  const HWND slider = add(TRACKBAR_CLASSW, TBS_HORZ, kDetailSlider, L"");
  SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 11));
  SendMessageW(slider, TBM_SETPOS, TRUE, 0);
  add(L"BUTTON", BS_AUTORADIOBUTTON | WS_GROUP, kEchoOff, L"Off");
  add(L"BUTTON", BS_AUTORADIOBUTTON, kEchoOn, L"On");
  CheckRadioButton(dialog, kEchoOff, kEchoOn, kEchoOff);
  SetWindowSubclass(dialog, record_traffic, 2, 0);
}

bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

int row_of(const LauncherContext& context, const std::wstring& label) {
  for (size_t i = 0; i < context.page_rows.size(); ++i)
    if (context.page_rows[i].label == label) return static_cast<int>(i);
  return -1;
}

// What the mirrors showed and did while the settings dialog was open.
struct MirrorVisit {
  std::vector<int> mirror_ids;
  std::vector<std::wstring> page_1, page_2;
  std::vector<uint32_t> row_kinds;
  std::vector<std::wstring> filtering_items;
  uint32_t mask_available = 0, mask_refused = 0;
  int stepped_refused = -1;
  bool anisotropic_row_refused = false;
  bool middle_checked = false, substituted = false, shows_anisotropic = false;
  int32_t filtering_choice = -1;
  std::vector<int> anisotropic_commands;
  int32_t filtering_after_preset = -1;
  bool substituted_after_preset = true;
  int shown_after_preset = -1;
  std::vector<std::pair<int, int>> slider_positions;  // level, position
  std::vector<std::vector<std::pair<int, int>>> slider_scrolls;
  bool echo_on = false, echo_off_unchecked = false;
  std::vector<int> echo_commands;
  size_t lines_before_change = 0, lines_after_change = 0;
  bool mirror_disabled_with_game = false;
};
MirrorVisit g_mirrors;

void drive_mirrors(LauncherContext& context, HWND dialog) {
  MirrorVisit& seen = g_mirrors;
  for (const OptionGroupMirror& mirror : context.option_mirrors) seen.mirror_ids.push_back(GetDlgCtrlID(mirror.control));
  for (const PageRow& row : context.page_rows)
    if (!row.sidebar) seen.page_1.push_back(row.label), seen.row_kinds.push_back(row.kind);
  ASSERT_EQ(context.option_mirrors.size(), 3u);
  const HWND filtering = context.option_mirrors[0].control;
  seen.filtering_items = testing::combo_rows(filtering);
  seen.mask_available = context.option_mirrors[0].mask;

  // The game disables every option it offers: the mask changes, is logged
  // once, and the mirror is disabled with them.
  const std::string line = "Launcher native option availability: first_id=1101";
  seen.lines_before_change = g_files->count(line);
  rebuild_launcher_page(context);
  EnableWindow(GetDlgItem(dialog, kBilinear), FALSE);
  EnableWindow(GetDlgItem(dialog, kTrilinear), FALSE);
  rebuild_launcher_page(context);
  rebuild_launcher_page(context);
  seen.lines_after_change = g_files->count(line);
  seen.mirror_disabled_with_game = !IsWindowEnabled(filtering);
  EnableWindow(GetDlgItem(dialog, kBilinear), TRUE);
  EnableWindow(GetDlgItem(dialog, kTrilinear), TRUE);

  // Refused by the host: the anisotropic option is passed over and cannot be clicked.
  g_anisotropic_available = false;
  rebuild_launcher_page(context);
  seen.mask_refused = context.option_mirrors[0].mask;
  seen.anisotropic_row_refused = !option_row_available(context, filtering, 2);
  context.focused_row = row_of(context, L"Filtering quality");
  SendMessageW(context.own_window, WM_KEYDOWN, VK_RETURN, 0);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  seen.stepped_refused = static_cast<int>(SendMessageW(filtering, CB_GETCURSEL, 0, 0));
  SendMessageW(context.own_window, WM_KEYDOWN, VK_ESCAPE, 0);

  // Offered by the host: choosing it checks the middle option in its place.
  CheckRadioButton(dialog, kBilinear, kAnisotropic, kTrilinear);
  g_anisotropic_available = true;
  rebuild_launcher_page(context);
  g_traffic = {};
  context.focused_row = row_of(context, L"Filtering quality");
  SendMessageW(context.own_window, WM_KEYDOWN, VK_RETURN, 0);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  seen.middle_checked = checked(dialog, kTrilinear) && !checked(dialog, kAnisotropic) && !checked(dialog, kBilinear);
  seen.substituted = context.option_mirrors[0].substituted != 0;
  seen.shows_anisotropic = SendMessageW(filtering, CB_GETCURSEL, 0, 0) == 2;
  seen.filtering_choice = context.current_filtering;
  seen.anisotropic_commands = g_traffic.commands;

  // A game preset that changes the filtering: the launcher takes the game's
  // choice and forgets the substitution.
  activate_page_row(context, row_of(context, L"All game settings: High"));
  seen.filtering_after_preset = context.current_filtering;
  seen.substituted_after_preset = context.option_mirrors[0].substituted != 0;
  seen.shown_after_preset = static_cast<int>(SendMessageW(filtering, CB_GETCURSEL, 0, 0));

  // The track bar's three levels.
  const HWND slider = GetDlgItem(dialog, kDetailSlider);
  for (int level : {2, 1, 0}) {
    g_traffic = {};
    SendMessageW(context.option_mirrors[1].control, CB_SETCURSEL, static_cast<WPARAM>(level), 0);
    handle_launcher_control_change(context, context.option_mirrors[1].control);
    seen.slider_positions.emplace_back(level, static_cast<int>(SendMessageW(slider, TBM_GETPOS, 0, 0)));
    seen.slider_scrolls.push_back(g_traffic.scrolls);
  }

  // The pair as a check box on the sound page, switched as a click would.
  select_launcher_page(context, 2);
  for (const PageRow& row : context.page_rows)
    if (!row.sidebar) seen.page_2.push_back(row.label);
  g_traffic = {};
  activate_page_row(context, row_of(context, L"Echo"));
  seen.echo_on = checked(dialog, kEchoOn);
  seen.echo_off_unchecked = !checked(dialog, kEchoOff);
  seen.echo_commands = g_traffic.commands;

  // Anisotropic again, to be saved with the game's Save.
  select_launcher_page(context, 1);
  SendMessageW(filtering, CB_SETCURSEL, 2, 0);
  handle_launcher_control_change(context, filtering);
}

TEST_F(ModernLauncherTest, OptionGroupsAreMirroredAndWrittenBackAsTheUserWould) {
  InitCommonControls();
  host_.extra_native_options = kOptionGroups;
  host_.extra_native_option_count = static_cast<uint32_t>(std::size(kOptionGroups));
  host_.option_availability = &anisotropic_available;
  g_anisotropic_available = true;
  g_mirrors = {};
  g_files = &files_;
  LauncherContext& context = take_over();
  OriginalSettingsVisit::visit = {};
  OriginalSettingsVisit::visit.prepare = &add_option_group_controls;
  OriginalSettingsVisit::visit.during = &drive_mirrors;
  SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
  select_launcher_page(context, 1);
  pump();
  g_files = nullptr;
  const MirrorVisit& seen = g_mirrors;
  ASSERT_TRUE(OriginalSettingsVisit::visit.attached);

  EXPECT_EQ(seen.mirror_ids, (std::vector<int>{0x7000, 0x7001, 0x7002}));
  ASSERT_GE(seen.page_1.size(), 3u);
  EXPECT_EQ(seen.page_1[0], L"Filtering quality") << "the groups come first on their page";
  EXPECT_EQ(seen.page_1[1], L"Detail level");
  EXPECT_EQ(seen.row_kinds[0], kRowChoice);
  EXPECT_EQ(std::count(seen.page_1.begin(), seen.page_1.end(), L"Echo"), 0) << "the sound page's group";
  EXPECT_EQ(seen.filtering_items, (std::vector<std::wstring>{L"Bilinear", L"Trilinear", L"Anisotropic"}));
  EXPECT_EQ(seen.mask_available, 0x7u) << "the host offers the disabled anisotropic option";
  EXPECT_EQ(seen.mask_refused, 0x3u);
  EXPECT_TRUE(seen.anisotropic_row_refused);
  EXPECT_EQ(seen.stepped_refused, 0) << "Down from the middle option passes over the refused one";

  EXPECT_TRUE(seen.middle_checked);
  EXPECT_TRUE(seen.substituted);
  EXPECT_TRUE(seen.shows_anisotropic) << "the middle option stands for the user's choice";
  EXPECT_EQ(seen.filtering_choice, 2);
  EXPECT_EQ(seen.anisotropic_commands, (std::vector<int>{kTrilinear}));
  EXPECT_EQ(seen.filtering_after_preset, 0) << "the preset's bilinear option";
  EXPECT_FALSE(seen.substituted_after_preset);
  EXPECT_EQ(seen.shown_after_preset, 0);

  const std::vector<std::pair<int, int>> levels{{2, 11}, {1, 5}, {0, 0}};
  EXPECT_EQ(seen.slider_positions, levels) << "maximum, middle, minimum of 0..11";
  for (size_t i = 0; i < seen.slider_scrolls.size(); ++i)
    EXPECT_EQ(seen.slider_scrolls[i],
              (std::vector<std::pair<int, int>>{{SB_THUMBPOSITION, levels[i].second}, {SB_ENDSCROLL, 0}}));

  ASSERT_FALSE(seen.page_2.empty());
  EXPECT_EQ(seen.page_2[0], L"Echo");
  EXPECT_TRUE(seen.echo_on);
  EXPECT_TRUE(seen.echo_off_unchecked);
  EXPECT_EQ(seen.echo_commands, (std::vector<int>{kEchoOn}));

  EXPECT_EQ(seen.lines_after_change, seen.lines_before_change + 1) << files_.log();
  EXPECT_TRUE(seen.mirror_disabled_with_game);

  EXPECT_TRUE(context.option_mirrors.empty()) << "gone with the dialog";
  EXPECT_EQ(GetDlgItem(context.own_window, 0x7000), nullptr);
  EXPECT_NE(files_.read_ini().find("AnisotropicFiltering=1"), std::string::npos)
      << "the group's anisotropic choice saved with the game's Save";
}

// A record whose input page carries one more row of the test's: a control
// the test adds to the embedded settings dialog.
constexpr int kExtraControl = 27990;
const wchar_t* label_with_extra(uint32_t control) {
  return control == kExtraControl ? L"Extra" : control_label(control);
}
bool extra_available(uint32_t control, uint32_t width, uint32_t height) {
  return control == kExtraControl || control_available(control, width, height);
}

class ExtraRowTest : public ModernLauncherTest {
 protected:
  // Takes the game's dialog over with `window_class` as the extra row's
  // control, of row kind `kind`, focused on page 5.
  HWND take_over_with_extra(uint32_t kind, const wchar_t* window_class, const wchar_t* text) {
    own_.assign(host_.own_controls, host_.own_controls + host_.own_control_count);
    own_.push_back({5, kExtraControl, kind});
    host_.own_controls = own_.data();
    host_.own_control_count = static_cast<uint32_t>(own_.size());
    host_.control_label = &label_with_extra;
    host_.control_available = &extra_available;
    context_ = &take_over();
    const HWND control = CreateWindowExW(0, window_class, text, WS_CHILD, 0, 0, 60, 20,
                                         context_->embedded_settings_dialog,
                                         reinterpret_cast<HMENU>(static_cast<intptr_t>(kExtraControl)),
                                         GetModuleHandleW(nullptr), nullptr);
    select_launcher_page(*context_, 5);
    for (size_t i = 0; i < context_->page_rows.size(); ++i)
      if (context_->page_rows[i].label == L"Extra") row_ = static_cast<int32_t>(i);
    context_->focused_row = row_;
    return control;
  }

  std::vector<OwnControlRow> own_;
  LauncherContext* context_ = nullptr;
  int32_t row_ = -1;
};

TEST_F(ExtraRowTest, TypingANumberKeepsFiveDigitsAndTheFirstDigitReplaces) {
  const HWND box = take_over_with_extra(kRowNumber, L"EDIT", L"40");
  ASSERT_NE(box, nullptr);
  ASSERT_GE(row_, 0);
  LauncherContext& context = *context_;
  const int32_t index = row_;
  const auto type = [&](const wchar_t* keys) {
    for (; *keys; ++keys) SendMessageW(context.own_window, WM_CHAR, *keys, 0);
  };
  context.focused_row = index;
  type(L"123456");
  EXPECT_EQ(read_window_text_plain(box), L"12345") << "the old value replaced, five digits kept";
  type(L"\b");
  EXPECT_EQ(read_window_text_plain(box), L"1234");
  type(L"x");
  EXPECT_EQ(read_window_text_plain(box), L"1234") << "not a digit";

  // The focus leaves and comes back by the keyboard: the next digit starts afresh.
  SendMessageW(context.own_window, WM_KEYDOWN, VK_UP, 0);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  ASSERT_EQ(context.focused_row, index);
  type(L"7");
  EXPECT_EQ(read_window_text_plain(box), L"7");

  EnableWindow(box, FALSE);
  type(L"8");
  EXPECT_EQ(read_window_text_plain(box), L"7") << "a disabled number takes nothing";
}

TEST_F(ExtraRowTest, RightAndLeftStepASliderByATwentiethOfItsRange) {
  InitCommonControls();
  const HWND slider = take_over_with_extra(kRowSlider, TRACKBAR_CLASSW, L"");
  ASSERT_NE(slider, nullptr);
  ASSERT_GE(row_, 0);
  SetWindowSubclass(context_->embedded_settings_dialog, record_traffic, 2, 0);
  const struct {
    int maximum;
    int step;
  } cases[] = {{10, 1}, {200, 10}, {7, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maximum);
    SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, c.maximum));
    SendMessageW(slider, TBM_SETPOS, TRUE, c.maximum / 2);
    g_traffic = {};
    SendMessageW(context_->own_window, WM_KEYDOWN, VK_RIGHT, 0);
    const int position = c.maximum / 2 + c.step;
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), position);
    EXPECT_EQ(g_traffic.scrolls, (std::vector<std::pair<int, int>>{{SB_THUMBPOSITION, position}, {SB_ENDSCROLL, 0}}));
    SendMessageW(context_->own_window, WM_KEYDOWN, VK_LEFT, 0);
    SendMessageW(context_->own_window, WM_KEYDOWN, VK_LEFT, 0);
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), c.maximum / 2 - c.step);
  }
  SendMessageW(slider, TBM_SETPOS, TRUE, 200);
  SendMessageW(context_->own_window, WM_KEYDOWN, VK_RIGHT, 0);
  EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 7) << "never past the end";
  RemoveWindowSubclass(context_->embedded_settings_dialog, record_traffic, 2);
}

TEST_F(ModernLauncherTest, ADpiChangeRescalesWithinTheWorkAreaAtTheSuggestedPlace) {
  LauncherContext& context = take_over();
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(context.own_window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const float fitted = fit_launcher_scale(10.0f, monitor.rcWork);
  const struct {
    WORD dpi;
    float scale;
  } cases[] = {{48, 0.5f}, {72, std::min(0.75f, fitted)}, {192, fitted}};
  std::vector<LONG> font_heights;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    context.press_pulse.intensity = 1.0f;
    RECT suggested{12, 14, 12 + 2 * 1000, 14 + 2 * 700};
    SendMessageW(context.own_window, WM_DPICHANGED, MAKEWPARAM(c.dpi, c.dpi), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_FLOAT_EQ(context.dpi_scale, c.scale);
    RECT window{};
    GetWindowRect(context.own_window, &window);
    EXPECT_EQ(window.left, 12);
    EXPECT_EQ(window.top, 14);
    EXPECT_EQ(window.right - window.left, std::lround(1000 * c.scale));
    EXPECT_EQ(window.bottom - window.top, std::lround(700 * c.scale));
    LOGFONTW font{};
    ASSERT_NE(GetObjectW(context.fonts[kFontLabel], sizeof(font), &font), 0);
    font_heights.push_back(std::abs(font.lfHeight));
    EXPECT_FLOAT_EQ(context.press_pulse.intensity, 0.0f) << "a flash ends";
  }
  ASSERT_EQ(font_heights.size(), 3u);
  EXPECT_LT(font_heights[0], font_heights[1]) << "fonts made for each new scale";
  EXPECT_LT(font_heights[1], font_heights[2]);
}

TEST_F(ModernLauncherTest, TheLanguageRowSavesItsChoiceAndSaysWhenItCannot) {
  host_.save_language = &save_language_override;
  LauncherContext& context = take_over();
  const auto language_row = [&] {
    for (size_t i = 0; i < context.page_rows.size(); ++i)
      if (context.page_rows[i].sidebar) return static_cast<int32_t>(i);
    return -1;
  };
  const auto choose_next_language = [&] {
    if (context.open_dropdown >= 0) SendMessageW(context.own_window, WM_KEYDOWN, VK_ESCAPE, 0);
    context.focused_row = language_row();
    SendMessageW(context.own_window, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(context.open_dropdown, language_row());
    SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  };
  ASSERT_GE(language_row(), 0);
  choose_next_language();
  EXPECT_EQ(context.status_text, L"");
  EXPECT_EQ(context.language_saved, 1);
  EXPECT_NE(files_.read_ini().find("Language="), std::string::npos) << files_.read_ini();

  // Another program holds the file without sharing it: no write can reach
  // it (a read-only attribute does not stop the test prefix's user).
  const std::string before = files_.read_ini();
  const HANDLE held = CreateFileW(files_.ini().wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  choose_next_language();
  CloseHandle(held);
  EXPECT_EQ(files_.read_ini(), before) << "the held file is left alone";
  EXPECT_EQ(context.status_text, L"Could not save language.");
  EXPECT_EQ(context.language_saved, 0);
  EXPECT_EQ(context.open_dropdown, language_row()) << "the list stays open for another try";
}

// Lets every hover value and flash come to rest, with the pointer off the
// window, so that a picture shows the still window.
void settle(LauncherContext& context) {
  SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1);
  SendMessageW(context.own_window, WM_MOUSELEAVE, 0, 0);
  pump();
  for (int i = 0; i < 200 && context.animation_clock != 0; ++i) {
    Sleep(16);
    SendMessageW(context.own_window, WM_TIMER, 1, 0);
  }
}

demo::Image picture_of(LauncherContext& context) {
  settle(context);
  return testing::capture_client(context.own_window, WM_PRINTCLIENT, PRF_CLIENT);
}

// Each page of the window as a user sees it, and the display list opened
// from the keyboard (so the focused row shows its cue), against pictures
// checked by eye; the original settings pages with the game's dialog open.
void expect_pages_match(LauncherContext& context, const std::string& language) {
  for (int32_t page : {0, 3, 4, 5}) {
    select_launcher_page(context, page);
    EXPECT_TRUE(testing::matches_reference(picture_of(context), "modern_page" + std::to_string(page) + "_" + language));
  }
  static std::vector<demo::Image> original_pages;
  original_pages.clear();
  OriginalSettingsVisit::visit = {};
  OriginalSettingsVisit::visit.during = [](LauncherContext& context, HWND) {
    original_pages.push_back(picture_of(context));
    select_launcher_page(context, 2);
    original_pages.push_back(picture_of(context));
  };
  SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
  select_launcher_page(context, 1);
  pump();
  ASSERT_EQ(original_pages.size(), 2u);
  EXPECT_TRUE(testing::matches_reference(original_pages[0], "modern_page1_" + language));
  EXPECT_TRUE(testing::matches_reference(original_pages[1], "modern_page2_" + language));

  select_launcher_page(context, 0);
  context.focused_row = 1;  // Display
  SendMessageW(context.own_window, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_EQ(context.open_dropdown, 1);
  EXPECT_TRUE(testing::matches_reference(picture_of(context), "modern_dropdown_" + language));
}

TEST_F(ModernLauncherTest, EachPageMatchesItsPictureInEnglish) {
  LauncherContext& context = take_over();
  expect_pages_match(context, "en");
}

TEST_F(ModernLauncherTest, EachPageMatchesItsPictureInRussian) {
  files_.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n[Interface]\r\nLanguage=ru\r\n");
  read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
  LauncherContext& context = take_over();
  expect_pages_match(context, "ru");
}

}  // namespace
}  // namespace vorla::launcher

// The modern launcher over the fixture game dialog: taking it over, the
// first import, the start page, Play and Exit, the pointer and keys as a
// user would use them, the geometry of the painting, its colours and its
// pictures.

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/launcher/modern/control_operations.h"
#include "tests/launcher/dialogs/modal_watch.h"
#include "tests/launcher/launcher_pictures.h"
#include "tests/launcher/modern/modern_launcher_fixture.h"

namespace vorla::launcher {
namespace {

// Each round leaves out one of four controls. A refusal must leave nothing behind: no context, no
// window of the launcher's class, and the game's own dialog still visible for the player to use.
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
    // This dialog was never stored in dialog_, so TearDown() would not destroy it.
    DestroyWindow(dialog);
  }
}

// A second call for the same dialog succeeds without building anything: the context keeps its
// address and no second window of the class turns up.
TEST_F(ModernLauncherTest, TakeOverHidesTheDialogForGoodAndCentresOneWindow) {
  LauncherContext& context = take_over();
  const HWND window = context.own_window;
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(create_modern_launcher(dialog_)) << "the same dialog again";
  EXPECT_EQ(current_launcher_context(), &context);
  EXPECT_EQ(FindWindowExW(nullptr, window, kModernLauncherClass, nullptr), nullptr) << "one window only";

  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // The expected size comes from the same fitting function, so the test runs on a desktop of any
  // size. A work area of 1280 x 720 also pins plain numbers: (720 - 32) / 700 is about 0.983,
  // which gives 983 x 688.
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
  // Two different ways of showing a window are tried, since the game may use either after the
  // take-over.
  ShowWindow(dialog_, SW_SHOW);
  SetWindowPos(dialog_, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_FALSE(IsWindowVisible(dialog_)) << "whatever shows it";
  EXPECT_EQ(files_.count("Modern launcher attached: borderless pages; font="), 1u) << files_.log();
  EXPECT_EQ(files_.count("Modern launcher: initial foreground="), 1u) << files_.log();
}

// 32 pixels stay free: at a height of 700 the scale is (700 - 32) / 700, about 0.954, hence 954 x
// 668. A larger area never raises the scale above the one passed in. The last rectangle has a
// negative left edge and checks that its extent counts, not its coordinates.
TEST_F(ModernLauncherTest, FitsTheWorkAreaWithRoomToSpare) {
  EXPECT_FLOAT_EQ(fit_launcher_scale(1.0f, RECT{0, 0, 1200, 700}), 668.0f / 700.0f);
  EXPECT_EQ(std::lround(1000 * fit_launcher_scale(1.0f, RECT{0, 0, 1200, 700})), 954);
  EXPECT_EQ(std::lround(700 * fit_launcher_scale(1.0f, RECT{0, 0, 1200, 700})), 668);
  EXPECT_FLOAT_EQ(fit_launcher_scale(1.5f, RECT{0, 0, 3840, 2160}), 1.5f) << "never above the DPI's scale";
  EXPECT_FLOAT_EQ(fit_launcher_scale(1.0f, RECT{-1920, 0, 0, 1080}), 1.0f);
}

// Both lists are put on row 0 before the launcher is created, so the rows found afterwards can
// only come from the import. That is why take_over(), which creates the dialog and takes it over
// in one go, is not used here.
TEST_F(ModernLauncherTest, TheFirstImportChoosesThePrimaryDisplayItsModeAndHardwareOnce) {
  HWND dialog = testing::create_game_launcher_dialog();
  dialog_ = dialog;
  SendMessageW(GetDlgItem(dialog, 1003), CB_SETCURSEL, 0, 0);  // "Software T&L"
  SendMessageW(GetDlgItem(dialog, 1002), CB_SETCURSEL, 0, 0);
  ASSERT_TRUE(create_modern_launcher(dialog));
  // The import hangs on a posted message, so nothing below holds until the queue has been emptied.
  pump();
  EXPECT_EQ(selection(game(1000)), 0) << "the primary display's row";
  EXPECT_EQ(selection(game(1002)), 1) << "1920 x 1080 x 32, its native mode";
  EXPECT_EQ(selection(game(1003)), 1) << "Hardware T&L";
  EXPECT_FALSE(IsWindowEnabled(game(1003)));
  EXPECT_EQ(acceleration_level(), 4u);
  EXPECT_EQ(files_.count("Launcher: native Hardware T&L registry value=4 status=0"), 1u) << files_.log();
  EXPECT_EQ(files_.count("Launcher: Software T&L replaced by Hardware T&L through native selection"), 1u);

  // With the value deleted, a second import that wrote it again would be noticed.
  // acceleration_level() returns 0xFFFFFFFF when the value cannot be read.
  RegDeleteValueW(registry_, L"HW Acceleration Level");
  PostMessageW(dialog, kResynchroniseMessage, 0, 0);
  pump();
  EXPECT_EQ(acceleration_level(), 0xFFFFFFFFu) << "a second import writes nothing";
}

TEST_F(ModernLauncherTest, AModeListWithoutTheDisplaysSizeKeepsTheGamesSelection) {
  auto& choices = const_cast<std::vector<DisplayChoice>&>(display_choices());
  // Changed before take_over(), because the import compares this size with the game's list. No
  // mode of the fixture has 2560 x 1440, so the game's row 1 must survive.
  choices[0].width = 2560;
  choices[0].height = 1440;
  LauncherContext& context = take_over();
  EXPECT_EQ(selection(game(1002)), 1);
  EXPECT_EQ(files_.count("Launcher: preferred native resolution absent from game's list; keeping its supported "
                         "selection"),
            1u);
  // The shorter text below matches the same log line: one came from the import, the second comes
  // from this call.
  select_native_mode(context);
  EXPECT_EQ(files_.count("preferred native resolution absent"), 2u) << "once per attempt";
}

// Labels in page order, either of the sidebar rows or of the rest. The row's flag is compared as 1
// or 0.
std::vector<std::wstring> labels(const LauncherContext& context, bool sidebar) {
  std::vector<std::wstring> out;
  for (const PageRow& row : context.page_rows)
    if (row.sidebar == (sidebar ? 1 : 0)) out.push_back(row.label);
  return out;
}

// Other tests rely on this order by index: row 1 is Display and row 2 is Resolution. Both hold the
// game's own list controls, so a choice made in the launcher lands directly in the game's dialog.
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

  // The callback's answer takes effect on the page only when its rows are rebuilt; seven rows then
  // become six.
  g_backend.vulkan_active = false;
  rebuild_launcher_page(context);
  EXPECT_EQ(labels(context, false).size(), 6u) << "no GPU row on the native back end";
}


// Each recorded selection is a pair of the Vulkan flag and the adapter, so {1, 0} asks for Vulkan
// on adapter 0 and {0, 0} for the native back end. An adapter without Vulkan leaves a single
// native row in a disabled list.
TEST_F(ModernLauncherTest, TheApiChoiceFollowsVulkanAvailabilityAndRefusals) {
  LauncherContext& context = take_over();
  EXPECT_EQ(testing::combo_rows(context.api_combo), (std::vector<std::wstring>{L"Vulkan (Default)", L"DirectX 8.1 (Native)"}));
  EXPECT_EQ(selection(context.api_combo), 0);
  EXPECT_TRUE(IsWindowEnabled(context.api_combo));
  // back() on an empty vector is undefined, so the test has to stop here if no selection was made.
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

  // The adapter can do Vulkan again, but the back end now refuses the selection. Had the refresh
  // gone through, the list would have two rows; one row shows that a refusal leaves it untouched.
  g_backend.supports_vulkan = true;
  g_backend.accept_selection = false;
  context.vulkan_selected = 1;
  refresh_api_choice(context);
  EXPECT_EQ(files_.count("Launcher API selection refused: adapter=0 Vulkan=1"), 1u) << files_.log();
  EXPECT_EQ(testing::combo_rows(context.api_combo).size(), 1u) << "the list stays as it was";
}

// Play has to store the choices and then send the game's own Play command, which ends the fixture
// dialog with 1; Exit ends it with 2.
TEST_F(ModernLauncherTest, PlayWritesTheChoicesAndPressesTheGamesPlay) {
  LauncherContext& context = take_over();
  const LRESULT gpu_rows = SendMessageW(context.gpu_combo, CB_GETCOUNT, 0, 0);
  ASSERT_GE(gpu_rows, 2);
  SendMessageW(context.gpu_combo, CB_SETCURSEL, 1, 0);
  std::wstring told;
  {
    // A message box would hold up the click in its own modal loop. The watch answers it with OK
    // and keeps its text, so an empty text afterwards means that no box came up.
    testing::ModalWatch watch([&](HWND box) { told = testing::static_texts(box); }, IDOK);
    click(context, 850, 650);
    pump();
  }
  EXPECT_EQ(told, L"");
  EXPECT_EQ(testing::last_game_dialog_choice().ended_with, 1);
  const std::string ini = files_.read_ini();
  EXPECT_NE(ini.find("FirstRun=0"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Backend=Vulkan"), std::string::npos) << ini;
  // The identifiers run parallel to the rows of the GPU list, so row 1 chosen above must store
  // identifier 1. The conversion below narrows character by character and therefore needs plain
  // ASCII.
  const std::wstring& id = context.gpu_identifiers[1];
  EXPECT_NE(ini.find("GPU=" + std::string(id.begin(), id.end())), std::string::npos) << ini;
  EXPECT_EQ(files_.count("Modern launcher: Play forwarded to native launcher; custom-game selection preserved"), 1u);
}

TEST_F(ModernLauncherTest, PlayIsRefusedWithoutAHardwareRow) {
  // No row of the fixture's list contains this text, so the search for the hardware row finds
  // nothing. It is set before take_over(), whose import already makes that search.
  host_.acceleration_fragment = L"Turbo";
  LauncherContext& context = take_over();
  EXPECT_EQ(files_.count("Launcher: native Hardware T&L entry unavailable; launch blocked"), 1u) << files_.log();
  // The refusal comes before anything is stored, so the settings file has no FirstRun entry. The
  // acceleration list also stays enabled here, while a normal import disables it.
  EXPECT_FALSE(forward_launcher_play(context, true));
  pump();
  EXPECT_TRUE(IsWindowEnabled(game(1003))) << "the box is left enabled";
  EXPECT_EQ(files_.read_ini().find("FirstRun"), std::string::npos) << "nothing written";
  EXPECT_TRUE(IsWindow(context.own_window));
}

// The caption covers y 54 but not y 60, and x 889 but not x 895, which leaves the buttons at the
// right to receive clicks. Minimise starts just past x 900: a click at 900 does nothing, one at
// 901 minimises.
TEST_F(ModernLauncherTest, ExitCloseMinimiseAndTheCaptionFollowThePointer) {
  LauncherContext& context = take_over();
  const HWND window = context.own_window;
  RECT frame{};
  GetWindowRect(window, &frame);
  // WM_NCHITTEST carries screen coordinates, so the window's corner is added here, whereas click()
  // sends client coordinates.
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
  // The window has to be restored before the close button can be tried on it.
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
  // Kept in a local, because the context is gone once the game's dialog is destroyed and the
  // reference must not be used after that.
  const HWND window = context.own_window;
  DestroyWindow(dialog_);
  // Cleared so that take_over() starts anew and TearDown() does not meet the old handle. The
  // second take-over shows that the first left no state that blocks another.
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
  // A sent key message does not change the thread's keyboard state, so Ctrl and Shift are set by
  // hand; 0x80 is the bit for a key held down. They are released right after the Tab so that the
  // keys that follow count as plain ones.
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
  // open_dropdown holds the index of the row whose list is open, or -1 when none is.
  EXPECT_EQ(context.open_dropdown, 1);
  EXPECT_EQ(context.dropdown_texts.size(), 2u);
  // Down means two things: with a list open it chooses the next item, with none open it moves the
  // focus. This press chooses and thereby closes the list, so the next one moves from row 1 to row
  // 2.
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(selection(game(1000)), 1) << "the game's own list follows";
  EXPECT_EQ(context.open_dropdown, -1) << "a new display rebuilds the page";
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(context.focused_row, 2);
  // From row 2 the three presses go to row 1, to row 0 and round to the last row.
  SendMessageW(context.own_window, WM_KEYDOWN, VK_UP, 0);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_UP, 0);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_UP, 0);
  EXPECT_EQ(context.focused_row, static_cast<int32_t>(context.page_rows.size()) - 1) << "wraps round";
}

TEST_F(ModernLauncherTest, ADropDownOpensOnAClickAndAnItemClickChoosesIt) {
  LauncherContext& context = take_over();
  const PageRow& display = context.page_rows[1];
  // Page rows are kept in device pixels, while click() takes design units and scales them itself,
  // so the middle of the row is divided by the scale first.
  const double y = (display.top + display.bottom) / 2.0 / context.dpi_scale;
  click(context, 400, y);
  ASSERT_EQ(context.open_dropdown, 1);
  const RECT r = dropdown_rect(context);
  EXPECT_EQ(r.bottom - r.top, 2 * 32 + 4);
  // The rectangle is in design units: two items of 32 and a border of 2 at each end make 68. The
  // click skips the border and the first item, then goes 16 into the second, which is index 1.
  click(context, (r.left + r.right) / 2.0, r.top + 2 + 32 + 16);
  EXPECT_EQ(context.open_dropdown, -1);
  EXPECT_EQ(selection(game(1000)), 1);
}

// A context with `rows` list rows and no window, for the geometry.
std::unique_ptr<LauncherContext> with_rows(int rows, int32_t page) {
  // The geometry functions are called on the context's fields alone, so no window is needed. The
  // kind of row does not matter here, only the number of rows.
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
  // Nine rows of 52, less the gap of 6 after the last, are 462; the viewport takes 422, so 40
  // remain to scroll.
  EXPECT_EQ(largest_list_scroll(*with_rows(9, 0)), 40) << "462 over 422";

  auto context = with_rows(9, 0);
  context->open_dropdown = 0;
  context->page_rows[0].bottom = 600;
  context->dropdown_texts.assign(20, L"item");
  RECT r = dropdown_rect(*context);
  EXPECT_EQ(r.top, 400) << "a list row ending at 600 opens at 400";
  // Twenty items are capped at eight, so the list is 8 x 32 + 4 = 260 high. Placed right below the
  // row it would reach from 600 to 860, so it is moved up to 400 and ends at 660.
  EXPECT_EQ(r.bottom - r.top, 8 * 32 + 4) << "eight of twenty items";
  context->dropdown_texts.assign(3, L"item");
  r = dropdown_rect(*context);
  EXPECT_EQ(r.bottom - r.top, 100);
  // A sidebar list keeps its bottom edge at 650 and grows upwards: three items need 100, so its
  // top is 550.
  context->page_rows[0].sidebar = 1;
  r = dropdown_rect(*context);
  EXPECT_EQ(r.left, 28);
  EXPECT_EQ(r.bottom, 650);
  EXPECT_EQ(r.top, 646 - 96);

  context->dpi_scale = 1.5f;
  EXPECT_EQ(to_device(*context, 214), 321);
  // 215 x 1.5 is 322.5, and the half is rounded up.
  EXPECT_EQ(to_device(*context, 215), 323);
}

// Takes a point in design units. The mask drops the top byte, so colours compare as plain
// 0xRRGGBB. The point must lie inside the image, since the index is not checked.
uint32_t pixel(const demo::Image& image, const LauncherContext& context, double x, double y) {
  const int px = to_device(context, x);
  const int py = to_device(context, y);
  return image.pixels[static_cast<size_t>(py) * image.width + static_cast<size_t>(px)] & 0xFFFFFF;
}

TEST_F(ModernLauncherTest, PaintsTheSidebarAccentAndPrimaryButtonInTheirColours) {
  LauncherContext& context = take_over();
  const demo::Image image = testing::capture_client(context.own_window, WM_PRINTCLIENT, PRF_CLIENT);
  // pixel() indexes the image unchecked, so an empty capture has to end the test here.
  ASSERT_GT(image.width, 0u);
  EXPECT_EQ(pixel(image, context, 5, 600), 0x0C0E11u) << "sidebar";
  EXPECT_EQ(pixel(image, context, 214, 300), 0x292C32u) << "its edge";
  EXPECT_EQ(pixel(image, context, 17, 170), 0xD74237u) << "the current page's accent bar";
  EXPECT_EQ(pixel(image, context, 762, 636), 0xBC322Bu) << "PLAY when not hovered";
}


// Of the six rows only 0 and 4 remain: row 1 has 16 bits, row 2 repeats row 0, row 3 is 4:3 and
// row 5 cannot be read as a mode. resolution_rows maps each row of the launcher's list back to the
// game's row, so choosing row 1 must select row 4 there.
TEST_F(ModernLauncherTest, TheResolutionListKeepsDistinctModesOfTheDesktopsShape) {
  host_.resolution_picker = 1;
  HWND dialog = testing::create_game_launcher_dialog();
  dialog_ = dialog;
  const HWND modes = GetDlgItem(dialog, 1002);
  SendMessageW(modes, CB_RESETCONTENT, 0, 0);
  for (const wchar_t* row : {L"1920 x 1080 x 32", L"1024 x 768 x 16", L"1920 x 1080 x 32", L"1024 x 768 x 32",
                             L"1280 x 720 x 32", L"not a mode"})
    SendMessageW(modes, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row));
  // The game starts on the repeated mode, which gets no row of its own in the launcher's list.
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

// With 20 items and eight in view the first item can be at most 12. The steps are 5 + 3 = 8, then
// 8 + 9 held at 12, then 12 - 15 held at 0. The page behind scrolls only when no list is open.
TEST_F(ModernLauncherTest, TheWheelScrollsAnOpenListByThreeAndStopsAtItsEnds) {
  LauncherContext& context = take_over();
  context.open_dropdown = 1;
  context.dropdown_texts.assign(20, L"item");
  context.dropdown_first = 5;
  const auto wheel = [&](int notches) {
    // The notches travel in the high word as a signed 16-bit value, so the cast to WORD keeps the
    // sign of a negative count. Negative notches scroll down.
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
  // 7 x 52 - 6 = 358 against a viewport of 306 leaves 52. One notch back reaches 0 again, so a
  // notch moves the page by at least that much.
  EXPECT_EQ(context.scroll_offset, 7 * 52 - 6 - 306) << "never past the last row";
  wheel(1);
  EXPECT_EQ(context.scroll_offset, 0);
}

// Moving onto the button starts the animation, and a clock of 0 means that no timer runs. At rest
// the hovered element must stand at exactly 1 and its neighbour at 0.
TEST_F(ModernLauncherTest, TheHoverAnimationSettlesAndStopsItsTimer) {
  LauncherContext& context = take_over();
  SendMessageW(context.own_window, WM_MOUSEMOVE, 0, at(context, 850, 650));
  EXPECT_EQ(context.hot_element, 7) << "the primary button";
  EXPECT_NE(context.animation_clock, 0u);
  // The test sends the timer message itself instead of waiting for the queue. The cap of 200
  // rounds of 16 ms ends the loop after a little over three seconds if the animation never
  // settles.
  for (int i = 0; i < 200 && context.animation_clock != 0; ++i) {
    Sleep(16);
    SendMessageW(context.own_window, WM_TIMER, 1, 0);
  }
  EXPECT_EQ(context.animation_clock, 0u) << "the timer stopped";
  EXPECT_FLOAT_EQ(context.hover_animation[7], 1.0f);
  EXPECT_FLOAT_EQ(context.hover_animation[6], 0.0f);
  EXPECT_FLOAT_EQ(context.press_pulse.intensity, 0.0f);
}

TEST_F(ModernLauncherTest, TheCreditLineIsALinkOnlyWhenTheRecordHasOne) {
  LauncherContext& context = take_over();
  click(context, 28, 614);
  EXPECT_EQ(files_.count("Launcher credit URL could not be opened"), 0u);
  EXPECT_EQ(context.current_page, 0) << "falls through to nothing";

  // Set after the take-over, so the link must be looked up at the click. No program is registered
  // for this scheme: the attempt fails and leaves a log line, and no browser opens on the test
  // machine.
  host_.credit_link = L"vorla-no-such-scheme:credits";
  click(context, 28, 614);
  EXPECT_EQ(files_.count("Launcher credit URL could not be opened: code="), 1u) << files_.log();
}

TEST_F(ModernLauncherTest, RussianPageTextsAndStatus) {
  files_.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n[Interface]\r\nLanguage=ru\r\n");
  // The language has to be read before take_over(), because the page's labels are made there.
  read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
  LauncherContext& context = take_over();
  EXPECT_EQ(page_title_text(0), L"Запуск игры");
  EXPECT_EQ(page_subtitle_text(5), L"Настройте ввод мыши, компенсацию DPI и чувствительность осей.");
  EXPECT_EQ(context.page_rows[1].label, L"Монитор");
  EXPECT_EQ(testing::combo_rows(context.gpu_combo)[0], L"Авто (высокая производительность)");
  // On the start page the next two calls would mean Exit and Play. On one of the launcher's own
  // pages they mean cancel and save, which is what sets the status texts.
  select_launcher_page(context, 3);
  EXPECT_TRUE(forward_launcher_play(context, false));
  EXPECT_EQ(context.status_text, L"Изменения отменены.");
  EXPECT_TRUE(forward_launcher_play(context, true));
  EXPECT_EQ(context.status_text, L"Настройки сохранены.");
}

// Both buttons throw the embedded dialog away and build a new one: save after storing its values,
// cancel to get back to the stored ones. The page stays the same and its rows must belong to the
// new dialog.
TEST_F(ModernLauncherTest, SaveAndCancelOnTheOwnPagesRemakeTheSettingsDialog) {
  LauncherContext& context = take_over();
  select_launcher_page(context, 3);
  const struct {
    double x;
    const wchar_t* status;
  } buttons[] = {{850, L"Settings saved."}, {650, L"Changes discarded."}};
  for (const auto& button : buttons) {
    SCOPED_TRACE(button.x);
    // Read anew in each round, since the first round has already replaced the dialog.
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

// A record whose input page carries one more row of the test's: a control
// the test adds to the embedded settings dialog.
constexpr int kExtraControl = 27990;
// Answers for the extra control and passes every other one on, so the usual rows keep their
// labels.
const wchar_t* label_with_extra(uint32_t control) {
  return control == kExtraControl ? L"Extra" : control_label(control);
}
bool extra_available(uint32_t control, uint32_t width, uint32_t height) {
  return control == kExtraControl || control_available(control, width, height);
}

// The launcher's record holds only a pointer and a count for its own controls, so own_ must stay
// alive and unchanged while the launcher runs. As a member it outlives TearDown(), which takes the
// record out of use.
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
    // The order matters: the parent exists only after take_over(), and the control must exist
    // before page 5 is selected, since that builds the rows. row_ stays -1 if no row was made, so
    // callers check it.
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

// Once the row gains the focus, the first digit replaces the old value and later digits are
// appended. "123456" over "40" thus leaves "12345", the sixth digit being dropped.
TEST_F(ExtraRowTest, TypingANumberKeepsFiveDigitsAndTheFirstDigitReplaces) {
  const HWND box = take_over_with_extra(kRowNumber, L"EDIT", L"40");
  ASSERT_NE(box, nullptr);
  ASSERT_GE(row_, 0);
  LauncherContext& context = *context_;
  const int32_t index = row_;
  const auto type = [&](const wchar_t* keys) {
    // The characters go to the launcher's window, not to the edit box; the launcher changes the
    // box's text itself.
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
  // Returning to the row arms the replacement again: the 7 below gives "7" and not "12347".
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  ASSERT_EQ(context.focused_row, index);
  type(L"7");
  EXPECT_EQ(read_window_text_plain(box), L"7");

  EnableWindow(box, FALSE);
  type(L"8");
  EXPECT_EQ(read_window_text_plain(box), L"7") << "a disabled number takes nothing";
}

// A step is a twentieth of the range but at least 1: 200 gives 10, while 10 and 7 give 1. Starting
// from the middle of 200, Right goes from 100 to 110 and two Lefts go back to 90.
TEST_F(ExtraRowTest, RightAndLeftStepASliderByATwentiethOfItsRange) {
  // Registers the trackbar class, without which the control cannot be created.
  InitCommonControls();
  const HWND slider = take_over_with_extra(kRowSlider, TRACKBAR_CLASSW, L"");
  ASSERT_NE(slider, nullptr);
  ASSERT_GE(row_, 0);
  // The slider's parent receives its scroll messages, so the recorder sits on the embedded dialog.
  // A step must arrive as a user's drag would: the new position first, then the end of the scroll.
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
  // The range is still 0 to 7 from the last round, so the trackbar itself limits 200 to 7, and
  // Right must not move it further.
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
  // An absurdly large scale makes the work area the only limit, which gives the largest scale that
  // fits. At 96 dots per inch to a scale of 1, 48 gives 0.5, 72 gives 0.75 and 192 would give 2.0;
  // the last row counts on the work area allowing no more than that.
  const float fitted = fit_launcher_scale(10.0f, monitor.rcWork);
  const struct {
    WORD dpi;
    float scale;
  } cases[] = {{48, 0.5f}, {72, std::min(0.75f, fitted)}, {192, fitted}};
  std::vector<LONG> font_heights;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    context.press_pulse.intensity = 1.0f;
    // Only the corner of the suggested rectangle is taken over. Its size of 2000 x 1400 fits none
    // of the smaller scales, and the window must be sized from its own scale instead.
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
  // All three heights are needed before they are indexed. They are absolute values, because a
  // font's height may be stored as a negative number.
  ASSERT_EQ(font_heights.size(), 3u);
  EXPECT_LT(font_heights[0], font_heights[1]) << "fonts made for each new scale";
  EXPECT_LT(font_heights[1], font_heights[2]);
}

TEST_F(ModernLauncherTest, TheLanguageRowSavesItsChoiceAndSaysWhenItCannot) {
  host_.save_language = &save_language_override;
  LauncherContext& context = take_over();
  // Looked up at each use, because a choice can rebuild the rows and move their indices.
  const auto language_row = [&] {
    for (size_t i = 0; i < context.page_rows.size(); ++i)
      if (context.page_rows[i].sidebar) return static_cast<int32_t>(i);
    return -1;
  };
  const auto choose_next_language = [&] {
    // A list left open by an earlier choice is closed first, so that Return opens it afresh. Down
    // then chooses the next language and saves it at once.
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
  // Released before the file is read again, since the exclusive handle would keep the test itself
  // out as well.
  CloseHandle(held);
  EXPECT_EQ(files_.read_ini(), before) << "the held file is left alone";
  EXPECT_EQ(context.status_text, L"Could not save language.");
  EXPECT_EQ(context.language_saved, 0);
  EXPECT_EQ(context.open_dropdown, language_row()) << "the list stays open for another try";
}

// Lets every hover value and flash come to rest, with the pointer off the
// window, so that a picture shows the still window.
void settle(LauncherContext& context) {
  // The real pointer is parked in the far corner so that it cannot hover over anything again, and
  // the leave message is sent by hand because the pointer may never have entered the window.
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
  // The visit is static and shared between tests, so whatever an earlier one left in it is cleared
  // before the callback is set.
  OriginalSettingsVisit::visit = {};
  OriginalSettingsVisit::visit.during = [](LauncherContext& context, HWND) {
    original_pages.push_back(picture_of(context));
    select_launcher_page(context, 2);
    original_pages.push_back(picture_of(context));
  };
  // The timer must be set first: selecting page 1 runs the game's dialog modally, and only a tick
  // inside that loop can find the dialog, take both pictures and save to end it. Page 2 is
  // selected during the same visit, so one dialog serves both pages.
  SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
  select_launcher_page(context, 1);
  pump();
  // If the dialog never came up, the list is empty and must not be indexed.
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
  // Replaces the language that SetUp() read, before take_over() makes the texts of the pages.
  read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
  LauncherContext& context = take_over();
  expect_pages_match(context, "ru");
}

}  // namespace
}  // namespace vorla::launcher

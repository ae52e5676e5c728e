// The game's original settings dialog hosted as the modern launcher's pages
// 1 and 2: attached hidden, its Save, Cancel and Exit, the texture filtering
// choice over its list, and option groups shown through mirrors.

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/modern/modern_launcher_fixture.h"

namespace vorla::launcher {
namespace {

// Subclass procedure for the game's launcher dialog. It counts each IDCANCEL command, and passes
// every message on, so the dialog still ends by its own handling. LOWORD drops the notification
// code that shares wparam with the control id.
LRESULT CALLBACK count_exits(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) ++OriginalSettingsVisit::visit.exits;
  return DefSubclassProc(window, message, wparam, lparam);
}

// Two visits share one launcher. The first opens page 1 and ends with the settings dialog's OK;
// the second opens page 2 and leaves through Exit. A timer without a window has its procedure
// called by whichever message loop of this thread dispatches it, so tick also runs inside pump.
TEST_F(ModernLauncherTest, TheOriginalSettingsAttachAsPagesAndSaveOrExitPressTheirButtons) {
  LauncherContext& context = take_over();
  EXPECT_FALSE(attach_original_settings_page(dialog_)) << "the game's launcher dialog itself";

  OriginalSettingsVisit::visit = {};
  SetTimer(nullptr, 0, 20, &OriginalSettingsVisit::tick);
  select_launcher_page(context, 1);
  // Has to be read before pump. The phase is 1 while Setup is only posted, 2 as recorded during
  // the visit, and 0 again once the dialog has closed.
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

  // `saved` refers to this same static object, so everything expected of the first visit must be
  // checked above this reset.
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
  // The first pump covers the settings dialog's visit, this one the Exit that follows it. The
  // count goes from 0 to 1, and the game's dialog ends with 2, the value of IDCANCEL.
  pump();
  EXPECT_EQ(left.exits, 1);
  EXPECT_EQ(testing::last_game_dialog_choice().ended_with, 2);
  // A subclass is identified by its procedure and id together, so both must match the
  // SetWindowSubclass call above.
  RemoveWindowSubclass(dialog_, count_exits, 1);
}

// The recorder sits on the settings dialog while Esc goes to the launcher's own window, so a
// recorded IDCANCEL proves that the launcher passed the key on as a button press. The IDOK count
// of zero rules out a Save on the way.
TEST_F(ModernLauncherTest, EscOnTheOriginalSettingsPagePressesItsCancel) {
  LauncherContext& context = take_over();
  // The traffic record is global; commands left from another test would spoil the exact counts
  // below.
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

// Three numberings meet here. AnisotropicFiltering=1 in the file selects row 2 of the launcher's
// list (Low 0, Medium 1, Anisotropic 2), while the game's own list, which has just two values,
// stands at row 1. Saving must keep the launcher's 2 and the file's 1.
TEST_F(ModernLauncherTest, AnAnisotropicChoiceIsAdmittedOverTheGamesTwoFilteringValues) {
  files_.write_ini("[Vulkan]\r\nAllowCpuDevice=1\r\n[Visuals]\r\nAnisotropicFiltering=1\r\n");
  LauncherContext& context = take_over();
  OriginalSettingsVisit::visit = {};
  // Without this flag, as in the first test, the launcher logs the item data as unrecognized and
  // filtering_rows stays empty.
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
  // The OK is swallowed: returning without DefSubclassProc keeps it from the dialog, which
  // therefore stays open. Removing the subclass first lets a second OK through, so each dialog
  // needs it installed afresh.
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
  // Borrowed from the fixture, and read only when stage_first is set.
  const testing::SettingsFiles* files = nullptr;
  // Both results start at -1, which is none of the filtering choices 0 to 2, so a run that never
  // reaches its Save or Cancel fails the expectations.
  int32_t after_save = -1;
  int32_t after_cancel = -1;
};
// The visit's callback receives just the context and the window, so its input and its results
// travel through this global.
CancelAfterSave g_cancel_after_save;

// Runs while the settings dialog is open. Each forwarded button is followed by a pump, so that its
// messages are handled before current_filtering is read: the first reading is taken after the
// refused Save, the second after the Cancel.
void choose_save_then_cancel(LauncherContext& context, HWND) {
  CancelAfterSave& run = g_cancel_after_save;
  if (run.stage_first) {
    // Another program holds the configuration file: the write fails.
    const HANDLE held = CreateFileW(run.files->ini().wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    // The handle above was opened with share mode 0, so another open of the file fails until it is
    // closed. Choice 1, trilinear, is therefore staged instead of written. Closing the handle
    // straight afterwards limits the failure to this one write.
    save_texture_filtering(context, 1, 0);
    CloseHandle(held);
  }
  // CB_SETCURSEL sends no selection change notification, so the change handler has to be called by
  // hand, as the next line does.
  SendMessageW(context.filtering_combo, CB_SETCURSEL, 2, 0);
  handle_launcher_control_change(context, context.filtering_combo);
  forward_launcher_play(context, true);
  pump();
  run.after_save = context.current_filtering;
  forward_launcher_play(context, false);
  pump();
  run.after_cancel = context.current_filtering;
}

// After the refused Save the current filtering is 2 in both runs. The Cancel then takes it back to
// 0 when nothing was staged, or to 1 when the failed write had staged trilinear.
TEST_F(ModernLauncherTest, CancelAfterSaveReturnsToTheStagedElseTheRequestedFiltering) {
  LauncherContext& context = take_over();
  // Both runs use the same context, so the one that needs no staged choice goes first.
  for (const bool stage_first : {false, true}) {
    SCOPED_TRACE(stage_first);
    // The members not named here return to their defaults, which puts both results back to -1 for
    // each run.
    g_cancel_after_save = {stage_first, &files_};
    OriginalSettingsVisit::visit = {};
    OriginalSettingsVisit::visit.filtering_data = true;
    OriginalSettingsVisit::visit.finish = false;
    // Installed for each dialog, because the procedure removes itself after the first OK.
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

// A choice that could not be written stays staged, and Play tries the write again before it is
// forwarded. While the write fails, the game's dialog must not be ended; once it succeeds, the
// staging is cleared and Play goes through.
TEST_F(ModernLauncherTest, AFailedFilteringWriteWithholdsPlayUntilAWriteSucceeds) {
  LauncherContext& context = take_over();
  // A folder where the configuration file should be: every write fails.
  std::filesystem::remove(files_.ini());
  // A folder of the same name cannot be opened as a file for writing, so the failure lasts until
  // the folder is removed, across both the direct save and the retry from Play.
  std::filesystem::create_directory(files_.ini());
  EXPECT_FALSE(save_texture_filtering(context, 2, 1));
  EXPECT_EQ(context.status_text, L"Could not save texture filtering.");
  EXPECT_EQ(context.staged_filtering, 2);
  EXPECT_FALSE(forward_launcher_play(context, true)) << "the write is tried again and fails";
  // This removes a folder only if it is empty, which it is, as nothing could be written. The next
  // write can then create the file.
  std::filesystem::remove(files_.ini());
  EXPECT_TRUE(forward_launcher_play(context, true));
  pump();
  // 1 is the value of IDOK: the dialog ended through Play, not Exit.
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

// Switched in the middle of a visit; the mirrors take a new value into account at the next
// rebuild_launcher_page.
bool g_anisotropic_available = true;
bool anisotropic_available(int32_t) { return g_anisotropic_available; }

// The option group controls on the fixture's settings dialog, as the game
// would have them: trilinear chosen with anisotropic disabled, the track bar
// at its minimum, the echo off.
void add_option_group_controls(HWND dialog) {
  // The controls are created without WS_VISIBLE. For a child window the menu argument carries the
  // control id, by which GetDlgItem and the button functions find it later.
  const auto add = [dialog](const wchar_t* window_class, DWORD style, int id, const wchar_t* text) {
    return CreateWindowExW(0, window_class, text, WS_CHILD | style, 0, 0, 40, 12, dialog,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), GetModuleHandleW(nullptr), nullptr);
  };
  // WS_GROUP opens a radio group that lasts until the next control with that style. Echo's first
  // button opens another, so a click in one set leaves the other alone.
  add(L"BUTTON", BS_AUTORADIOBUTTON | WS_GROUP, kBilinear, L"Bilinear");
  add(L"BUTTON", BS_AUTORADIOBUTTON, kTrilinear, L"Trilinear");
  EnableWindow(add(L"BUTTON", BS_AUTORADIOBUTTON, kAnisotropic, L"Anisotropic"), FALSE);
  // Checks the last id given and clears the rest of the range between the first two, so the three
  // ids must lie in that range.
  CheckRadioButton(dialog, kBilinear, kAnisotropic, kTrilinear);
  const HWND slider = add(TRACKBAR_CLASSW, TBS_HORZ, kDetailSlider, L"");
  // The range 0..11 has no exact middle, which makes the rounding visible: the middle level is
  // expected at 5.
  SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 11));
  SendMessageW(slider, TBM_SETPOS, TRUE, 0);
  add(L"BUTTON", BS_AUTORADIOBUTTON | WS_GROUP, kEchoOff, L"Off");
  add(L"BUTTON", BS_AUTORADIOBUTTON, kEchoOn, L"On");
  CheckRadioButton(dialog, kEchoOff, kEchoOn, kEchoOff);
  SetWindowSubclass(dialog, record_traffic, 2, 0);
}

bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

// Finds the first row with exactly this label, sidebar rows included, or gives -1. Row numbers
// hold only for the current page, so callers look them up right before use.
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
  // Bit i stands for option i of the group: 0x7 is all three, 0x3 leaves out the third,
  // anisotropic.
  uint32_t mask_available = 0, mask_refused = 0;
  int stepped_refused = -1;
  bool anisotropic_row_refused = false;
  bool middle_checked = false, substituted = false, shows_anisotropic = false;
  int32_t filtering_choice = -1;
  std::vector<int> anisotropic_commands;
  int32_t filtering_after_preset = -1;
  // Starts as true because false is expected; a visit that breaks off early then fails the check.
  bool substituted_after_preset = true;
  int shown_after_preset = -1;
  std::vector<std::pair<int, int>> slider_positions;  // level, position
  // One list for each level, holding pairs of scroll code and position.
  std::vector<std::vector<std::pair<int, int>>> slider_scrolls;
  bool echo_on = false, echo_off_unchecked = false;
  std::vector<int> echo_commands;
  size_t lines_before_change = 0, lines_after_change = 0;
  bool mirror_disabled_with_game = false;
};
MirrorVisit g_mirrors;

// Runs with the settings dialog open and mostly records; the test judges the records after the
// dialog has gone. The steps build on each other, each setting the state it starts from, and the
// last one leaves anisotropic chosen for the Save that follows.
void drive_mirrors(LauncherContext& context, HWND dialog) {
  MirrorVisit& seen = g_mirrors;
  for (const OptionGroupMirror& mirror : context.option_mirrors) seen.mirror_ids.push_back(GetDlgCtrlID(mirror.control));
  for (const PageRow& row : context.page_rows)
    if (!row.sidebar) seen.page_1.push_back(row.label), seen.row_kinds.push_back(row.kind);
  // Guards the indexing below. A failed ASSERT returns from this function only, leaving the
  // remaining records at their defaults.
  ASSERT_EQ(context.option_mirrors.size(), 3u);
  const HWND filtering = context.option_mirrors[0].control;
  seen.filtering_items = testing::combo_rows(filtering);
  seen.mask_available = context.option_mirrors[0].mask;

  // The game disables every option it offers: the mask changes, is logged
  // once, and the mirror is disabled with them.
  const std::string line = "Launcher native option availability: first_id=1101";
  // Counted as a difference, since attaching may have logged such a line already. Of the three
  // rebuilds that follow, the first and the last find nothing changed, so just one line may be
  // added.
  seen.lines_before_change = g_files->count(line);
  rebuild_launcher_page(context);
  EnableWindow(GetDlgItem(dialog, kBilinear), FALSE);
  EnableWindow(GetDlgItem(dialog, kTrilinear), FALSE);
  rebuild_launcher_page(context);
  rebuild_launcher_page(context);
  seen.lines_after_change = g_files->count(line);
  seen.mirror_disabled_with_game = !IsWindowEnabled(filtering);
  // No rebuild follows until the host's answer has changed too, so the mirror next sees both
  // changes at once.
  EnableWindow(GetDlgItem(dialog, kBilinear), TRUE);
  EnableWindow(GetDlgItem(dialog, kTrilinear), TRUE);

  // Refused by the host: the anisotropic option is passed over and cannot be clicked.
  g_anisotropic_available = false;
  rebuild_launcher_page(context);
  seen.mask_refused = context.option_mirrors[0].mask;
  seen.anisotropic_row_refused = !option_row_available(context, filtering, 2);
  // Return opens the choice and Down steps it. From trilinear, row 1, the step skips the refused
  // row 2 and wraps round to row 0.
  context.focused_row = row_of(context, L"Filtering quality");
  SendMessageW(context.own_window, WM_KEYDOWN, VK_RETURN, 0);
  SendMessageW(context.own_window, WM_KEYDOWN, VK_DOWN, 0);
  seen.stepped_refused = static_cast<int>(SendMessageW(filtering, CB_GETCURSEL, 0, 0));
  SendMessageW(context.own_window, WM_KEYDOWN, VK_ESCAPE, 0);

  // Offered by the host: choosing it checks the middle option in its place.
  CheckRadioButton(dialog, kBilinear, kAnisotropic, kTrilinear);
  g_anisotropic_available = true;
  rebuild_launcher_page(context);
  // Cleared just before the choice, so that the record holds its commands alone: one for the
  // middle button and none for the disabled anisotropic one.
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
  // The track bar starts at 0, so beginning with the highest level makes each step a real move:
  // 11, then 5, then 0.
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
  // Echo starts off, so this switches it on. A single command, from the On button, is expected;
  // the Off button is cleared without one.
  activate_page_row(context, row_of(context, L"Echo"));
  seen.echo_on = checked(dialog, kEchoOn);
  seen.echo_off_unchecked = !checked(dialog, kEchoOff);
  seen.echo_commands = g_traffic.commands;

  // Anisotropic again, to be saved with the game's Save.
  select_launcher_page(context, 1);
  // The preset left the filtering at bilinear, so anisotropic must be chosen again for the Save to
  // write AnisotropicFiltering=1.
  SendMessageW(filtering, CB_SETCURSEL, 2, 0);
  handle_launcher_control_change(context, filtering);
}

TEST_F(ModernLauncherTest, OptionGroupsAreMirroredAndWrittenBackAsTheUserWould) {
  // Registers the track bar's window class; without it add_option_group_controls could not create
  // the slider.
  InitCommonControls();
  // The host's groups and its availability callback are set before take_over creates the
  // launcher's context.
  host_.extra_native_options = kOptionGroups;
  host_.extra_native_option_count = static_cast<uint32_t>(std::size(kOptionGroups));
  host_.option_availability = &anisotropic_available;
  g_anisotropic_available = true;
  g_mirrors = {};
  // Lets drive_mirrors count log lines. It points to this test's own fixture, so it is cleared
  // once pump returns.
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

  // The ids run from 0x7000 in the order of kOptionGroups.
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
  // This loop would pass on an empty list, but positions and scrolls are recorded together, so the
  // comparison above already ensures three entries.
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
  // The mirrors were children of the launcher's own window, so the settings dialog's end did not
  // destroy them by itself; this checks that the launcher did.
  EXPECT_EQ(GetDlgItem(context.own_window, 0x7000), nullptr);
  EXPECT_NE(files_.read_ini().find("AnisotropicFiltering=1"), std::string::npos)
      << "the group's anisotropic choice saved with the game's Save";
}

}  // namespace
}  // namespace vorla::launcher

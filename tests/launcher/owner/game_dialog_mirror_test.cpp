// Game-dialog mode over the fixture game dialogs as the game shows them:
// the startup dialog joins the running configuration hidden, its choices are
// imported once discovery has a result, the selection is bound to it, the
// form mirrors its rows and those of the embedded settings dialog, and the
// form's edits, Play and the original settings exchange reach the game's
// dialogs.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/launcher/host_description.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/display_labels.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/game_dialog_mirror.h"
#include "runtime/launcher/owner/launcher_snapshot.h"
#include "tests/launcher/dialogs/modal_watch.h"
#include "tests/launcher/owner/game_dialog_fixture.h"
#include "tests/support/fixtures/game_dialogs.h"

namespace vorla::launcher::testing {
namespace {

using startup::SnapshotRow;

class GameDialogMirrorTest : public GameDialogFixture {
 protected:
  // Reads an item's text back from the control itself, so the checks see what the list really
  // holds and not what the owner believes it wrote.
  std::wstring list_text(HWND list, int index) const { return read_combo_row_text(list, index); }
};

// Walks the two stages in order: the dialog is shown and messages are pumped with no result yet,
// then apply(1) brings the result and a second pump imports and binds. Swapping them would hide
// the deferral.
TEST_F(GameDialogMirrorTest, TheGameDialogJoinsHiddenAndImportsOnceDiscoveryAnswered) {
  HWND dialog = show_game_dialog();
  EXPECT_FALSE(IsWindowVisible(dialog));
  EXPECT_EQ(context().game_dialog, dialog);
  // The window property holds the address of the context that joined the dialog. Readiness depends
  // on it: original_launcher_state falls back to 0 when the property is removed.
  EXPECT_EQ(GetPropW(dialog, L"VORLA.ModernLauncher"), static_cast<HANDLE>(&context()));
  // Joining is idempotent: a second call for the same dialog reports success.
  EXPECT_TRUE(create_modern_launcher(dialog)) << "a dialog already joined stays joined";
  ShowWindow(dialog, SW_SHOW);
  EXPECT_FALSE(IsWindowVisible(dialog)) << "the joined dialog is kept hidden";

  // Its announcement before the first result only defers the import.
  pump_messages();
  // The deferral is remembered here and stays set through the import; only the configuration step
  // further down clears it.
  EXPECT_EQ(configuration().refresh_deferred, 1);
  EXPECT_EQ(context().game_dialog_imported, 0);
  EXPECT_EQ(original_launcher_state(context()), 0);

  ASSERT_TRUE(apply(1));
  // The import and the binding run from posted messages, so nothing below holds until the queue
  // has been pumped.
  pump_messages();
  EXPECT_EQ(context().game_dialog_imported, 1);
  EXPECT_NE(configuration().pending_request_state & kGameDialogBound, 0);
  // One accepted selection means that import and binding together asked the host record for a
  // renderer once, not once each.
  ASSERT_EQ(g_backend_selections.size(), 1u);
  EXPECT_EQ(g_backend_selections[0], (std::pair<uint8_t, uint32_t>{1, 0}));
  // Clears the deferral that the early announcement left behind.
  run_launcher_configuration_step();
  EXPECT_EQ(configuration().refresh_deferred, 0);

  // The hidden lists follow the result and the selection.
  HWND gpus = GetDlgItem(context().own_window, kGpuList);
  // The control id and the handle kept in the context must lead to the same list, since code may
  // reach it by either.
  ASSERT_EQ(gpus, context().gpu_combo);
  // Three items are the automatic entry plus the two test GPUs, so GPU A sits at index 1 and GPU B
  // at index 2.
  ASSERT_EQ(SendMessageW(gpus, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(list_text(gpus, 0), L"Automatic (high performance)");
  EXPECT_EQ(list_text(gpus, 1), L"Test GPU A");
  EXPECT_EQ(list_text(gpus, 2), L"Test GPU B");
  EXPECT_EQ(SendMessageW(gpus, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(list_text(context().api_combo, 0), L"Vulkan");
  EXPECT_EQ(list_text(context().api_combo, 1), L"DirectX 8.1 (Native)");
  EXPECT_EQ(SendMessageW(context().api_combo, CB_GETCURSEL, 0, 0), 0);

  const startup::Snapshot& s = *current();
  EXPECT_EQ(s.original_settings_state, 1);
  // The blocking text is streamed as the failure message, so a failed check tells why Play was
  // held back.
  EXPECT_EQ(s.play_ready, 1) << std::string(s.play_blocked_text.begin(), s.play_blocked_text.end());
  EXPECT_EQ(s.notice, L"");
}

TEST_F(GameDialogMirrorTest, TheFormMirrorsTheGameDialogsAndTheEmbeddedSettings) {
  HWND dialog = bound_game_dialog();
  // Row 5 of group 0 stands for the game's list 1001 and row 4 for its list 1002; the edits and
  // the disabling below rely on that pairing.
  const SnapshotRow* custom = row(0, 5);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->enabled, 1);
  ASSERT_EQ(custom->choices.size(), 1u);
  EXPECT_EQ(custom->choices[0].label, L"640 x 480 x 32");
  // Keys count from one: the item at list index 0 has key 1, which leaves 0 for no selection.
  EXPECT_EQ(custom->selected_key, 1u);
  const SnapshotRow* resolution = row(0, 4);
  ASSERT_NE(resolution, nullptr);
  EXPECT_EQ(resolution->choices.size(), 2u);
  EXPECT_NE(row(0, 7), nullptr) << "use native resolution";
  EXPECT_NE(row(0, 8), nullptr) << "parental lock";
  const SnapshotRow* language = row(0, 6);
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->pinned, 1);
  EXPECT_EQ(row(0, 3)->choices.size(), 2u) << "the display row stays the form's own";

  // Rendering GPU directly after Resolution on the start page.
  const auto& rows = current()->rows;
  // Gives a row's position in the published order, matching group and id together. An absent row
  // yields rows.size(), so an absent Resolution would make the expected position rows.size() + 1,
  // which nothing can reach.
  const auto at = [&](uint32_t id) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].group == 0 && rows[i].id == id) return i;
    return rows.size();
  };
  EXPECT_EQ(at(kGpuRow), at(4) + 1);

  // The embedded settings dialog's pages and the closed original settings.
  size_t own_rows = 0;
  // The embedded dialog's rows are those of group 3 from page 3 on; pages 1 and 2 belong to the
  // original settings checked next.
  for (const SnapshotRow& r : rows) own_rows += r.group == 3 && r.page >= 3 ? 1 : 0;
  EXPECT_GT(own_rows, 0u);
  for (uint32_t page : {1u, 2u}) {
    // Each closed page has its own open row, whose id is the base plus the page number: page 2 is
    // found at kOpenOriginalSettingsRow + 2.
    const SnapshotRow* open = row(2, kOpenOriginalSettingsRow + page);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->page, page);
    EXPECT_EQ(open->enabled, 1);
  }
  // Comparing the number of bindings with the number of rows that find one catches a binding left
  // over without a row as well as one recorded twice.
  EXPECT_EQ(configuration().native_bindings.size(),
            static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const SnapshotRow& r) {
              return find_native_binding(configuration(), r.group, r.id) != nullptr;
            })));

  // An edit reaches the game's list and is saved (a message box of the
  // embedded settings dialog's Save would be closed as the user would).
  std::wstring told;
  // The watch must exist before the edit: a message box runs its own modal loop, so act would not
  // return until something closed it. The text it showed is kept for the failure message.
  vorla::testing::ModalWatch confirmation([&](HWND box) { told = vorla::testing::static_texts(box); }, IDOK);
  // Key 1 means list index 0, which is what the game's list reports on the next line.
  EXPECT_EQ(act(action_on(0, 4, 1)), 0) << std::string(told.begin(), told.end()) << files_.log();
  EXPECT_EQ(SendDlgItemMessageW(dialog, 1002, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(current()->notice, L"Settings saved.");
  EXPECT_NE(files_.read_ini().find("Resolution=640 x 480 x 32"), std::string::npos) << files_.read_ini();

  // Refusals of the edit table.
  EXPECT_EQ(act(action_on(0, 4, 3)), startup::kValueRefused) << "past the item count";
  EXPECT_EQ(act(action_on(1, 0x6FFFFFFF)), startup::kRowNotFound);
  // Disables the game's control behind the snapshot's back, then calls the edit directly instead
  // of going through act. The refusal therefore comes from the live control and not from the
  // published row.
  EnableWindow(GetDlgItem(dialog, 1001), FALSE);
  EXPECT_EQ(apply_game_dialog_edit(context(), action_on(0, 5, 1)), startup::kRowDisabled);
  EnableWindow(GetDlgItem(dialog, 1001), TRUE);
  // A lone option button that belongs to no option group, made only to be bound by hand.
  HWND option = CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | BS_AUTORADIOBUTTON, 0, 0, 1, 1, context().own_window,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  // Pushed straight into the bindings, so the edit finds a control for a key that no published row
  // carries.
  configuration().native_bindings.push_back({3, 0x70000000, option, kRowOption, 0, 3});
  EXPECT_EQ(apply_game_dialog_edit(context(), action_on(3, 0x70000000)), startup::kValueRefused);
  DestroyWindow(option);
}

// Calls mirror_native_control directly with a local snapshot, so each kind of control is checked
// without publishing anything or needing a game dialog.
TEST_F(GameDialogMirrorTest, MirroredControlsBecomeRowsOfTheirKind) {
  startup::Snapshot s;
  HWND owner = context().own_window;
  auto child = [&](const wchar_t* window_class, DWORD style, int id) {
    // For a child window the menu argument carries the control id, hence the cast. That id becomes
    // part of the row's key.
    return CreateWindowExW(0, window_class, L"", WS_CHILD | style, 0, 0, 1, 1, owner,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  };
  struct NumberCase {
    const wchar_t* text;
    uint8_t enabled;
    int64_t value;
  };
  // Only plain digits up to 99999 count as a number: 99999 is kept, 100000 is refused, and so are
  // an empty text and one with a trailing letter.
  for (const NumberCase& c : {NumberCase{L"12a", 0, 0}, NumberCase{L"", 0, 0}, NumberCase{L"100000", 0, 0},
                              NumberCase{L"99999", 1, 99999}, NumberCase{L"42", 1, 42}}) {
    HWND edit = child(L"EDIT", 0, 300);
    SetWindowTextW(edit, c.text);
    s.rows.clear();
    PageRow number{L"Number", edit, kRowNumber};
    mirror_native_control(context(), s, number, 3, 0);
    ASSERT_EQ(s.rows.size(), 1u);
    // The streamed text length tells the cases apart on failure: 3 for 12a, 0 for the empty text,
    // 6 for 100000.
    EXPECT_EQ(s.rows[0].enabled, c.enabled) << std::wstring(c.text).size();
    if (c.enabled) {
      EXPECT_EQ(s.rows[0].value, c.value);
    } else {
      // A number that cannot be read still yields a row, disabled and with a reason, so the
      // setting does not vanish from the form.
      EXPECT_EQ(s.rows[0].unavailable_text, L"Unavailable in the current configuration.");
    }
    EXPECT_EQ(s.rows[0].group, 1);
    // The key packs two numbers: with 3 passed in and control id 300 it is (3 + 1) * 65536 + 300 =
    // 262444.
    EXPECT_EQ(s.rows[0].id, 4u * 65536u + 300u);
    DestroyWindow(edit);
  }

  // A list of more items than a row may offer is shown disabled and empty.
  for (const size_t items : {size_t{16384}, size_t{16385}}) {
    HWND list = child(L"COMBOBOX", CBS_DROPDOWNLIST, 301);
    // The items are all alike because only their count matters; 16384 is the last count that fits.
    for (size_t i = 0; i < items; ++i) SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"x"));
    // Index 3 should come back as key 4 when the list fits. The oversized list reports 0, since a
    // key without choices would point at nothing.
    SendMessageW(list, CB_SETCURSEL, 3, 0);
    s.rows.clear();
    mirror_native_control(context(), s, PageRow{L"List", list, kRowChoice}, 4, 0);
    ASSERT_EQ(s.rows.size(), 1u);
    const bool fits = items == 16384;
    EXPECT_EQ(s.rows[0].enabled, fits ? 1 : 0) << items;
    EXPECT_EQ(s.rows[0].choices.size(), fits ? items : 0u);
    EXPECT_EQ(s.rows[0].selected_key, fits ? 4u : 0u);
    DestroyWindow(list);
  }

  // A key already in the form is not mirrored twice.
  HWND box = child(L"BUTTON", BS_AUTOCHECKBOX, 302);
  SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
  s.rows.clear();
  const PageRow check{L"Check", box, kRowCheckBox};
  mirror_native_control(context(), s, check, 5, 0);
  // The second call brings the same control and the same page, hence the same key, and must leave
  // the snapshot as it was.
  mirror_native_control(context(), s, check, 5, 0);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].value, 1);
  // A check box is bounded by 0 and 1, unlike the number rows above.
  EXPECT_EQ(s.rows[0].maximum, 1);
  DestroyWindow(box);
}

// The dialog exists only while visit_original_settings runs, so what must be seen of it is
// captured in the callback and checked after the return.
TEST_F(GameDialogMirrorTest, TheOpenActionAttachesTheOriginalSettingsAndClosedPagesShowTheCache) {
  HWND dialog = bound_game_dialog();
  // The user saves the settings dialog with its own OK.
  bool attached_hidden = false;
  size_t page_one_rows = 0;
  const bool attached = visit_original_settings(
      [&](HWND settings) {
        attached_hidden = !IsWindowVisible(settings) && context().original_settings_phase == kOriginalOpen &&
                          context().original_settings_dialog == settings;
        // Marks the snapshot stale before publishing, so that the rows of the attached dialog are
        // in the form when they are counted.
        configuration().snapshot_dirty = 1;
        republish_launcher_snapshot(context());
        for (const SnapshotRow& r : current()->rows) page_one_rows += r.page == 1 && r.group == 2 ? 1 : 0;
      },
      IDOK);
  EXPECT_TRUE(attached);
  EXPECT_TRUE(attached_hidden);
  EXPECT_GT(page_one_rows, 0u);
  // Both the handle and the phase must be reset on closing; a phase left at open would describe a
  // window that no longer exists.
  EXPECT_EQ(context().original_settings_dialog, nullptr);
  EXPECT_EQ(context().original_settings_phase, kOriginalNone);
  EXPECT_EQ(context().status_text, L"Settings saved.");
  EXPECT_EQ(configuration().save_failures, 0);
  // Closing the settings dialog must not take the startup dialog with it.
  ASSERT_TRUE(IsWindow(dialog));

  // Closed again, pages 1 and 2 show the cached rows, disabled.
  configuration().snapshot_dirty = 1;
  republish_launcher_snapshot(context());
  size_t cached = 0;
  for (const SnapshotRow& r : current()->rows) {
    // Ids from kOpenOriginalSettingsRow upward are the open rows, which stay usable and are not
    // part of the cache.
    if (r.group != 2 || r.id >= kOpenOriginalSettingsRow) continue;
    ++cached;
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.unavailable_text, L"Restoring original game settings...");
  }
  // The expected total is the page 1 rows counted while the dialog was open plus the page 2 rows
  // held in the cache, so a row lost or doubled on closing shows up.
  EXPECT_EQ(cached, page_one_rows + [&] {
    size_t two = 0;
    for (const SnapshotRow& r : configuration().cached_rows) two += r.page == 2 ? 1 : 0;
    return two;
  }());
  EXPECT_NE(row(2, kOpenOriginalSettingsRow + 1), nullptr);
}

TEST_F(GameDialogMirrorTest, PlayPressesTheGamesPlayAndRetirementWaitsForItsDialog) {
  HWND dialog = bound_game_dialog();
  // No callback is needed here; the watch merely closes any box that would block the save.
  vorla::testing::ModalWatch confirmation(nullptr, IDOK);
  ASSERT_EQ(act(of_kind(startup::kPlay)), 0);
  // Accepting Play and forwarding it are separate: act answers the form, and the press is on its
  // way to the game's dialog after this step.
  run_launcher_configuration_step();
  EXPECT_EQ(configuration().play_forwarded, 1);
  // FirstRun is already written when Play is forwarded, before the game's dialog has handled the
  // press.
  EXPECT_NE(files_.read_ini().find("FirstRun=0"), std::string::npos);
  // The press reaches the dialog through the message queue, so its result can be read only after
  // pumping.
  pump_messages();
  EXPECT_EQ(vorla::testing::last_game_dialog_choice().ended_with, IDOK);

  // The game ends its dialog after Play; only then does the owner finish.
  retire_modern_launcher();
  pump_messages();
  ASSERT_NE(current_launcher_context(), nullptr) << "the game's dialog is still attached";
  // Finished and gone are different states: the configuration is over, yet the context lives on
  // because the game's window still refers to it.
  EXPECT_EQ(configuration().finished, 1);
  // Destroying the window detaches it from the context at once; the owner itself goes away in the
  // pump that follows.
  DestroyWindow(dialog);
  EXPECT_EQ(context().game_dialog, nullptr);
  pump_messages();
  EXPECT_EQ(current_launcher_context(), nullptr);
  // The flag tells the two endings apart: Play leaves it unset, while the quit in the next test
  // sets it.
  EXPECT_FALSE(launcher_quit_requested());
  EXPECT_EQ(GetPropW(dialog, L"VORLA.ModernLauncher"), nullptr);
}

TEST_F(GameDialogMirrorTest, AQuitBeforePlayCancelsTheGamesDialogOnce) {
  HWND dialog = bound_game_dialog();
  act(of_kind(startup::kQuit));
  // Quit alone already finishes the configuration, so this call asks for retirement a second time
  // and must not disturb the cancel already under way.
  retire_modern_launcher();
  pump_messages();
  EXPECT_EQ(vorla::testing::last_game_dialog_choice().ended_with, IDCANCEL);
  EXPECT_EQ(context().cancel_posted, 1);
  DestroyWindow(dialog);
  pump_messages();
  EXPECT_EQ(current_launcher_context(), nullptr);
  // The quit request is read without a context, so it has to outlive the owner that recorded it.
  EXPECT_TRUE(launcher_quit_requested());
}

TEST_F(GameDialogMirrorTest, AnOriginalSettingsDialogAfterRetirementBeganIsCancelledAtOnce) {
  HWND dialog = bound_game_dialog();
  act(of_kind(startup::kQuit));
  // Establishes the state under test: retirement has begun, but the attached startup dialog keeps
  // the context alive for a late settings dialog to find.
  ASSERT_EQ(configuration().finished, 1);
  ASSERT_NE(current_launcher_context(), nullptr) << "the game's dialog is still attached";

  // The game opens its settings anyway (its Setup was already on its way).
  HWND late = vorla::testing::create_game_settings_dialog(dialog);
  dialogs_.push_back(late);
  // The late dialog is still accepted rather than ignored. That gives the owner the chance to hide
  // and cancel it, and the phase skips open and goes straight to closing.
  ASSERT_TRUE(attach_original_settings_page(late));
  EXPECT_EQ(context().original_settings_phase, kOriginalClosing);
  EXPECT_FALSE(IsWindowVisible(late));
  MSG posted{};
  // Cancel is posted and not sent, so it is still in the queue here; peeking without removing
  // leaves it there.
  EXPECT_TRUE(PeekMessageW(&posted, late, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
  EXPECT_EQ(LOWORD(posted.wParam), IDCANCEL);
  DestroyWindow(late);
  // The owner can go only after the game's startup dialog is destroyed too.
  DestroyWindow(dialog);
  pump_messages();
  EXPECT_EQ(current_launcher_context(), nullptr);
}

// Keeps the import and the binding apart: the import succeeds, the renderer selection after it
// throws, and only the binding has to be tried again.
TEST_F(GameDialogMirrorTest, AnApplyThatThrowsLeavesNoApplyInProgressAndTheNextStepBinds) {
  show_game_dialog();
  pump_messages();
  // The renderer apply that binds the game's dialog, once it is imported
  // after the first result, throws.
  g_selection_answer = SelectionAnswer::kRunOutOfMemory;
  // The failing answer is set before the result arrives, because the binding attempt happens
  // inside the pump that follows.
  ASSERT_TRUE(apply(1));
  pump_messages();
  g_selection_answer = SelectionAnswer::kAccept;
  EXPECT_EQ(context().game_dialog_imported, 1);
  // The flag must be cleared on the way out of the exception as well.
  EXPECT_EQ(configuration().renderer_apply_in_progress, 0);
  EXPECT_EQ(configuration().pending_request_state & kGameDialogBound, 0);
  EXPECT_GE(files_.count("Launcher renderer binding failed: std::bad_alloc"), 1u) << files_.log();

  // The launcher is not wedged: the next step binds the game's dialog.
  run_launcher_configuration_step();
  EXPECT_NE(configuration().pending_request_state & kGameDialogBound, 0);
  EXPECT_EQ(configuration().renderer_apply_in_progress, 0);
  // Only accepted selections are recorded, so the attempt that threw left no entry and the retry
  // is the first.
  EXPECT_EQ(g_backend_selections.size(), 1u);
}

TEST_F(GameDialogMirrorTest, ADisplayTheGamesAdapterListLacksIsNotBound) {
  // The selected display is known, but none of the game's two adapter rows
  // stands for it.
  auto& choices = const_cast<std::vector<DisplayChoice>&>(display_choices());
  // Taken by value: the loop renames every entry, including the first, and the push could move the
  // vector's storage under a reference.
  DisplayChoice selected = choices[0];
  for (DisplayChoice& other : choices) other.device_name = L"\\\\.\\DISPLAY9";
  // The real device name now exists only at the end of the list, beyond the positions the game's
  // two adapter rows stand for.
  choices.push_back(selected);
  bound_game_dialog();
  // The failed match leaves the dialog unbound, and the notice, the settings state and Play all
  // follow from that.
  EXPECT_EQ(configuration().pending_request_state & kGameDialogBound, 0);
  EXPECT_EQ(current()->notice, L"The original launcher has no matching display binding.");
  EXPECT_EQ(current()->original_settings_state, 0);
  EXPECT_EQ(current()->play_ready, 0);
}

TEST_F(GameDialogMirrorTest, SavedChoicesAreRestoredIntoTheGamesDialog) {
  HWND dialog = vorla::testing::create_game_launcher_dialog();
  dialogs_.push_back(dialog);
  // Set by hand, without the hook, so neither the join nor the import runs and only the restore
  // can change the lists.
  context().game_dialog = dialog;
  HWND custom = GetDlgItem(dialog, 1001);

  files_.write_ini("[Launcher]\r\nResolution=640 x 480 x 32\r\n");
  restore_launcher_saved_choices(context());
  // The saved text is matched to an item: 640 x 480 x 32 is the item at index 0.
  EXPECT_EQ(SendDlgItemMessageW(dialog, 1002, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(SendMessageW(custom, CB_GETCURSEL, 0, 0), 0) << "an absent CustomGame leaves the game's choice";

  files_.write_ini("[Launcher]\r\nCustomGame=\r\n");
  restore_launcher_saved_choices(context());
  // The restore tells a missing key from an empty one. Saving writes an empty CustomGame when
  // nothing is selected, so the cleared state survives a restart.
  EXPECT_EQ(SendMessageW(custom, CB_GETCURSEL, 0, 0), CB_ERR) << "a present empty one clears it";
  // Undoes the manual attachment before the fixture retires the owner, since an attached game
  // dialog holds retirement back.
  context().game_dialog = nullptr;
}

TEST_F(GameDialogMirrorTest, ASaveTheGameRefusesKeepsItsDialogAndASecondSaveSucceeds) {
  bound_game_dialog();
  // One refusal is armed, so the first OK fails and the second goes through without changing the
  // setting in between.
  vorla::testing::refuse_game_settings_ok(1);
  uint64_t second = 0;
  const bool attached = visit_original_settings(
      [&](HWND settings) {
        run_launcher_configuration_step();  // the form takes in the attached dialog before the host acts on it
        // Read before the action takes it, so that the answer can be matched to this Save and not
        // to another request.
        const uint64_t first = next_serial_;
        // The result is not checked here because it is not known yet: the answer waits for the
        // game's report and is published by a later step.
        act(of_kind(startup::kSave));
        EXPECT_EQ(context().original_settings_phase, kOriginalSaving);
        EXPECT_EQ(context().original_save_sequence, 0);
        pump_messages();  // the game's OK refuses; its report reaches the owner window
        EXPECT_EQ(context().original_settings_dialog, settings) << "the refused dialog stays open";
        EXPECT_EQ(context().original_settings_phase, kOriginalOpen);
        run_launcher_configuration_step();
        const startup::Snapshot& refused = *current();
        EXPECT_EQ(refused.answered_serial, first);
        EXPECT_EQ(refused.last_result, startup::kNotReady);
        EXPECT_EQ(refused.notice, L"Original settings could not be saved. Please retry.");
        EXPECT_EQ(refused.play_ready, 0);
        EXPECT_EQ(refused.play_blocked_text, L"A setting could not be saved. Correct it before Play.");
        // Play stays refused for as long as the failed Save stands, even though the dialog is open
        // and usable again.
        EXPECT_EQ(act(of_kind(startup::kPlay)), startup::kNotReady);
        EXPECT_EQ(files_.count("Launcher original settings Save refused; launcher remains available"), 1u);

        republish_launcher_snapshot(context());
        second = next_serial_;
        act(of_kind(startup::kSave));
        EXPECT_EQ(context().original_settings_phase, kOriginalSaving);
        // The second Save takes the next number, so a late report about number 0 could not be
        // mistaken for its answer.
        EXPECT_EQ(context().original_save_sequence, 1);
      },
      IDCANCEL);  // only reaches a dialog the second Save left open
  // Disarms the refusal for later tests, since the setting lives in the shared game dialog
  // fixtures.
  vorla::testing::refuse_game_settings_ok(0);
  ASSERT_TRUE(attached);
  EXPECT_EQ(context().original_settings_dialog, nullptr) << "closed by the second Save";
  EXPECT_EQ(context().original_settings_phase, kOriginalNone);
  // The outcome of the second Save reaches the snapshot in this step, after the dialog has already
  // closed.
  run_launcher_configuration_step();
  const startup::Snapshot& saved = *current();
  EXPECT_EQ(saved.answered_serial, second);
  EXPECT_EQ(saved.last_result, 0);
  EXPECT_EQ(saved.notice, L"Settings saved.");
  EXPECT_EQ(saved.play_ready, 1);
  EXPECT_TRUE(startup::play_allowed(saved));
  // Still one refusal in the log: the second Save added none.
  EXPECT_EQ(files_.count("Launcher original settings Save refused; launcher remains available"), 1u);
}

// Option groups of a test record on the original settings: three option
// buttons whose third the game disables, and a pair of option buttons shown
// as one check box on the sound page.
constexpr int kShadowsLow = 1301, kShadowsMedium = 1302, kShadowsHigh = 1303, kEchoOff = 1304, kEchoOn = 1305;
// The sixth value places the group, 0 on page 1 and 1 on page 2, as the lookups below show. Echo
// has two options, so its third id is only filler.
constexpr NativeOptionGroup kOptionGroups[] = {
    {L"Shadows", 0, {kShadowsLow, kShadowsMedium, kShadowsHigh}, {L"Low", L"Medium", L"High"}, 3, 0, -1, -1},
    {L"Echo", kOptionGroupCheckBox, {kEchoOff, kEchoOn, 0}, {L"Off", L"On"}, 2, 1, -1, -1},
};

// The groups' option buttons on the settings dialog: medium shadows with
// high ones disabled, the echo off.
void add_option_buttons(HWND dialog) {
  // WS_GROUP on 1301 and 1304 starts a new group at each, so choosing an echo option cannot clear
  // the shadows. The ids must stay consecutive, because CheckRadioButton works on a range.
  for (int id = kShadowsLow; id <= kEchoOn; ++id)
    CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | BS_AUTORADIOBUTTON | (id == kShadowsLow || id == kEchoOff ? WS_GROUP : 0),
                    0, 0, 40, 12, dialog, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), GetModuleHandleW(nullptr),
                    nullptr);
  EnableWindow(GetDlgItem(dialog, kShadowsHigh), FALSE);
  CheckRadioButton(dialog, kShadowsLow, kShadowsHigh, kShadowsMedium);
  CheckRadioButton(dialog, kEchoOff, kEchoOn, kEchoOff);
}

bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

// The groups are handed to the host record first, and the buttons are created by the prepare
// callback, so both exist when the dialog is attached.
TEST_F(GameDialogMirrorTest, OptionGroupsRefuseWhatTheGameDisablesAndWriteThroughTheirMirrors) {
  host_.extra_native_options = kOptionGroups;
  host_.extra_native_option_count = static_cast<uint32_t>(std::size(kOptionGroups));
  bound_game_dialog();
  uint64_t echo_serial = 0;
  const bool attached = visit_original_settings(
      [&](HWND settings) {
        run_launcher_configuration_step();  // the form takes in the attached dialog before the host acts on it
        const SnapshotRow* shadows = row_labelled(L"Shadows", 1);
        ASSERT_NE(shadows, nullptr);
        ASSERT_EQ(shadows->choices.size(), 3u);
        EXPECT_EQ(shadows->choices[0].available, 1);
        EXPECT_EQ(shadows->choices[1].available, 1);
        EXPECT_EQ(shadows->choices[2].available, 0) << "the option the game disables";
        // Medium is the second option of its group, hence key 2.
        EXPECT_EQ(shadows->selected_key, 2u);
        const startup::HostAction high = action_on(shadows->group, shadows->id, 3);
        EXPECT_EQ(act(high), startup::kValueRefused);
        // The owner asks the group again: the game may have disabled the
        // option after the host's snapshot offered it.
        EXPECT_EQ(apply_game_dialog_edit(context(), high), startup::kValueRefused);
        EXPECT_TRUE(checked(settings, kShadowsMedium));
        EXPECT_FALSE(checked(settings, kShadowsHigh));
        EXPECT_EQ(context().original_settings_phase, kOriginalOpen) << "nothing to save";

        const SnapshotRow* echo = row_labelled(L"Echo", 2);
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(echo->control, startup::kSwitch);
        EXPECT_EQ(echo->value, 0);
        // A switch row carries its state in value instead of a choice key: 0 stands for the first
        // button, 1 for the second.
        startup::HostAction on = action_on(echo->group, echo->id);
        on.value = 1;
        echo_serial = next_serial_;
        act(on);
        EXPECT_TRUE(checked(settings, kEchoOn)) << "written as a click on the game's button";
        EXPECT_FALSE(checked(settings, kEchoOff));
        EXPECT_EQ(context().original_settings_phase, kOriginalSaving) << "the page's edit is saved by the game";
      },
      IDCANCEL, &add_option_buttons);
  ASSERT_TRUE(attached);
  EXPECT_TRUE(context().option_mirrors.empty()) << "gone with the dialog";
  // Publishes the answer to the echo edit, which waited until the game had saved and closed its
  // dialog.
  run_launcher_configuration_step();
  EXPECT_EQ(current()->answered_serial, echo_serial);
  EXPECT_EQ(current()->last_result, 0);
  EXPECT_EQ(current()->notice, L"Settings saved.");
}

// The game may keep checked the very option it disables. The row shows it,
// disabled, and the form goes on: a row offering an unavailable selection
// would fail the whole snapshot and end the launcher as a quit.
TEST_F(GameDialogMirrorTest, AGroupWhoseCheckedOptionTheGameDisablesIsShownDisabled) {
  host_.extra_native_options = kOptionGroups;
  host_.extra_native_option_count = static_cast<uint32_t>(std::size(kOptionGroups));
  bound_game_dialog();
  const bool attached = visit_original_settings(
      [&](HWND) {
        run_launcher_configuration_step();
        const SnapshotRow* shadows = row_labelled(L"Shadows", 1);
        ASSERT_NE(shadows, nullptr);
        ASSERT_EQ(shadows->choices.size(), 3u);
        EXPECT_EQ(shadows->selected_key, 3u);
        EXPECT_EQ(shadows->choices[2].available, 0);
        EXPECT_EQ(shadows->choices[1].available, 1);
        // The whole row is disabled although Low and Medium are available, because its current
        // selection, key 3, is not.
        EXPECT_EQ(shadows->enabled, 0);
        EXPECT_EQ(shadows->unavailable_text, L"Unavailable in the current configuration.");
        EXPECT_EQ(configuration().projection_closed, 0);
        EXPECT_EQ(configuration().quit_requested, 0);
      },
      IDCANCEL, [](HWND dialog) {
        add_option_buttons(dialog);
        // Moves the check from Medium to the disabled High button. Windows allows this from code,
        // although a user could not click it.
        CheckRadioButton(dialog, kShadowsLow, kShadowsHigh, kShadowsHigh);
      });
  ASSERT_TRUE(attached);
  EXPECT_EQ(files_.count("Launcher startup adapter rejected its own snapshot"), 0u);
}

}  // namespace
}  // namespace vorla::launcher::testing

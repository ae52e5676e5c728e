// The configuration owner without a settings backend, over the fixture game
// dialogs: the embedded settings dialog and the hidden API choice it makes,
// the form's state while it waits for the game's dialog, Save and Discard,
// and the Save exchange with the game's original settings dialog.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/launcher/owner/game_dialog_actions.h"
#include "tests/launcher/owner/owner_fixture.h"
#include "tests/support/fixtures/game_dialogs.h"

namespace vorla::launcher::testing {
namespace {

// Puts the context's fields into the wanted state by hand instead of going through the hook, so
// each condition can be switched on its own.
class GameDialogModeTest : public OwnerTest {
 protected:
  void SetUp() override {
    LauncherConfigurationRequest r = request();
    // The missing factory is what puts the owner into game-dialog mode.
    r.settings_backend_factory = nullptr;
    ASSERT_TRUE(create(std::move(r)));
  }
  void TearDown() override {
    if (LauncherContext* live = current_launcher_context()) {
      // Detached first, because an owner with a game dialog still attached does not finish
      // retiring. The windows are destroyed only after the owner is gone.
      live->game_dialog = nullptr;
      live->original_settings_dialog = nullptr;
    }
    retire_all();
    for (HWND dialog : dialogs_) DestroyWindow(dialog);
  }
  startup::HostAction of_kind(uint8_t kind) {
    startup::HostAction action = action_on(0, 0);
    action.kind = kind;
    return action;
  }
  HWND attach_game_dialog(const vorla::testing::GameDialogOptions& options = {}) {
    vorla::testing::GameDialogOptions hidden = options;
    // The caller's options are copied so that visibility can be forced off while everything else,
    // such as a missing control, is kept.
    hidden.visible = false;
    HWND dialog = vorla::testing::create_game_launcher_dialog(hidden);
    dialogs_.push_back(dialog);
    context().game_dialog = dialog;
    return dialog;
  }
  HWND open_original_dialog() {
    HWND dialog = vorla::testing::create_game_settings_dialog(context().own_window);
    dialogs_.push_back(dialog);
    context().original_settings_dialog = dialog;
    // Handle and phase are set together, as attaching would leave them; a Save request needs the
    // open phase.
    context().original_settings_phase = kOriginalOpen;
    return dialog;
  }
  // Everything the form needs to call the game's dialog ready.
  void bind(HWND dialog) {
    context().game_dialog_imported = 1;
    // Adds one bit and leaves other pending requests in the same field alone.
    configuration().pending_request_state |= kGameDialogBound;
    configuration().graphics_pending = 0;
    SetPropW(dialog, L"VORLA.ModernLauncher", &context());
  }

  std::vector<HWND> dialogs_;
};

// The log counts are exact, so a settings operation that ran twice during creation fails as surely
// as one that never completed.
TEST_F(GameDialogModeTest, CreationMakesTheEmbeddedDialogAndTheHiddenApiChoice) {
  for (const char* operation : {"profile", "backend_policy", "game_settings"}) {
    EXPECT_EQ(files_.count(std::string("Launcher CPU settings operation begin: operation=") + operation), 1u);
    EXPECT_EQ(files_.count(std::string("Launcher CPU settings operation completed: operation=") + operation), 1u);
  }
  EXPECT_EQ(files_.count("Launcher CPU API control populated: vulkan_row=0 native_row=1 selection=0"), 1u);
  EXPECT_EQ(files_.count("Launcher CPU owner controls complete: api=1"), 1u);
  ASSERT_NE(context().embedded_settings_dialog, nullptr);
  EXPECT_EQ(GetParent(context().embedded_settings_dialog), context().own_window);
  HWND api = GetDlgItem(context().own_window, 27937);
  // The list found by its id and the handle kept in the context must be the same window.
  ASSERT_EQ(api, context().api_combo);
  EXPECT_EQ(SendMessageW(api, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(api, CB_GETCURSEL, 0, 0), 0);

  const startup::Snapshot& s = *current();
  EXPECT_EQ(s.original_settings_override, 0);
  EXPECT_EQ(s.original_settings_state, 0);
  EXPECT_EQ(s.original_settings_text, L"Waiting for original launcher settings.");
  EXPECT_EQ(s.play_blocked_text,
            L"VORLA settings remain available while graphics and original settings are prepared.");
  EXPECT_EQ(act(of_kind(startup::kPlay)), startup::kNotReady);  // refused before the game's dialog is bound
}

// Starts from a dialog with everything in place and takes away one condition at a time, restoring
// each before the next, so every drop to 0 has a single cause.
TEST_F(GameDialogModeTest, TheGameDialogIsReadyOnlyWithEverythingInPlace) {
  HWND dialog = attach_game_dialog();
  EXPECT_EQ(original_launcher_state(context()), 0);
  bind(dialog);
  EXPECT_EQ(original_launcher_state(context()), 1);
  configuration().graphics_pending = 1;
  EXPECT_EQ(original_launcher_state(context()), 0);
  configuration().graphics_pending = 0;
  configuration().graphics_status.native_binding_state = 3;
  // The binding state 3 is passed through as it is, which keeps it distinguishable from a dialog
  // that is merely not ready.
  EXPECT_EQ(original_launcher_state(context()), 3);
  configuration().graphics_status.native_binding_state = 0;
  RemovePropW(dialog, L"VORLA.ModernLauncher");
  EXPECT_EQ(original_launcher_state(context()), 0);

  vorla::testing::GameDialogOptions without_settings_button;
  // This dialog gets the same full binding as the first, so the missing settings button is the
  // only difference.
  without_settings_button.missing_control = 3;
  HWND incomplete = attach_game_dialog(without_settings_button);
  bind(incomplete);
  EXPECT_EQ(original_launcher_state(context()), 0);
}

TEST_F(GameDialogModeTest, TheGameDialogsChoicesAreSaved) {
  EXPECT_TRUE(save_launcher_resolution_choices(context()));  // no game dialog: nothing to save
  EXPECT_EQ(files_.read_ini().find("CustomGame="), std::string::npos);

  HWND dialog = attach_game_dialog();
  EXPECT_TRUE(save_launcher_resolution_choices(context()));
  std::string ini = files_.read_ini();
  EXPECT_NE(ini.find("Resolution=1920 x 1080 x 32"), std::string::npos);
  EXPECT_NE(ini.find("CustomGame=640 x 480 x 32"), std::string::npos);

  // Without a selected resolution only the custom game is written.
  files_.write_ini("");
  // An index of -1 clears a combo box's selection.
  SendDlgItemMessageW(dialog, 1002, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  SendDlgItemMessageW(dialog, 1001, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  EXPECT_TRUE(save_launcher_resolution_choices(context()));
  ini = files_.read_ini();
  EXPECT_EQ(ini.find("Resolution="), std::string::npos);
  // The key is written even when empty. On restore an empty CustomGame clears the list, while an
  // absent one leaves the game's choice alone.
  EXPECT_NE(ini.find("CustomGame="), std::string::npos);
}

TEST_F(GameDialogModeTest, DiscardRebuildsTheEmbeddedDialog) {
  // Kept to prove a real rebuild: the old window must be gone, not just replaced in the context.
  HWND before = context().embedded_settings_dialog;
  EXPECT_EQ(act(of_kind(startup::kDiscard)), 0);
  EXPECT_EQ(current()->notice, L"Changes discarded.");
  EXPECT_NE(context().embedded_settings_dialog, nullptr);
  EXPECT_FALSE(IsWindow(before));

  // While a Save is awaited, Discard is refused instead of pulling the settings away from under
  // it.
  context().original_settings_phase = kOriginalSaving;
  EXPECT_EQ(act(of_kind(startup::kDiscard)), startup::kNotReady);
}

TEST_F(GameDialogModeTest, ADiscardThatCannotCancelTheOriginalSettingsStopsThere) {
  // Created and destroyed at once to get a handle that no longer names a window, so posting to it
  // fails.
  HWND gone = vorla::testing::create_game_settings_dialog(context().own_window);
  DestroyWindow(gone);
  context().original_settings_dialog = gone;  // its Cancel cannot be posted
  context().original_settings_phase = kOriginalOpen;
  HWND embedded = context().embedded_settings_dialog;
  EXPECT_EQ(act(of_kind(startup::kDiscard)), startup::kNotReady);
  EXPECT_EQ(current()->notice, L"Could not discard original settings.");
  // The original settings are cancelled before the embedded dialog is rebuilt; the failure at that
  // first step leaves both sides unchanged.
  EXPECT_EQ(context().embedded_settings_dialog, embedded);  // nothing was discarded
  EXPECT_EQ(context().original_settings_phase, kOriginalOpen);
}

TEST_F(GameDialogModeTest, OnlyTheReportOfTheAwaitedSaveRefusesIt) {
  open_original_dialog();
  // The second argument asks for Play after the Save, as the later request with true shows in
  // play_after_save.
  ASSERT_TRUE(request_original_settings_save(context(), false));
  EXPECT_EQ(context().original_settings_phase, kOriginalSaving);
  EXPECT_EQ(context().original_save_sequence, 0);
  EXPECT_EQ(current_launcher_context()->status_text, L"Saving original settings...");
  EXPECT_FALSE(request_original_settings_save(context(), false));  // one at a time

  // A report of another Save is ignored; the awaited one refuses.
  SendMessageW(context().own_window, kOriginalSaveReportMessage, 7, 0);
  EXPECT_EQ(context().original_settings_phase, kOriginalSaving);
  SendMessageW(context().own_window, kOriginalSaveReportMessage, 0, 0);
  EXPECT_EQ(context().original_settings_phase, kOriginalOpen);
  EXPECT_EQ(files_.count("Launcher original settings Save refused; launcher remains available"), 1u);
  run_launcher_configuration_step();
  EXPECT_EQ(current()->notice, L"Original settings could not be saved. Please retry.");
  EXPECT_EQ(current()->play_ready, 0);
  EXPECT_EQ(current()->play_blocked_text, L"A setting could not be saved. Correct it before Play.");

  // A second Save in the same run is requested again, under the next number,
  // so the late report of the first no longer matches.
  ASSERT_TRUE(request_original_settings_save(context(), true));
  EXPECT_EQ(context().original_save_sequence, 1);
  EXPECT_EQ(context().play_after_save, 1);
  // Number 0 was valid for the first Save, but 1 is awaited now, so the same message has no effect
  // this time.
  SendMessageW(context().own_window, kOriginalSaveReportMessage, 0, 0);
  EXPECT_EQ(context().original_settings_phase, kOriginalSaving);
  SendMessageW(context().own_window, kOriginalSaveReportMessage, 1, 0);
  EXPECT_EQ(context().original_settings_phase, kOriginalOpen);
}

TEST_F(GameDialogModeTest, NoticesFollowTheInterfaceLanguage) {
  const struct {
    const wchar_t* code;
    const wchar_t* discarded;
    const wchar_t* saving;
    const wchar_t* not_saved;
  } languages[] = {
      {L"en", L"Changes discarded.", L"Saving original settings...",
       L"Original settings could not be saved. Please retry."},
      {L"ru", L"Изменения отменены.", L"Сохранение исходных настроек...",
       L"Не удалось сохранить исходные настройки. Повторите попытку."},
  };
  for (const auto& language : languages) {
    SCOPED_TRACE(language.code);
    // Set before the actions, since the expected texts are those produced after the switch.
    use_interface_language(language.code);
    // The previous pass ends with a refused Save and its dialog still open. Without this reset the
    // Discard below would first try to cancel that dialog.
    context().original_settings_dialog = nullptr;
    context().original_settings_phase = kOriginalNone;
    EXPECT_EQ(act(of_kind(startup::kDiscard)), 0);
    EXPECT_EQ(current()->notice, language.discarded);

    open_original_dialog();
    ASSERT_TRUE(request_original_settings_save(context(), false));
    EXPECT_EQ(context().status_text, language.saving);
    // The number is read from the context because it goes on counting across passes; a fixed 0
    // would match only the first language.
    SendMessageW(context().own_window, kOriginalSaveReportMessage, static_cast<WPARAM>(context().original_save_sequence),
                 0);
    run_launcher_configuration_step();
    EXPECT_EQ(current()->notice, language.not_saved);
  }
}

}  // namespace
}  // namespace vorla::launcher::testing

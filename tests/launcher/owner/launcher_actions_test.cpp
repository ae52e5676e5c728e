// The host's actions as the owner applies them in backend mode, one at a
// time through the bridge, and the graphics requests they stage.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/owner/launcher_snapshot.h"
#include "tests/launcher/owner/owner_fixture.h"

namespace vorla::launcher::testing {
namespace {

// Drives the owner one action at a time and checks what is left behind: the answer code, the
// published snapshot, the graphics selection, the ini file and the log. SetUp creates an owner
// whose first graphics request still waits, so tests that need Play call apply with a result
// generation first. Backend edits are answered by script_, while display, GPU and renderer choices
// change the selection and raise its serial. A discovery result counts only for the current
// serial, so a newly staged request needs a newer result before Play is ready.
class ActionTest : public OwnerTest {
 protected:
  void SetUp() override { ASSERT_TRUE(create()); }
  startup::HostAction press(uint32_t id) {
    startup::HostAction action = action_on(0, id);
    action.kind = startup::kPress;
    return action;
  }
  startup::HostAction of_kind(uint8_t kind) {
    startup::HostAction action = action_on(0, 0);
    action.kind = kind;
    return action;
  }
  uint64_t serial() const { return configuration().selection.serial; }
};

// Backend edits are saved one by one as they arrive, so there is no batch to save or drop. The
// refusal goes by kind and comes before the backend is asked, hence zero applies.
TEST_F(ActionTest, SaveAndDiscardAreNotValidWithABackend) {
  EXPECT_EQ(act(of_kind(startup::kSave)), startup::kKindRefused);
  EXPECT_EQ(act(of_kind(startup::kDiscard)), startup::kKindRefused);
  EXPECT_EQ(script_.applies, 0u);
}

TEST_F(ActionTest, PlayWaitsForAMatchingResult) {
  // Before any result the host cannot even send Play; once a request is
  // staged again, the owner refuses it while discovery runs.
  EXPECT_EQ(act(of_kind(startup::kPlay)), startup::kNotReady);
  ASSERT_TRUE(apply(1));
  configuration().graphics_pending = 1;
  EXPECT_EQ(act(of_kind(startup::kPlay)), startup::kNotReady);
  EXPECT_EQ(script_.plays, 0u);
}

// Four edits of key 20 trace the save state: 30 is saved, 40 fails and withholds Play, 50 is
// refused as a value and leaves Play withheld, and 60 is saved and releases it.
TEST_F(ActionTest, BackendEditsSaveOrWithholdPlay) {
  ASSERT_TRUE(apply(1));
  startup::HostAction edit = action_on(0, 20);
  edit.value = 30;
  EXPECT_EQ(act(edit), 0);
  EXPECT_EQ(current()->notice, L"Settings saved.");

  script_.apply_result = startup::kNotReady;
  edit = action_on(0, 20);
  edit.value = 40;
  EXPECT_EQ(act(edit), startup::kNotReady);
  EXPECT_EQ(current()->notice, L"Could not save settings.");
  EXPECT_EQ(current()->play_ready, 0);
  EXPECT_EQ(current()->play_blocked_text, L"A setting could not be saved. Correct it before Play.");
  EXPECT_EQ(files_.count("Launcher game settings edit refused: owner=0 key=20 result=4"), 1u);
  EXPECT_EQ(files_.count("Launcher settings persistence refused; Play withheld"), 1u);

  script_.apply_result = startup::kValueRefused;
  // A message from the backend takes the place of the owner's notice; the failed save above set no
  // message and got the owner's own text.
  script_.apply_message = L"Out of range.";
  edit = action_on(0, 20);
  edit.value = 50;
  EXPECT_EQ(act(edit), startup::kValueRefused);
  EXPECT_EQ(current()->notice, L"Out of range.");
  EXPECT_EQ(current()->play_ready, 0);  // still the failed save

  script_.apply_result = 0;
  edit = action_on(0, 20);
  edit.value = 60;
  EXPECT_EQ(act(edit), 0);
  EXPECT_EQ(current()->play_ready, 1);
  EXPECT_EQ(script_.applies, 4u);
}

// If publishing blocked on the bridge's lock, this test would hang, since the test thread itself
// holds it. Instead the finished snapshot is kept with the action's serial and handed over by the
// next step.
TEST_F(ActionTest, ABusyBridgeGetsItsAnswerOnTheNextStep) {
  ASSERT_TRUE(apply(1));
  std::optional<std::unique_lock<std::mutex>> held;
  // The lock is taken from within the backend call, after the step has fetched the action from the
  // bridge and before it publishes the answer.
  script_.on_apply = [&](const startup::HostAction&) { held.emplace(configuration().bridge->hold_lock_for_testing()); };
  startup::HostAction edit = action_on(0, 20);
  edit.value = 30;
  edit.serial = next_serial_++;
  ASSERT_EQ(configuration().bridge->submit_action(edit), 0);
  run_launcher_configuration_step();
  ASSERT_TRUE(configuration().pending_snapshot);
  EXPECT_EQ(configuration().pending_serial, edit.serial);
  const std::shared_ptr<const startup::Snapshot> kept = configuration().pending_snapshot;
  EXPECT_NE(current()->answered_serial, edit.serial);

  held.reset();
  // The callback refers to the local `held`, which is destroyed before the fixture's script_, so
  // it must not stay installed.
  script_.on_apply = nullptr;
  run_launcher_configuration_step();
  EXPECT_FALSE(configuration().pending_snapshot);
  EXPECT_EQ(current(), kept);
  EXPECT_EQ(current()->answered_serial, edit.serial);
  EXPECT_EQ(configuration().answered_serial, edit.serial);
  std::shared_ptr<const startup::Snapshot> shown;
  ASSERT_EQ(configuration().bridge->current_snapshot(shown), 0);
  EXPECT_EQ(shown, kept);
}

// Every notice of the owner is in the interface language of the moment.
TEST_F(ActionTest, NoticesFollowTheInterfaceLanguage) {
  const struct {
    const wchar_t* code;
    const wchar_t* saved;
    const wchar_t* not_saved;
    const wchar_t* blocked;
    const wchar_t* graphics_not_saved;
  } languages[] = {
      {L"en", L"Settings saved.", L"Could not save settings.", L"A setting could not be saved. Correct it before Play.",
       L"Could not save the selected graphics configuration."},
      {L"ru", L"Настройки сохранены.", L"Не удалось сохранить настройки.",
       L"Не удалось сохранить настройку. Исправьте её перед запуском.",
       L"Не удалось сохранить выбранную конфигурацию графики."},
  };
  for (const auto& language : languages) {
    SCOPED_TRACE(language.code);
    // SetUp or the previous pass left an owner alive, and a second creation would be refused.
    retire_all();
    LauncherConfigurationRequest r = request();
    r.display_choices[1].device_name = L"\\\\.\\DISPLAY2\nInjected=1";  // a name that cannot be saved
    ASSERT_TRUE(create(std::move(r)));
    use_interface_language(language.code);
    ASSERT_TRUE(apply(1));
    // The previous pass ended with the script answering kNotReady, which would fail this pass's
    // first edit.
    script_.apply_result = 0;
    startup::HostAction edit = action_on(0, 20);
    edit.value = 30;
    EXPECT_EQ(act(edit), 0);
    EXPECT_EQ(current()->notice, language.saved);

    script_.apply_result = startup::kNotReady;
    edit = action_on(0, 20);
    edit.value = 40;
    EXPECT_EQ(act(edit), startup::kNotReady);
    EXPECT_EQ(current()->notice, language.not_saved);
    EXPECT_EQ(current()->play_blocked_text, language.blocked);

    EXPECT_EQ(act(action_on(0, kDisplayRow, 2)), startup::kNotReady);
    EXPECT_EQ(current()->notice, language.graphics_not_saved);
  }
}

TEST_F(ActionTest, TheLanguageRowRefreshesTheHostTexts) {
  // The language state reads and writes the scratch configuration file.
  read_interface_language(files_.ini().c_str(), nullptr, GameLanguageDetection{});
  // Plays a backend that stores the language while it applies the edit. Override 2 is Russian, as
  // the tab and Play labels below show.
  script_.on_apply = [](const startup::HostAction&) { ASSERT_TRUE(save_language_override(2)); };
  script_.rows[1].id = kLanguageRow;  // the backend's language row in place of the number row
  ASSERT_TRUE(apply(1));
  startup::HostAction language = action_on(0, kLanguageRow);
  language.value = 2;
  EXPECT_EQ(act(language), 0);
  EXPECT_EQ(configuration().presentation_refresh_pending, 1);
  EXPECT_EQ(build_host_presentation().tab_labels[0], L"Запуск игры");
  EXPECT_EQ(build_host_presentation().play_label, L"Играть");
  run_launcher_configuration_step();
  EXPECT_EQ(configuration().presentation_refresh_pending, 0);  // the host took the new texts
  reset_language_state_for_testing();
}

// Row keys count from 1, so key 1 is display_choices[0], the display already selected. The choice
// is answered with 0, yet it writes nothing to the ini and keeps serial 1, so discovery is not
// repeated.
TEST_F(ActionTest, ChoosingTheSelectedDisplayChangesNothing) {
  const std::string ini = files_.read_ini();
  EXPECT_EQ(act(action_on(0, kDisplayRow, 1)), 0);
  EXPECT_EQ(serial(), 1u);
  EXPECT_EQ(files_.read_ini(), ini);
  EXPECT_EQ(files_.count("Launcher graphics request saved"), 0u);
}

TEST_F(ActionTest, AnotherDisplayIsSavedAndStagesDiscovery) {
  ASSERT_TRUE(apply(1));
  EXPECT_EQ(act(action_on(0, kDisplayRow, 2)), 0);
  EXPECT_EQ(serial(), 2u);
  EXPECT_EQ(configuration().selection.display_device_name, kDisplay2);
  EXPECT_NE(files_.read_ini().find("DisplaySource=\\\\.\\DISPLAY2"), std::string::npos);
  EXPECT_EQ(files_.count("Launcher graphics request saved: serial=2 backend=1"), 1u);
  EXPECT_EQ(current()->renderer_status[1].text, L"Checking the selected configuration...");
  GraphicsStatusRecord old = ready_result(3);
  // Generation 3 is newer than the applied 1, but serial 1 belongs to the earlier selection, so
  // the result is refused. The refusal does not use up the generation: the same 3 is accepted
  // below with serial 2.
  old.serial = 1;
  EXPECT_FALSE(apply_launcher_graphics_result(std::move(old)));
  GraphicsSelection selection;
  ASSERT_TRUE(read_launcher_graphics_selection(selection));
  EXPECT_EQ(selection.serial, 2u);
  EXPECT_TRUE(apply(3));
}

// Key 2 of the renderer row turns api from 1 to 0. Without a save_backend callback the ini stays
// as it is, but the selection, vulkan_selected and the serial still change.
TEST_F(ActionTest, ARendererChoiceWithoutASaverOnlyStagesDiscovery) {
  host_.save_backend = nullptr;
  const std::string ini = files_.read_ini();
  EXPECT_EQ(act(action_on(0, kApiRow, 2)), 0);
  EXPECT_EQ(serial(), 2u);
  EXPECT_EQ(configuration().selection.api, 0);
  EXPECT_EQ(context().vulkan_selected, 0);
  EXPECT_EQ(files_.read_ini(), ini);
  EXPECT_EQ(files_.count("Launcher graphics request saved: serial=2 backend=0"), 1u);
}

TEST_F(ActionTest, ADisplayNameThatCannotBeSavedIsRefused) {
  retire_all();
  LauncherConfigurationRequest r = request();
  // Written as it stands, the line break would start a second ini line, Injected=1. The name is
  // refused before the write, and the serial stays 1 so that no discovery starts for a choice that
  // was not saved.
  r.display_choices[1].device_name = L"\\\\.\\DISPLAY2\nInjected=1";
  ASSERT_TRUE(create(std::move(r)));
  EXPECT_EQ(act(action_on(0, kDisplayRow, 2)), startup::kNotReady);
  EXPECT_EQ(files_.count("Launcher choice save refused: key=DisplaySource reason=invalid"), 1u);
  EXPECT_EQ(files_.read_ini().find("Injected"), std::string::npos);
  EXPECT_EQ(serial(), 1u);
  EXPECT_EQ(current()->notice, L"Could not save the selected graphics configuration.");
}

TEST_F(ActionTest, RetryStagesDiscoveryWithoutWriting) {
  GraphicsStatusRecord g = ready_result(1);
  g.renderer_status[1] = {4, L"Timed out."};
  ASSERT_TRUE(apply_launcher_graphics_result(std::move(g)));
  const std::string ini = files_.read_ini();
  // The selection is unchanged; only the higher serial marks the new request, so a late answer to
  // the timed-out one no longer fits.
  EXPECT_EQ(act(press(kRetryGraphicsAction)), 0);
  EXPECT_EQ(serial(), 2u);
  EXPECT_EQ(configuration().graphics_pending, 1);
  EXPECT_EQ(files_.read_ini(), ini);
  EXPECT_EQ(files_.count("Launcher graphics retry staged: serial=2 backend=1"), 1u);
}

TEST_F(ActionTest, AFailedGraphicsActionIsClearedByItsRetry) {
  retire_all();
  LauncherConfigurationRequest r = request();
  r.selection.gpu_preference = L"0000";  // a GPU discovery does not list
  ASSERT_TRUE(create(std::move(r)));
  ASSERT_TRUE(apply(1));
  ASSERT_NE(startup::find_row(*current(), 0, kAutomaticGpuAction), nullptr);

  // A folder where the configuration file should be makes every write fail.
  std::filesystem::remove(files_.ini());
  std::filesystem::create_directory(files_.ini());
  EXPECT_EQ(act(press(kAutomaticGpuAction)), startup::kNotReady);
  EXPECT_EQ(serial(), 1u);  // nothing staged for a selection that was not saved
  EXPECT_EQ(configuration().selection.gpu_preference, L"0000");
  EXPECT_EQ(current()->notice, L"Could not save automatic GPU selection.");
  EXPECT_EQ(current()->play_blocked_text, L"A setting could not be saved. Correct it before Play.");

  std::filesystem::remove(files_.ini());
  EXPECT_EQ(act(press(kAutomaticGpuAction)), 0);
  EXPECT_EQ(serial(), 2u);
  EXPECT_EQ(configuration().selection.gpu_preference, L"auto");
  EXPECT_NE(files_.read_ini().find("GPU=auto"), std::string::npos);
  // The successful save lifts the block, but the new serial 2 still waits for discovery; Play is
  // ready only after this result.
  ASSERT_TRUE(apply(2));
  EXPECT_EQ(current()->play_ready, 1);
  EXPECT_TRUE(startup::play_allowed(*current()));
}

}  // namespace
}  // namespace vorla::launcher::testing

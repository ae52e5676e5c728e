/*
 * Sets up launcher configurations around a game dialog, with host callbacks that record what they
 * are asked, a scratch settings key and ini file, and two adapters on the primary monitor. SetUp
 * runs prepare() and then creates the configuration; tests open dialogs on top of it, act on them
 * and look up rows in the current snapshot. Every dialog opened is kept in dialogs_, which
 * close_all() empties before TearDown withdraws the host description. The answer to a backend
 * selection and the list of accepted ones are globals, because the host calls plain functions.
 */
#include "tests/launcher/owner/game_dialog_fixture.h"

#include <new>

#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_mirror.h"
#include "tests/launcher/dialogs/modal_watch.h"
#include "tests/support/fixtures/game_dialogs.h"

namespace vorla::launcher::testing {

SelectionAnswer g_selection_answer = SelectionAnswer::kAccept;
std::vector<std::pair<uint8_t, uint32_t>> g_backend_selections;

namespace {

// Only an accepted selection is recorded; a refusal or the thrown bad_alloc leaves the list as it
// was.
bool record_backend_selection(uint8_t vulkan, uint32_t adapter) {
  switch (g_selection_answer) {
    case SelectionAnswer::kRunOutOfMemory:
      throw std::bad_alloc();
    case SelectionAnswer::kRefuse:
      return false;
    case SelectionAnswer::kAccept:
      break;
  }
  g_backend_selections.emplace_back(vulkan, adapter);
  return true;
}

bool vulkan_active() { return true; }

}  // namespace

std::wstring GameDialogFixture::primary_device_name() {
  MONITORINFOEXW info{};
  // The size tells Windows that this is the extended structure; with the size of the basic one,
  // the device name would not be filled in.
  info.cbSize = sizeof(info);
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.szDevice;
}

void GameDialogFixture::SetUp() {
  prepare();
  create_game_dialog_mode();
}

void GameDialogFixture::TearDown() {
  close_all();
  set_launcher_host_description_for_testing(nullptr);
  reset_display_choices_for_testing();
  reset_language_state_for_testing();
  g_selection_answer = SelectionAnswer::kAccept;
}

void GameDialogFixture::prepare() {
  host_.select_graphics_backend = &record_backend_selection;
  host_.vulkan_backend_selected = &vulkan_active;
  host_.save_backend = nullptr;
  host_.launcher_ready = nullptr;
  host_.video_settings_key = registry_.path().c_str();
  set_launcher_host_description_for_testing(&host_);
  g_backend_selections.clear();
  g_selection_answer = SelectionAnswer::kAccept;
  files_.write_ini("");
  // The embedded settings save the interface language where it was read.
  read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
  reset_display_choices_for_testing();
  const HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  factory_.adapter_count = 2;
  factory_.monitors = {primary, primary};
  build_display_choices(&factory_);
}

void GameDialogFixture::create_game_dialog_mode() {
  LauncherConfigurationRequest r = request();
  r.settings_backend_factory = nullptr;
  // The selection and the first display choice get the same real device name, so that they agree
  // with each other and with the monitor of this machine.
  r.selection.display_device_name = primary_device_name();
  r.display_choices[0].device_name = primary_device_name();
  ASSERT_TRUE(create(std::move(r)));
}

void GameDialogFixture::close_all() {
  retire_all();
  for (HWND dialog : dialogs_)
    if (IsWindow(dialog)) DestroyWindow(dialog);
  dialogs_.clear();
  pump_messages();
  // Destroying the windows and pumping their messages may leave more to retire, hence the second
  // pass.
  retire_all();
}

HWND GameDialogFixture::show_game_dialog() {
  HWND dialog = vorla::testing::create_game_launcher_dialog();
  // Remembered before the launcher is created on it, so close_all() destroys it even if that
  // fails.
  dialogs_.push_back(dialog);
  EXPECT_TRUE(create_modern_launcher(dialog));
  return dialog;
}

HWND GameDialogFixture::bound_game_dialog() {
  HWND dialog = show_game_dialog();
  EXPECT_TRUE(apply(1));
  pump_messages();
  run_launcher_configuration_step();
  return dialog;
}

// The request is only noted at first; the modal dialog opens while messages are pumped, so the
// watch must exist before the loop. The loop gives up after 50 rounds of 10 ms. The result is
// false if the dialog never came or could not be attached.
bool GameDialogFixture::visit_original_settings(const std::function<void(HWND)>& look, int command,
                                                void (*prepare)(HWND)) {
  startup::HostAction open = action_on(2, kOpenOriginalSettingsRow + 1);
  open.kind = startup::kOpenOriginalSettings;
  EXPECT_EQ(act(open), 0) << "answered at once";
  EXPECT_EQ(context().original_settings_phase, kOriginalRequested);
  bool attached = false;
  vorla::testing::ModalWatch watch(
      [&](HWND settings) {
        if (prepare) prepare(settings);
        attached = attach_original_settings_page(settings);
        if (attached) look(settings);
      },
      command);
  for (int i = 0; i < 50 && watch.seen() == 0; ++i) {
    pump_messages();
    Sleep(10);
  }
  pump_messages();
  return attached;
}

const startup::SnapshotRow* GameDialogFixture::row(uint8_t group, uint32_t id) const {
  return startup::find_row(*current(), group, id);
}

const startup::SnapshotRow* GameDialogFixture::row_labelled(const std::wstring& label, uint32_t page) const {
  // The page is compared too, since a label may occur on several pages; the first match wins.
  for (const startup::SnapshotRow& r : current()->rows)
    if (r.label == label && r.page == page) return &r;
  return nullptr;
}

startup::HostAction GameDialogFixture::of_kind(uint8_t kind) const {
  startup::HostAction action = action_on(0, 0);
  action.kind = kind;
  return action;
}

}  // namespace vorla::launcher::testing

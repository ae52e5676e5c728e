/*
 * Gives the owner tests a launcher configuration whose settings backend answers from a script the
 * test holds. The constructor publishes the script and the host record through pointers before an
 * owner is created; the factory builds a backend that refers to that script, so a change to it
 * shows in the next call. Actions enter through the bridge, one step handles them, and the answer
 * is read from the snapshot. Teardown retires the owner before the pointers are cleared.
 */
#include "tests/launcher/owner/owner_fixture.h"

#include <windows.h>

#include <stdexcept>

#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/startup/cpu_host_testing.h"

namespace vorla::launcher::testing {
namespace {

// The factory takes no arguments, so the script reaches it through this pointer. It is set only
// while an OwnerTest exists, and the factory dereferences it without a check.
BackendScript* g_running_script = nullptr;

}  // namespace

std::unique_ptr<startup::SettingsBackend> scripted_backend_factory() {
  return std::make_unique<ScriptedBackend>(*g_running_script);
}

startup::SettingsDescription ScriptedBackend::describe_settings(const startup::SettingsDescribeRequest& request) {
  ++script_.describes;
  script_.last_request = request;
  startup::SettingsDescription description;
  description.rows = script_.rows;
  description.play_ready = script_.play_ready;
  description.play_blocked_text = script_.play_blocked_text;
  return description;
}

// The call is counted before it can throw, so a failing change still shows in applies. The hook
// runs before the message and result are read, so it can set both for the call it sees.
uint8_t ScriptedBackend::apply_change(const startup::SettingsDescribeRequest&, const startup::HostAction& action,
                                      std::wstring& message) {
  ++script_.applies;
  if (script_.apply_throws) throw std::runtime_error("the backend failed");
  if (script_.on_apply) script_.on_apply(action);
  message = script_.apply_message;
  return script_.apply_result;
}

uint8_t ScriptedBackend::play(const startup::SettingsDescribeRequest&, std::wstring& message) {
  ++script_.plays;
  if (script_.play_result == 0) message = script_.play_message;
  return script_.play_result;
}

startup::SnapshotRow resolution_row() {
  startup::SnapshotRow row;
  row.group = 0;
  row.id = 4;
  row.control = startup::kDropDown;
  row.label = L"Resolution";
  row.value_kind = 1;
  row.choices.push_back({1, L"1024 x 768", L"1024x768", 1});
  row.choices.push_back({2, L"1920 x 1080", L"1920x1080", 1});
  row.selected_key = 2;
  row.enabled = 1;
  return row;
}

startup::SnapshotRow number_row(uint32_t id, int64_t value) {
  startup::SnapshotRow row;
  row.group = 0;
  row.id = id;
  row.page = 3;
  row.control = startup::kNumber;
  row.label = L"Frame limit";
  row.value = value;
  row.minimum = 0;
  row.maximum = 1000;
  row.step = 1;
  row.enabled = 1;
  return row;
}

OwnerTest::OwnerTest() : host_(launcher_host_description()) {
  g_running_script = &script_;
  script_.rows.push_back(resolution_row());
  script_.rows.push_back(number_row(20, 60));
  set_owner_host_description_for_testing(&host_);
}

// The backend holds a reference to script_, so the owner has to go first, while the script and
// host_ still exist.
OwnerTest::~OwnerTest() {
  retire_all();
  if (language_set_) reset_language_state_for_testing();
  set_owner_host_description_for_testing(nullptr);
  g_running_script = nullptr;
}

// A failed ASSERT returns from this helper alone: language_set_ stays false and the destructor
// skips the reset.
void OwnerTest::use_interface_language(const wchar_t* code) {
  ASSERT_TRUE(WritePrivateProfileStringW(L"Interface", L"Language", code, files_.ini().wstring().c_str()));
  read_interface_language(files_.ini().wstring().c_str(), nullptr, GameLanguageDetection{});
  language_set_ = true;
}

LauncherConfigurationRequest OwnerTest::request() const {
  LauncherConfigurationRequest r;
  r.epoch = 7;
  r.selection.api = 1;
  r.selection.display_device_name = kDisplay1;
  r.display_choices.push_back(
      {kDisplay1, L"Display 1 (Left)", {1920, 1080, 32, 60}, {{1920, 1080, 32, 60}}, 1, DisplayPosition::kLeft});
  r.display_choices.push_back({kDisplay2, L"Display 2 (Right)", {1280, 1024, 32, 60}, {}, 2, DisplayPosition::kRight});
  r.visible = 0;
  r.settings_backend_factory = &scripted_backend_factory;
  return r;
}

bool OwnerTest::create(LauncherConfigurationRequest r) {
  next_serial_ = 1;  // a new bridge numbers its actions afresh
  return create_launcher_configuration_owner(std::move(r));
}

LauncherContext& OwnerTest::context() const {
  LauncherContext* live = current_launcher_context();
  // A fatal assertion needs a void function, so a missing context is reported by an exception.
  if (live == nullptr) throw std::logic_error("no launcher context");
  return *live;
}

GraphicsStatusRecord OwnerTest::ready_result(uint64_t generation) const {
  GraphicsStatusRecord g;
  g.serial = configuration().selection.serial;
  g.generation = generation;
  g.renderer_status[0] = {1, L""};
  g.renderer_status[1] = {1, L""};
  g.effective_renderer_known = 1;
  g.effective_renderer = configuration().selection.api;
  g.gpus = {{L"0123456789abcdef0123456789abcdef", L"Test GPU A"}, {L"fedcba9876543210fedcba9876543210", L"Test GPU B"}};
  g.catalog_display_name = configuration().selection.display_device_name;
  g.native_index = 0;
  g.desktop_mode = {1920, 1080, 32, 60};
  g.modes = {{1920, 1080, 32, 60}, {1024, 768, 32, 60}};
  g.has_catalog = 1;
  return g;
}

std::shared_ptr<const startup::Snapshot> OwnerTest::current() const { return configuration().current_snapshot; }

// The epoch, revision and generation come from the snapshot of this moment, so build the action
// after the last step that changes it. A zero choice key gives value_kind 0, for an action without
// a choice.
startup::HostAction OwnerTest::action_on(uint8_t group, uint32_t id, uint64_t choice_key) const {
  const startup::Snapshot& s = *current();
  startup::HostAction action;
  action.epoch = s.epoch;
  action.revision = s.revision;
  action.graphics_generation = s.graphics_generation;
  action.kind = startup::kSetValue;
  action.row_group = group;
  action.row_id = id;
  action.value_kind = choice_key != 0 ? 1 : 0;
  action.choice_key = choice_key;
  return action;
}

// Returns the bridge's own code when it refuses the action, 0xFF when the step leaves no context
// or snapshot, and 0xFE when the snapshot answers another serial. A quit that retires the owner
// therefore gives 0xFF.
uint8_t OwnerTest::act(startup::HostAction action) {
  action.serial = next_serial_;
  const uint8_t submitted = configuration().bridge->submit_action(action);
  if (submitted != startup::kAccepted) return submitted;
  // A refused action does not use up its serial; the next one takes the same number.
  ++next_serial_;
  run_launcher_configuration_step();
  LauncherContext* live = current_launcher_context();
  if (live == nullptr || !live->configuration->current_snapshot) return 0xFF;
  const startup::Snapshot& answer = *live->configuration->current_snapshot;
  return answer.answered_serial == action.serial ? answer.last_result : 0xFE;
}

HWND OwnerTest::wait_for_host_window() const {
  for (int i = 0; i < 500; ++i) {
    if (HWND window = startup::host::host_window_for_testing(configuration().host_window)) return window;
    Sleep(10);
  }
  return nullptr;
}

void OwnerTest::pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Ten rounds at most, so an owner that will not retire cannot hang the run. Without a context it
// does nothing, so TearDown and the destructor can both call it.
void OwnerTest::retire_all() {
  for (int i = 0; i < 10 && current_launcher_context() != nullptr; ++i) {
    retire_modern_launcher();
    pump_messages();
  }
}

}  // namespace vorla::launcher::testing

#pragma once
// What the configuration owner's tests share: a settings backend whose
// answers a test sets and which counts what it was asked, a host record the
// test may change, a scratch configuration file and log, and the request a
// startup session would make.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/launcher/host_description.h"
#include "runtime/launcher/launcher_configuration.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/startup/settings_backend.h"
#include "tests/launcher/settings/settings_files.h"

namespace vorla::launcher::testing {

struct BackendScript {
  std::vector<startup::SnapshotRow> rows;
  uint8_t play_ready = 1;
  std::wstring play_blocked_text;
  uint8_t apply_result = 0;
  std::wstring apply_message;
  bool apply_throws = false;
  uint8_t play_result = 1;
  std::wstring play_message = L"the game refused";  // with a play result of 0
  std::function<void(const startup::HostAction&)> on_apply;

  uint32_t describes = 0;
  uint32_t applies = 0;
  uint32_t plays = 0;
  uint32_t cancels = 0;
  startup::SettingsDescribeRequest last_request;
};

class ScriptedBackend : public startup::SettingsBackend {
 public:
  explicit ScriptedBackend(BackendScript& script) : script_(script) {}
  startup::SettingsDescription describe_settings(const startup::SettingsDescribeRequest& request) override;
  uint8_t apply_change(const startup::SettingsDescribeRequest& request, const startup::HostAction& action,
                       std::wstring& message) override;
  uint8_t play(const startup::SettingsDescribeRequest& request, std::wstring& message) override;
  void cancel() override { ++script_.cancels; }

 private:
  BackendScript& script_;
};

// The owner's factory for the scripted backend of the running test.
std::unique_ptr<startup::SettingsBackend> scripted_backend_factory();

// A resolution row with one selected choice, as a backend would give it.
startup::SnapshotRow resolution_row();
startup::SnapshotRow number_row(uint32_t id, int64_t value);

inline constexpr wchar_t kDisplay1[] = L"\\\\.\\DISPLAY1";
inline constexpr wchar_t kDisplay2[] = L"\\\\.\\DISPLAY2";

class OwnerTest : public ::testing::Test {
 protected:
  OwnerTest();
  ~OwnerTest() override;

  // Two displays, Vulkan, serial 0, automatic GPU, the scripted backend.
  LauncherConfigurationRequest request() const;
  bool create(LauncherConfigurationRequest r);
  bool create() { return create(request()); }

  LauncherContext& context() const;
  LauncherConfiguration& configuration() const { return *context().configuration; }

  // A discovery result for the current selection with both renderers ready,
  // a catalog of the selected display and two GPUs.
  GraphicsStatusRecord ready_result(uint64_t generation) const;
  bool apply(uint64_t generation) { return apply_launcher_graphics_result(ready_result(generation)); }

  // Submits an action as the host would and runs one step; the answer.
  uint8_t act(startup::HostAction action);
  startup::HostAction action_on(uint8_t group, uint32_t id, uint64_t choice_key = 0) const;
  std::shared_ptr<const startup::Snapshot> current() const;

  // The running configuration's settings window once it exists; null when
  // it did not come within a few seconds.
  HWND wait_for_host_window() const;

  // Retires what is left, pumping the owner window's messages.
  void retire_all();

  // The interface language from now on, as [Interface] Language sets it
  // ("en" or "ru"); the language state goes back at the test's end.
  void use_interface_language(const wchar_t* code);

 public:
  static void pump_messages();

 protected:

  vorla::testing::SettingsFiles files_{3};
  BackendScript script_;
  LauncherHostDescription host_;
  uint64_t next_serial_ = 1;
  bool language_set_ = false;
};

}  // namespace vorla::launcher::testing

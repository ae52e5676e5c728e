/*
 * Feeds the diagnostics a settings file written by the test, reads back what they logged, and
 * reruns scenarios whose foreground window was taken away. Settings go to disk before logging is
 * configured from them, and the log file is read afresh for each query. A scenario runs with its
 * failures intercepted; bring_to_front() and check() mark the run as disturbed through shared
 * members, and run() then either discards the failures or reports them.
 */
#include "tests/diagnostics/diagnostics_test_support.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "runtime/core/log_setup.h"
#include "runtime/diagnostics/diagnostics_testing.h"

namespace vorla::testing {

DiagnosticsSettings::DiagnosticsSettings() = default;

DiagnosticsSettings::~DiagnosticsSettings() {
  // The body runs before folder_ is destroyed, so logging is unconfigured while the folder object
  // still exists.
  configure_logging(nullptr, nullptr, nullptr);
  forget_diagnostics_gate_for_testing();
}

bool DiagnosticsSettings::apply(const std::string& ini_text) {
  write_file(folder_ / "VORLA.ini", ini_text);
  const std::wstring diagnostics = folder_.path().wstring() + L"\\";
  forget_diagnostics_gate_for_testing();
  return configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                           (folder_ / "VORLA.log").wstring().c_str(), diagnostics.c_str());
}

std::string DiagnosticsSettings::log() const {
  return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log")
                                                        : std::string();
}

size_t DiagnosticsSettings::count(const std::string& text) const {
  const std::string all = log();
  size_t found = 0;
  size_t line_start = 0;
  // A last line without a newline counts too, and a line holding the text twice counts once.
  while (line_start < all.size()) {
    size_t line_end = all.find('\n', line_start);
    if (line_end == std::string::npos) line_end = all.size();
    if (all.substr(line_start, line_end - line_start).find(text) != std::string::npos) ++found;
    line_start = line_end + 1;
  }
  return found;
}

void DiagnosticsSettings::clear_log() const { std::filesystem::remove(folder_ / "VORLA.log"); }

bool SharedDesktop::bring_to_front(HWND window) {
  expected_ = window;
  if (testing::bring_to_front(window)) return true;
  note_disturbance();
  return false;
}

void SharedDesktop::check() {
  // run() clears the expected window, so a scenario must call bring_to_front() before its first
  // check(); otherwise whatever is in front counts as a disturbance.
  if (GetForegroundWindow() != expected_) note_disturbance();
}

void SharedDesktop::note_disturbance() {
  disturbed_ = true;
  const HWND front = GetForegroundWindow();
  wchar_t class_name[64] = L"";
  wchar_t title[64] = L"";
  DWORD process = 0;
  if (front != nullptr) {
    GetClassNameW(front, class_name, 64);
    GetWindowTextW(front, title, 64);
    GetWindowThreadProcessId(front, &process);
  }
  char text[256];
  std::snprintf(text, sizeof text, "%ls \"%ls\" of %s process %lu", class_name, title,
                process == GetCurrentProcessId() ? "this" : "another",
                static_cast<unsigned long>(process));
  disturbance_ = front != nullptr ? text : "no window";
}

void SharedDesktop::run(const std::function<void()>& scenario, int attempts) {
  for (int attempt = 1;; ++attempt) {
    disturbed_ = false;
    disturbance_.clear();
    expected_ = nullptr;
    ::testing::TestPartResultArray failures;
    {
      // The interception ends with this block, so the failures added below reach the real
      // reporter. It covers this thread only.
      const ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      scenario();
    }
    // With 5 attempts, disturbed runs 1 to 4 are dropped with their failures; the fifth is judged
    // and also reports the disturbance.
    if (disturbed_ && attempt < attempts) continue;
    if (disturbed_)
      ADD_FAILURE() << "the desktop's foreground moved in every attempt; last in front: "
                    << disturbance_;
    for (int i = 0; i < failures.size(); ++i) {
      const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
      if (!failure.failed()) continue;
      ADD_FAILURE_AT(failure.file_name() != nullptr ? failure.file_name() : "?",
                     failure.line_number())
          << failure.message();
    }
    return;
  }
}

}  // namespace vorla::testing

#pragma once
// What the hotkey and input probe tests share: a settings file with the log
// beside it, and real windows kept in front on a desktop other programs share.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/desktop.h"
#include "tests/support/scratch.h"
#include "tests/support/test_window.h"

namespace vorla::testing {

// Writes VORLA.ini, points the log at VORLA.log beside it and makes the
// diagnostics decide again; the log goes back to unconfigured with the object.
class DiagnosticsSettings {
 public:
  DiagnosticsSettings();
  ~DiagnosticsSettings();
  DiagnosticsSettings(const DiagnosticsSettings&) = delete;
  DiagnosticsSettings& operator=(const DiagnosticsSettings&) = delete;

  bool apply(const std::string& ini_text);
  std::filesystem::path ini_path() const { return folder_ / "VORLA.ini"; }
  std::string log() const;
  // How many lines of the log contain `text`.
  size_t count(const std::string& text) const;
  void clear_log() const;

 private:
  ScratchFolder folder_;
};

// The foreground window belongs to the whole desktop, which other test
// programs share and may take for a moment. A case that saw the foreground
// leave the window it expected in front is run again instead of judged;
// only the failures of an undisturbed run (or of the last run) count.
class SharedDesktop {
 public:
  // Brings the window to the front and expects it there from now on; a
  // desktop that does not follow counts as disturbed.
  bool bring_to_front(HWND window);
  // Notes a disturbance when the expected window is not in front.
  void check();
  void run(const std::function<void()>& scenario, int attempts = 5);

 private:
  void note_disturbance();

  HWND expected_ = nullptr;
  bool disturbed_ = false;
  std::string disturbance_;  // what was in front instead, for the failure message
};

}  // namespace vorla::testing

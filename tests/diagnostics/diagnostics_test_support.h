#pragma once
// What the hotkey and input probe tests share: a settings file with the log
// beside it, real windows brought to the front, and keys sent through the
// desktop's input queue.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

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

class TestWindow {
 public:
  explicit TestWindow(const wchar_t* title);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  HWND get() const { return handle_; }
  // Shows the window and makes it the foreground window; false when the
  // desktop did not follow.
  bool bring_to_front() const;

 private:
  HWND handle_ = nullptr;
};

void pump_messages();

// One key, down or up, as the desktop delivers it (GetAsyncKeyState sees it).
void send_key(WORD virtual_key, bool down);

// Releases every key sent while alive, so a failing test leaves none held.
class HeldKeys {
 public:
  ~HeldKeys();
  void press(WORD virtual_key);
  void release(WORD virtual_key);

 private:
  std::vector<WORD> held_;
};

}  // namespace vorla::testing

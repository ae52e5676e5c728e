#pragma once
// Plays the user of a modal window the code under test opens on this
// thread (a dialog or a message box): a timer, dispatched by the modal loop
// itself, finds the first new dialog-class window of the thread, lets the
// test look at it and then presses one of its buttons.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace vorla::testing {

class ModalWatch {
 public:
  // `look` runs on the window while it is shown; then `command` is sent to it.
  ModalWatch(std::function<void(HWND)> look, int command);
  ~ModalWatch();
  ModalWatch(const ModalWatch&) = delete;
  ModalWatch& operator=(const ModalWatch&) = delete;

  // How many windows were handled.
  int seen() const { return seen_; }

 private:
  static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD);
  static ModalWatch* current_;

  std::function<void(HWND)> look_;
  int command_;
  std::vector<HWND> before_;
  UINT_PTR timer_ = 0;
  int seen_ = 0;
};

// The window's title.
std::wstring window_text(HWND window);

// The texts of the window's static controls, one per line: what a message
// box says.
std::wstring static_texts(HWND window);

}  // namespace vorla::testing

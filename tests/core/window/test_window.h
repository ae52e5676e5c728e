#pragma once
// A real top-level window on the calling thread, destroyed with the object.

#include <windows.h>

#include "tests/support/desktop.h"

namespace vorla::testing {

class TestWindow {
 public:
  explicit TestWindow(DWORD style = WS_OVERLAPPEDWINDOW, RECT rect = {40, 30, 680, 510});
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND get() const { return window_; }
  // Destroys the window now (the destructor then does nothing).
  void destroy();

 private:
  HWND window_ = nullptr;
};

}  // namespace vorla::testing

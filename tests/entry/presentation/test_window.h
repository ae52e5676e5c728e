#pragma once
// A real top-level window on the calling thread, destroyed with the object.

#include <windows.h>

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

// Dispatches what is queued for the calling thread.
void pump_messages();

}  // namespace vorla::testing

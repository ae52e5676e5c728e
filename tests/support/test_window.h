#pragma once
// A top-level window of the system's "STATIC" class whose client area has the
// asked size, destroyed with the object; hidden until a test shows it.

#include <windows.h>

namespace vorla::testing {

class TestWindow {
 public:
  TestWindow(const wchar_t* title, int client_width, int client_height);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Null when the window could not be created.
  HWND get() const { return handle_; }

 private:
  HWND handle_ = nullptr;
};

}  // namespace vorla::testing

#pragma once
// The demo's top-level window: a fixed client area for the device to
// present into, destroyed with the object.

#include <windows.h>

namespace vorla::demo {

class DemoWindow {
 public:
  DemoWindow(int client_width, int client_height);
  ~DemoWindow();
  DemoWindow(const DemoWindow&) = delete;
  DemoWindow& operator=(const DemoWindow&) = delete;

  HWND handle() const { return window_; }

  // Handles queued messages; false once the user has closed the window.
  bool pump_messages();

 private:
  HINSTANCE instance_;
  HWND window_ = nullptr;
};

}  // namespace vorla::demo

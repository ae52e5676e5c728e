#pragma once
// The desktop window belongs to no program and cannot carry a Vulkan surface
// of ours: a device made on it shows its frames in a window of its own that
// lies over the desktop, below every other window, and takes neither input
// nor activation. The desktop window itself is never changed.

#include <windows.h>

namespace vorla::vk {

bool is_desktop_window(HWND window);

class DesktopPresentationWindow {
 public:
  DesktopPresentationWindow() = default;
  ~DesktopPresentationWindow() { destroy(); }
  DesktopPresentationWindow(const DesktopPresentationWindow&) = delete;
  DesktopPresentationWindow& operator=(const DesktopPresentationWindow&) = delete;

  // The window over the desktop, made on the calling thread at the first
  // call; null when it cannot be made.
  HWND get_or_create();
  // Lets the window go: destroyed here on its own thread, else closed by a
  // message to it.
  void destroy();

 private:
  HWND window_ = nullptr;
};

}  // namespace vorla::vk

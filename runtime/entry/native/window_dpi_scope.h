#pragma once
// Runs a stretch of the calling thread inside a window's DPI awareness
// context, so that the system runtime measures the window the way the
// window itself was created.

#include <windows.h>

namespace vorla::native {

class WindowDpiScope {
 public:
  // A null window, or a window whose context cannot be taken on, leaves the
  // thread's context as it was (the first such failure is logged once per
  // process).
  explicit WindowDpiScope(HWND window);
  ~WindowDpiScope();
  WindowDpiScope(const WindowDpiScope&) = delete;
  WindowDpiScope& operator=(const WindowDpiScope&) = delete;

  bool entered() const { return previous_ != nullptr; }

 private:
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

}  // namespace vorla::native

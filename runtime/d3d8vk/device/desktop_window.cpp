/*
 * Keeps one popup window that covers the desktop's rectangle, for presenting there without
 * disturbing other windows. get_or_create returns the stored window while it still exists, and
 * otherwise registers the class and creates a new one. The window is disabled, never activated and
 * placed at the bottom of the z-order. destroy takes it down from whichever thread calls it.
 */
#include "runtime/d3d8vk/device/desktop_window.h"

#include "runtime/core/log.h"
#include "runtime/core/window/window_state_manager.h"

namespace vorla::vk {
namespace {

constexpr wchar_t kClassName[] = L"VorlaDesktopPresentation";

// Finds the module from an address inside it, which also works in a DLL. The reference count is
// left unchanged, so there is nothing to free.
HINSTANCE this_module() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&this_module), &module);
  return module;
}

// The class's procedure is the system's own, so a class left registered
// after this module is gone calls nothing of ours. No background brush: the
// presented frames are the window's only contents.
bool register_class(HINSTANCE instance) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClassName;
  // The class is not unregistered here, so a later creation finds it present; that counts as
  // success.
  return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

bool is_desktop_window(HWND window) { return window != nullptr && window == GetDesktopWindow(); }

HWND DesktopPresentationWindow::get_or_create() {
  // The handle may outlive its window, so it is tested before reuse.
  if (window_ != nullptr && IsWindow(window_)) return window_;
  window_ = nullptr;
  const HINSTANCE instance = this_module();
  // The desktop's rectangle in physical pixels, as the presenter measures.
  auto scope = enter_per_monitor_dpi_scope();
  RECT area{};
  if (instance != nullptr && register_class(instance) && GetWindowRect(GetDesktopWindow(), &area)) {
    window_ = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT, kClassName, L"",
                              WS_POPUP | WS_DISABLED, area.left, area.top, area.right - area.left,
                              area.bottom - area.top, nullptr, nullptr, instance, nullptr);
  }
  if (window_ == nullptr) {
    log_message(LogLevel::Error, "Vulkan desktop presentation window unavailable: error=%lu", GetLastError());
    return nullptr;
  }
  SetWindowPos(window_, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  log_message(LogLevel::Info, "Vulkan desktop presentation window: window=%p area=%ldx%ld",
              static_cast<void*>(window_), area.right - area.left, area.bottom - area.top);
  return window_;
}

void DesktopPresentationWindow::destroy() {
  if (window_ == nullptr) return;
  // DestroyWindow works only on the thread that created the window. From another thread WM_CLOSE
  // is posted instead, and DefWindowProcW destroys the window once its own thread handles the
  // message.
  if (GetWindowThreadProcessId(window_, nullptr) == GetCurrentThreadId()) {
    DestroyWindow(window_);
  } else {
    PostMessageW(window_, WM_CLOSE, 0, 0);
  }
  window_ = nullptr;
}

}  // namespace vorla::vk

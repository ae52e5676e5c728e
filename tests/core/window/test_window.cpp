/*
 * Registers the window class once, on the first construction, with DefWindowProcW as its
 * procedure. Creation and destruction both end by pumping messages, on the thread that owns the
 * window.
 */
#include "tests/core/window/test_window.h"

namespace vorla::testing {
namespace {

constexpr wchar_t kClassName[] = L"VORLA.PresentationTestWindow";

ATOM register_class() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kClassName;
  return RegisterClassExW(&window_class);
}

}  // namespace

TestWindow::TestWindow(DWORD style, RECT rect) {
  static const ATOM registered = register_class();
  (void)registered;
  window_ = CreateWindowExW(0, kClassName, L"test", style, rect.left, rect.top,
                            rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  pump_messages();
}

TestWindow::~TestWindow() { destroy(); }

void TestWindow::destroy() {
  if (window_ != nullptr) DestroyWindow(window_);
  // Cleared so that a second call, such as the destructor's after an explicit destroy, skips
  // DestroyWindow.
  window_ = nullptr;
  pump_messages();
}

}  // namespace vorla::testing

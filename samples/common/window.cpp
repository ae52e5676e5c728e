#include "samples/common/window.h"

#include "samples/common/failure.h"

namespace vorla::demo {
namespace {

constexpr wchar_t kClassName[] = L"VorlaDemoScene";

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

DemoWindow::DemoWindow(int client_width, int client_height)
    : instance_(GetModuleHandleW(nullptr)) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance_;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kClassName;
  if (RegisterClassExW(&window_class) == 0) fail_with_last_error("RegisterClassExW");

  // A borderless popup, so the client area is the whole window, shown
  // without activation: a captioned or activated window is handed to the X
  // window manager, and where there is none (a headless display) hiding it
  // at destruction stalls for seconds waiting for the manager's answer.
  window_ = CreateWindowExW(0, kClassName, L"VORLA demo scene", WS_POPUP, 32, 32, client_width,
                            client_height, nullptr, nullptr, instance_, nullptr);
  if (window_ == nullptr) {
    UnregisterClassW(kClassName, instance_);
    fail_with_last_error("CreateWindowExW");
  }
  ShowWindow(window_, SW_SHOWNOACTIVATE);
}

DemoWindow::~DemoWindow() {
  if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
  UnregisterClassW(kClassName, instance_);
}

bool DemoWindow::pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) return false;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

}  // namespace vorla::demo

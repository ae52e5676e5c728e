/*
 * Creates the window with an outer size worked out from the wanted client size, and destroys it
 * with the object.
 */
#include "tests/support/test_window.h"

namespace vorla::testing {

TestWindow::TestWindow(const wchar_t* title, int client_width, int client_height) {
  RECT frame{0, 0, client_width, client_height};
  // The rectangle grows outwards, so left and top can become negative; the outer size is therefore
  // the distance between edges.
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  handle_ = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW, 0, 0,
                            frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                            nullptr, nullptr);
}

TestWindow::~TestWindow() {
  if (handle_ != nullptr) DestroyWindow(handle_);
}

}  // namespace vorla::testing

// The device window's DPI context around system calls: taken on for the
// scope, the caller's restored after it, and nothing changed without a
// window.

#include "runtime/entry/native/window_dpi_scope.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace vorla::native {
namespace {

DPI_AWARENESS thread_awareness() {
  return GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext());
}

TEST(WindowDpiScope, TakesOnTheWindowsContextAndRestoresTheCallers) {
  const DPI_AWARENESS_CONTEXT original =
      SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
  ASSERT_NE(original, nullptr);
  HWND window = CreateWindowExW(0, L"STATIC", L"dpi", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64,
                                nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  const DPI_AWARENESS window_awareness =
      GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window));
  ASSERT_EQ(window_awareness, DPI_AWARENESS_SYSTEM_AWARE);

  ASSERT_NE(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_UNAWARE), nullptr);
  {
    WindowDpiScope scope(window);
    EXPECT_TRUE(scope.entered());
    EXPECT_EQ(thread_awareness(), window_awareness);
  }
  EXPECT_EQ(thread_awareness(), DPI_AWARENESS_UNAWARE);

  {
    WindowDpiScope scope(nullptr);
    EXPECT_FALSE(scope.entered());
    EXPECT_EQ(thread_awareness(), DPI_AWARENESS_UNAWARE);
  }
  DestroyWindow(window);
  SetThreadDpiAwarenessContext(original);
}

}  // namespace
}  // namespace vorla::native

/*
 * Moves the calling thread into a window's DPI context for the object's lifetime, then restores
 * the one it had.
 */
#include "runtime/entry/native/window_dpi_scope.h"

#include <atomic>

#include "runtime/core/log.h"

namespace vorla::native {
namespace {

std::atomic<bool> g_failure_logged{false};

void report_failure(DWORD error) {
  if (g_failure_logged.exchange(true)) return;
  log_message(LogLevel::Error,
              "Native D3D8 window DPI scope unavailable: error=%lu; original call context "
              "retained",
              static_cast<unsigned long>(error));
}

}  // namespace

WindowDpiScope::WindowDpiScope(HWND window) {
  if (window == nullptr) return;
  // Cleared first so that an error left by an earlier call is not reported as the cause.
  SetLastError(ERROR_SUCCESS);
  const DPI_AWARENESS_CONTEXT context = GetWindowDpiAwarenessContext(window);
  if (context == nullptr) {
    report_failure(GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_HANDLE);
    return;
  }
  previous_ = SetThreadDpiAwarenessContext(context);
  if (previous_ == nullptr) {
    report_failure(GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_PARAMETER);
  }
}

WindowDpiScope::~WindowDpiScope() {
  // A null previous context means the switch never happened, so there is nothing to undo.
  if (previous_ != nullptr) SetThreadDpiAwarenessContext(previous_);
}

}  // namespace vorla::native

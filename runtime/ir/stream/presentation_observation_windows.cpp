/*
 * Puts a lifecycle trace on a game window and returns it; the caller gets null when tracing is
 * off, refused or out of memory.
 */
#include "runtime/ir/stream/presentation_observation.h"

#include <windows.h>

#include <new>

#include "runtime/core/log.h"
#include "runtime/core/window/window_lifecycle_trace.h"

namespace vorla::ir {

std::shared_ptr<WindowLifecycleTrace> observe_presentation_window(void* window) {
  if (window == nullptr || !log_level_enabled(LogLevel::Debug)) return nullptr;
  try {
    auto trace = std::make_shared<WindowLifecycleTrace>();
    if (attach_window_lifecycle_trace(*trace, static_cast<HWND>(window), true)) return trace;
    log_message(LogLevel::Debug, "Presentation observation unavailable: window=%p thread=%lu", window,
                static_cast<unsigned long>(GetCurrentThreadId()));
  } catch (const std::bad_alloc&) {
    // Running out of memory costs only the trace: the caller gets null and can still register the
    // window.
    log_message(LogLevel::Error, "Presentation observation allocation failed");
  }
  return nullptr;
}

}  // namespace vorla::ir

#pragma once
// The game window's message trace: a subclass that records the messages
// which change the window's life, placement, activation and focus, each with
// a snapshot of the window before and after its procedure ran. Records stay
// in a ring until a presentation lifecycle export takes them.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/core/window/window_trace_record.h"

namespace vorla {

class WindowLifecycleTrace {
 public:
  struct State;
  struct Link;

  WindowLifecycleTrace() = default;
  ~WindowLifecycleTrace() { detach(); }
  WindowLifecycleTrace(const WindowLifecycleTrace&) = delete;
  WindowLifecycleTrace& operator=(const WindowLifecycleTrace&) = delete;

  // Ends the trace with a detached record and lets the state go.
  void detach();
  // The snapshot of the last record written; all zero without a trace.
  WindowSnapshot snapshot() const;

 private:
  friend bool attach_window_lifecycle_trace(WindowLifecycleTrace& trace, HWND window,
                                            bool enable);
  friend WindowTraceCounters copy_window_trace_records(const WindowLifecycleTrace& trace,
                                                       WindowTraceRecord* destination,
                                                       uint32_t capacity);

  mutable std::mutex mutex_;
  std::shared_ptr<State> state_;
  Link* link_ = nullptr;  // one counted reference, released by retirement
};

// Attaches the trace to a window of the calling thread (enable false
// detaches). A refusal leaves the previous trace in place.
bool attach_window_lifecycle_trace(WindowLifecycleTrace& trace, HWND window, bool enable);

// Copies up to `capacity` of the held records (the newest), oldest first.
WindowTraceCounters copy_window_trace_records(const WindowLifecycleTrace& trace,
                                              WindowTraceRecord* destination,
                                              uint32_t capacity);

}  // namespace vorla

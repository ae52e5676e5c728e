#pragma once
// Test seams of the settings window: its handle, and what the user sees of
// its interaction state, read on the host thread itself. Compiled into test
// builds only.

#include <windows.h>

#include <cstdint>
#include <string>

#include "runtime/launcher/canvas/launcher_canvas.h"
#include "runtime/launcher/startup/cpu_host.h"

namespace vorla::launcher::startup::host {

struct HostInteraction {
  std::wstring status_line;  // what the status line shows
  std::wstring edit_text;
  std::wstring info_text;
  std::wstring title;
  bool focused = false;
  bool editing = false;
  int32_t open_dropdown = -1;
  size_t dropdown_first = 0;
  int32_t scroll = 0;
  float scale = 0.0f;
  bool play_requested = false;
  bool animating = false;  // the hover or press feedback is still moving
};

// The host's window, found by its class name; null before it exists.
HWND host_window_for_testing(const Window& window);

// Sent to the host window; false when there is none.
bool read_host_interaction_for_testing(const Window& window, HostInteraction& out);

// The status of a shared state, also after its Window handle is gone.
HostStatus status_of_state_for_testing(const Window::State& state);

// The allocators the window's canvas takes from now on (set on the host
// thread); false when there is no window.
bool set_host_canvas_allocators_for_testing(const Window& window, const CanvasAllocators& allocators);

}  // namespace vorla::launcher::startup::host

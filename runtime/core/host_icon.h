#pragma once
// The game executable's icon for our own windows, so that they look like the
// game in the task bar. Both DLLs carry this unit. Both calls leave the
// thread's last error code as they found it.

struct HICON__;
struct HWND__;

namespace vorla {

// The first icon group of the process image that LoadIconW loads, in resource
// order; null when none loads. The handle is shared: never destroy it.
HICON__* load_host_icon();

// Gives a window of the calling thread the host icon as big and small icon,
// sending WM_SETICON only where the window's icon differs. Answers whether
// both icons are the host icon afterwards; false without a log line for a
// null window or one of another thread.
bool assign_window_icons(HWND__* window);

}  // namespace vorla

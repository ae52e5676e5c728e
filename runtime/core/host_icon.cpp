/*
 * Finds an icon in the executable's resources and sets it on a window by message. The enumeration
 * callback hands its result back through a search record on the caller's stack. Assignment reads
 * the current icons, sends what differs and then reads both again.
 */
#include "runtime/core/host_icon.h"

#include <windows.h>

#include "runtime/core/last_error.h"
#include "runtime/core/log.h"

namespace vorla {
namespace {

struct IconSearch {
  HICON icon = nullptr;
};

BOOL CALLBACK try_icon_group(HMODULE module, LPCWSTR, LPWSTR name, LONG_PTR context) {
  auto* search = reinterpret_cast<IconSearch*>(context);
  search->icon = LoadIconW(module, name);
  return search->icon ? FALSE : TRUE;  // stop at the first group that loads
}

HICON window_icon(HWND window, WPARAM which) {
  return reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
}

}  // namespace

HICON load_host_icon() {
  LastErrorKeeper keep;
  IconSearch search;
  // Stopping early makes the enumeration itself report failure, so success is judged by
  // search.icon alone.
  EnumResourceNamesW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
                     try_icon_group, reinterpret_cast<LONG_PTR>(&search));
  return search.icon;
}

bool assign_window_icons(HWND window) {
  LastErrorKeeper keep;
  if (!window) return false;
  DWORD process = 0;
  const DWORD thread = GetWindowThreadProcessId(window, &process);
  // A thread of 0 means the handle names no window. On the window's own thread SendMessageW calls
  // the window procedure directly, without waiting for another thread.
  if (thread == 0 || thread != GetCurrentThreadId() || process != GetCurrentProcessId()) return false;

  const HICON icon = load_host_icon();
  if (!icon) {
    log_message(LogLevel::Error, "Window icons: no loadable host executable icon");
    return false;
  }
  // Read before either send, so the log line shows the icons from before the change.
  const HICON previous_big = window_icon(window, ICON_BIG);
  const HICON previous_small = window_icon(window, ICON_SMALL);
  if (previous_big != icon) SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  if (previous_small != icon)
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  // The window procedure may handle WM_SETICON in its own way, so sending it proves nothing.
  const bool applied = window_icon(window, ICON_BIG) == icon && window_icon(window, ICON_SMALL) == icon;
  log_message(applied ? LogLevel::Info : LogLevel::Error,
              "Window icon assignment: window=%p expected=%p applied=%u previous_big=%p "
              "previous_small=%p",
              static_cast<void*>(window), static_cast<void*>(icon), applied ? 1u : 0u,
              static_cast<void*>(previous_big), static_cast<void*>(previous_small));
  return applied;
}

}  // namespace vorla

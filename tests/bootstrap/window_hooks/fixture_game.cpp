// Fixture stand-in for the game executable. Imports the fixture mfc71.dll
// and winmm.dll (the bootstrap beside it), then registers the game's class
// and creates windows through mfc71.dll as the game does, printing the
// bootstrap's status after each step:
//   status <step> size= version= hooks= error= atom= window= awareness= dpi= context=
// Steps: attach, registered, other_instance, child, game. Also prints the
// last error each call left, whether the game window has a system menu, and
// which icons the game's class and window carry (the executable has icons).

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <cstdio>

#include "bootstrap/window_hooks/bootstrap_status.h"

extern "C" {
__declspec(dllimport) ATOM fixture_register_game_class(HINSTANCE instance);
__declspec(dllimport) HWND fixture_create_window(LPCSTR class_name, DWORD style, HWND parent,
                                                 HINSTANCE instance);
}

namespace {

using GetStatus = int(WINAPI*)(vorla::bootstrap::BootstrapStatus*);

// The winmm.dll our imports are bound to; once the system library is loaded
// too, a lookup by name could find either.
HMODULE imported_winmm() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&timeGetTime)), &module);
  return module;
}

GetStatus status_export() {
  return reinterpret_cast<GetStatus>(
      reinterpret_cast<void*>(GetProcAddress(imported_winmm(), "VorlaGetBootstrapStatus")));
}

// Whether this system lets a thread switch to per-monitor awareness (v2),
// which decides what the hook can report about the game window.
bool per_monitor_v2_available() {
  using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const auto set = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
  if (set == nullptr) return false;
  DPI_AWARENESS_CONTEXT previous = set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (previous == nullptr) return false;
  set(previous);
  return true;
}

void print_status(const char* step) {
  vorla::bootstrap::BootstrapStatus status{};
  status.size = sizeof status;
  const GetStatus get = status_export();
  if (get == nullptr || !get(&status)) {
    std::printf("status %s unavailable\n", step);
    return;
  }
  std::printf("status %s size=%u version=%u hooks=%u error=%u atom=%u window=%u awareness=%d "
              "dpi=%u context=%u\n",
              step, status.size, status.version, status.hooks_installed, status.error,
              status.class_atom, status.game_window, status.awareness, status.dpi,
              status.context_applied);
}

}  // namespace

int main() {
  // Keeps the import of winmm.dll, so that it loads with the process.
  std::printf("time=%lu\n", static_cast<unsigned long>(timeGetTime() != 0));
  print_status("attach");

  HINSTANCE exe = GetModuleHandleW(nullptr);
  // The window system initialises itself on first use, which touches the
  // last error; do that here so that it does not show in the errors below.
  WNDCLASSA probe{};
  GetClassInfoA(exe, "NoSuchClass", &probe);
  HWND parent = CreateWindowExA(0, "STATIC", "parent", WS_OVERLAPPED, 0, 0, 100, 100, nullptr,
                                nullptr, exe, nullptr);

  SetLastError(0x1234);
  const ATOM atom = fixture_register_game_class(exe);
  std::printf("registered atom=%u last_error=%lu\n", atom, GetLastError());
  print_status("registered");

  // The game's class by atom, but from another instance: not the game window.
  SetLastError(0x1234);
  HWND other = fixture_create_window(reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(atom)), WS_OVERLAPPED, nullptr,
                                     GetModuleHandleW(L"mfc71.dll"));
  std::printf("other_instance created=%d last_error=%lu\n", other != nullptr, GetLastError());
  print_status("other_instance");

  HWND child = fixture_create_window("MaxPayne2", WS_CHILD, parent, exe);
  const LONG child_style = child ? GetWindowLongA(child, GWL_STYLE) : 0;
  std::printf("child created=%d sysmenu=%d\n", child != nullptr, (child_style & WS_SYSMENU) != 0);
  print_status("child");

  SetLastError(0x1234);
  HWND game = fixture_create_window("maxpayne2", WS_OVERLAPPED | WS_CAPTION, nullptr, exe);
  const DWORD game_error = GetLastError();
  const LONG game_style = game ? GetWindowLongA(game, GWL_STYLE) : 0;
  std::printf("game created=%d window=%u sysmenu=%d last_error=%lu\n", game != nullptr,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(game)),
              (game_style & WS_SYSMENU) != 0, game_error);
  print_status("game");

  // The executable's loadable icon is its second group (the first names a
  // missing image); 1 means that icon, 0 none, 2 another.
  const HICON host_icon = LoadIconW(exe, MAKEINTRESOURCEW(2));
  const auto which = [&](uintptr_t icon) {
    return icon == 0 ? 0 : icon == reinterpret_cast<uintptr_t>(host_icon) ? 1 : 2;
  };
  WNDCLASSA game_class{};
  GetClassInfoA(exe, "MaxPayne2", &game_class);
  std::printf("icons host=%d class=%d window_big=%d window_small=%d\n", host_icon != nullptr,
              which(reinterpret_cast<uintptr_t>(game_class.hIcon)),
              game ? which(SendMessageA(game, WM_GETICON, ICON_BIG, 0)) : -1,
              game ? which(SendMessageA(game, WM_GETICON, ICON_SMALL, 0)) : -1);
  std::printf("platform per_monitor_v2=%d\n", per_monitor_v2_available() ? 1 : 0);
  if (const GetStatus get = status_export()) {
    vorla::bootstrap::BootstrapStatus wrong{};
    wrong.size = 28;
    const int answer = get(&wrong);
    std::printf("wrong_size answer=%d written=%d\n", answer, wrong.version != 0);
  }
  return 0;
}

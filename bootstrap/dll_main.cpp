// The bootstrap's module entry point: remembers its handle and, in the game
// process with mfc71.dll loaded, redirects that module's window-class and
// window creation calls. Nothing more runs under the loader lock, so that the
// game's own multimedia calls are never put at risk by it; nothing runs at
// detach, and the hooks stay in place.

#include <windows.h>

#include "bootstrap/bootstrap_module.h"
#include "bootstrap/window_hooks/game_window_hooks.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    vorla::bootstrap::set_module_handle(instance);
    vorla::bootstrap::set_startup_callback(&vorla::bootstrap::prepare_startup_graphics_callback);
    vorla::bootstrap::install_game_window_hooks();
  }
  return TRUE;
}

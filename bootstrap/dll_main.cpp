// The bootstrap's module entry point: remembers its handle and nothing else,
// so that the game's own multimedia calls are never put at risk by it.

#include <windows.h>

#include "bootstrap/bootstrap_module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) vorla::bootstrap::set_module_handle(instance);
  return TRUE;
}

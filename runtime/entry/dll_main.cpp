// The runtime's module entry point. It only remembers the module handle: all
// real work waits for the first export call, outside the loader lock.

#include <windows.h>

#include "runtime/entry/runtime_module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) vorla::set_runtime_module_handle(instance);
  return TRUE;
}

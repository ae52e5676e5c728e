// A module named like the system's Direct3D 8 runtime, placed beside a test
// program: the native back end must never load it. Its factory export hands
// back a marker that no real runtime would.
#include <windows.h>

extern "C" __declspec(dllexport) void* __stdcall Direct3DCreate8(unsigned) {
  return reinterpret_cast<void*>(0x5EE5);
}
extern "C" __declspec(dllexport) int vorla_stand_in_marker() { return 1; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

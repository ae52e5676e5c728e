// A module named like the system's Vulkan loader, placed beside the test
// program: the runtime must never load it.
#include <windows.h>

extern "C" __declspec(dllexport) void* vkGetInstanceProcAddr(void*, const char*) { return nullptr; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// A DLL with no behaviour: tests copy it into a folder of their choosing and
// load it there, so that code which looks beside its own module sees that folder.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

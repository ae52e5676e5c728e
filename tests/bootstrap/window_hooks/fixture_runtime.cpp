// Fixture stand-in for the runtime (d3d8.dll): its startup export appends one
// line to the file named by VORLA_TEST_RECORD, saying whether the game's
// window class already existed when it was called, and disturbs the last
// error to show that the caller puts it back.

#include <windows.h>

#include <cstdio>

extern "C" __declspec(dllexport) void VorlaPrepareStartupGraphics() {
  WNDCLASSA info{};
  const bool registered = GetClassInfoA(GetModuleHandleW(nullptr), "MaxPayne2", &info) != FALSE;
  wchar_t path[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"VORLA_TEST_RECORD", path, MAX_PATH) == 0) return;
  if (FILE* file = _wfopen(path, L"ab")) {
    std::fprintf(file, "prepare class_registered=%d\n", registered ? 1 : 0);
    std::fclose(file);
  }
  SetLastError(0xDEAD);
}

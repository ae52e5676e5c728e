// A host executable without icon groups. Logs into the folder given as its
// argument and answers by exit code: 0 when the icon unit refused as it
// should, else the number of the check that failed.

#include <windows.h>

#include <filesystem>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/core/host_icon.h"

int main(int argc, char** argv) {
  if (argc < 2) return 10;
  const std::wstring folder = std::filesystem::path(argv[1]).wstring();
  if (!vorla::configure_logging(nullptr, (folder + L"\\VORLA.log").c_str(), folder.c_str())) return 11;
  SetLastError(4321);
  if (vorla::load_host_icon() != nullptr) return 1;
  if (GetLastError() != 4321) return 2;
  HWND window = CreateWindowExW(0, L"STATIC", L"host", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!window) return 12;
  SetLastError(4322);
  const bool applied = vorla::assign_window_icons(window);
  const DWORD error = GetLastError();
  const bool untouched = SendMessageW(window, WM_GETICON, ICON_BIG, 0) == 0;
  DestroyWindow(window);
  if (applied) return 3;
  if (error != 4322) return 4;
  if (!untouched) return 5;
  return 0;
}

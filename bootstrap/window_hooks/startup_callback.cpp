#include <windows.h>

#include <string>

#include "bootstrap/bootstrap_module.h"
#include "bootstrap/splash/loading_splash.h"
#include "bootstrap/window_hooks/game_window_hooks.h"

namespace vorla::bootstrap {
namespace {

// The runtime's path: this module's folder and "d3d8.dll"; empty when the
// module path is unavailable or the result would not fit.
std::wstring runtime_path_beside_bootstrap() {
  std::wstring path(kLongPath, L'\0');
  const DWORD length = GetModuleFileNameW(module_handle(), path.data(), kLongPath);
  if (length == 0 || length >= kLongPath) return {};
  path.resize(length);
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return {};
  path.resize(slash + 1);
  path += L"d3d8.dll";
  if (path.size() >= kLongPath) return {};
  return path;
}

}  // namespace

void prepare_startup_graphics_callback() {
  splash::begin_loading_splash();
  std::wstring path;
  try {
    path = runtime_path_beside_bootstrap();
  } catch (...) {
    return;
  }
  if (path.empty()) return;
  // Stays loaded: the game's own later load of d3d8.dll finds this module.
  HMODULE runtime = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (runtime == nullptr) return;
  auto prepare = reinterpret_cast<void(WINAPI*)()>(
      reinterpret_cast<void*>(GetProcAddress(runtime, "VorlaPrepareStartupGraphics")));
  if (prepare != nullptr) prepare();
}

}  // namespace vorla::bootstrap

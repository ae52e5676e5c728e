/*
 * Loads the system's own Direct3D 8 on first use and makes factories from it, and looks up
 * monitors by device name. The module handle is kept between calls and freed with the source, so
 * factories made here must be released before the source goes.
 */
#include "runtime/d3d8vk/factory/native_factory_source.h"

#include <cwchar>

#include "runtime/startup/discovery/vulkan_discovery.h"

namespace vorla::vk {

namespace {

constexpr UINT kFolderChars = 260;
constexpr size_t kPathChars = 276;
constexpr wchar_t kFileName[] = L"\\d3d8.dll";

}  // namespace

SystemNativeSource::~SystemNativeSource() {
  if (module_ != nullptr) FreeLibrary(module_);
}

IDirect3D8* SystemNativeSource::create_factory(UINT sdk_version) {
  if (module_ == nullptr) {
    wchar_t folder[kFolderChars] = {};
    const UINT length = GetSystemDirectoryW(folder, kFolderChars);
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed, hence the test against the full buffer size. The longest accepted folder gives 259 +
    // 9 = 268 characters, below 276.
    if (length == 0 || length >= kFolderChars) return nullptr;
    wchar_t path[kPathChars] = {};
    if (length + std::wcslen(kFileName) >= kPathChars) return nullptr;
    std::wmemcpy(path, folder, length);
    std::wmemcpy(path + length, kFileName, std::wcslen(kFileName) + 1);
    // Only the system folder: a d3d8.dll beside the game is this runtime.
    module_ = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module_ == nullptr) return nullptr;
  }
  using Create = IDirect3D8*(WINAPI*)(UINT);
  const auto create = reinterpret_cast<Create>(
      reinterpret_cast<void*>(GetProcAddress(module_, "Direct3DCreate8")));
  return create != nullptr ? create(sdk_version) : nullptr;
}

HMONITOR resolve_monitor_by_device_name(const std::wstring& device_name) {
  startup::discovery::MonitorSearch search;
  search.device_name = &device_name;
  EnumDisplayMonitors(nullptr, nullptr, startup::discovery::find_monitor_by_device_name,
                      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace vorla::vk

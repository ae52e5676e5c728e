#pragma once
// A catalog import request over the discovery builder's results, with the
// monitors the resolver knows by name: the native result's available
// adapter drives monitor 1, the Vulkan result's selected display monitor 2.

#include <d3d8.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/d3d8vk/factory/catalog_import.h"
#include "tests/startup/discovery/discovery_builder.h"

namespace vorla::vk::testing {

inline constexpr uint64_t kGeneration = 0x0000000500000007ull;
inline constexpr uint32_t kSdk = 220;

inline HMONITOR__* fake_monitor(uintptr_t n) { return reinterpret_cast<HMONITOR__*>(n); }

// Resolves the names it was given, each to its own fake monitor.
struct Monitors {
  std::map<std::wstring, uintptr_t> known;
  MonitorResolver resolver() const {
    return [this](const std::wstring& name) -> HMONITOR__* {
      const auto found = known.find(name);
      return found == known.end() ? nullptr : fake_monitor(found->second);
    };
  }
};

inline Catalog vulkan_result() {
  Catalog result = startup::discovery::testing::vulkan_result();
  result.generation = kGeneration;
  result.sdk_version = kSdk;
  return result;
}

struct CatalogFixture {
  Catalog native = startup::discovery::testing::native_result();
  Catalog vulkan = vulkan_result();
  Monitors monitors;
  bool with_native = true;
  bool with_vulkan = true;

  CatalogFixture() {
    monitors.known[native.adapters[0].monitor_name] = 1;
    monitors.known[vulkan.selected_display.device_name] = 2;
  }
  CatalogImportRequest request() const {
    CatalogImportRequest r;
    r.epoch = 9;
    r.generation = kGeneration;
    r.sdk_version = kSdk;
    if (with_native) r.native_result = std::make_shared<const Catalog>(native);
    if (with_vulkan) r.vulkan_result = std::make_shared<const Catalog>(vulkan);
    return r;
  }
  std::shared_ptr<ImportedState> build() const {
    return build_imported_state(monitors.resolver(), request());
  }
};

// A windowed 64×64 X8R8G8B8 discard swap chain on `window`.
inline D3DPRESENT_PARAMETERS windowed_parameters(HWND window) {
  D3DPRESENT_PARAMETERS parameters{};
  parameters.Windowed = TRUE;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
  parameters.BackBufferWidth = 64;
  parameters.BackBufferHeight = 64;
  parameters.hDeviceWindow = window;
  return parameters;
}

}  // namespace vorla::vk::testing

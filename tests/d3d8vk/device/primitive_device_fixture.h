#pragma once
// The set-up the Vulkan device's tests share: a factory over a catalog built
// in the test and a small real window, with the log in a scratch folder.

#include <gtest/gtest.h>

#include <string>

#include "runtime/d3d8vk/factory/vulkan_factory.h"
#include "tests/d3d8vk/factory/catalog_fixture.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {

using vorla::testing::Com;
using vorla::testing::TestWindow;

inline constexpr UINT kVulkanAdapter = 2;

inline std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// The factory's references as seen from outside: one more, then one less.
inline ULONG references(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// A factory over a catalog built here, on the machine's Vulkan driver, and a
// small real window for the devices it creates.
class PrimitiveDeviceTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    log_at(log_level, "AllowCpuDevice=1\r\n");
    ASSERT_NE(window.get(), nullptr);
    // The presenter needs the real monitor the window is on.
    HMONITOR monitor = MonitorFromWindow(window.get(), MONITOR_DEFAULTTOPRIMARY);
    const MonitorResolver fake = catalog.monitors.resolver();
    const MonitorResolver real = [fake, monitor](const std::wstring& name) -> HMONITOR__* {
      return fake(name) != nullptr ? monitor : nullptr;
    };
    factory.reset(create_vulkan_factory(catalog.request(), profile_factory, nullptr, BackendChoice{}, DeviceSettings{},
                                        nullptr, real));
    ASSERT_TRUE(factory);
  }

  HRESULT create(D3DPRESENT_PARAMETERS& parameters, IDirect3DDevice8** device) {
    return factory->CreateDevice(kVulkanAdapter, D3DDEVTYPE_HAL, window.get(),
                                 D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, device);
  }

  // A 64×64 windowed device.
  void create_windowed(Com<IDirect3DDevice8>& device) {
    D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(p, &created), D3D_OK) << log();
    device.reset(created);
  }

  // Set before SetUp to give each device a render profile, or another log level.
  ProfileFactory profile_factory;
  int log_level = 2;
  testing::CatalogFixture catalog;
  Com<Direct3D8> factory;
  TestWindow window{L"primitive device", 32, 24};
};

}  // namespace vorla::vk

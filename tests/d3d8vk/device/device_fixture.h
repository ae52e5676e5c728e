#pragma once
// The Vulkan device created through the startup factory over a catalog built
// in the test, on the machine's Vulkan driver with a small real window; each
// device gets a recording render profile that enables ambient occlusion.
// The screen vertex and the world move the device tests draw with live here
// too.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/factory/vulkan_factory.h"
#include "tests/d3d8vk/device/recording_profile.h"
#include "tests/d3d8vk/factory/catalog_fixture.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk::testing {

using vorla::testing::Com;
using vorla::testing::TestWindow;

constexpr UINT kVulkanAdapter = 2;

inline std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// A vertex already transformed to the screen, with its diffuse colour.
struct ColouredVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
};

// A world matrix that moves by (x, y, z).
inline D3DMATRIX translation(float x, float y, float z) {
  D3DMATRIX m{};
  m._11 = m._22 = m._33 = m._44 = 1.0f;
  m._41 = x;
  m._42 = y;
  m._43 = z;
  return m;
}

// The factory's references as seen from outside: one more, then one less.
inline ULONG references(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// The Vulkan device behind the game's interface.
inline const PrimitiveDevice& primitive(IDirect3DDevice8* device) {
  const auto* found = dynamic_cast<const PrimitiveDevice*>(opaque_view<Device8>(device));
  if (found == nullptr) throw std::logic_error("not a Vulkan device");
  return *found;
}

// The startup factory over `catalog`, whose devices get their profiles from
// `profiles` and `settings` as their device settings; null on failure.
inline Direct3D8* make_vulkan_factory(const CatalogFixture& catalog, HWND window, ProfileFactory profiles,
                                      const DeviceSettings& settings = {}) {
  // The presenter needs the real monitor the window is on.
  HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
  const MonitorResolver fake = catalog.monitors.resolver();
  const MonitorResolver real = [fake, monitor](const std::wstring& name) -> HMONITOR__* {
    return fake(name) != nullptr ? monitor : nullptr;
  };
  return create_vulkan_factory(catalog.request(), std::move(profiles), nullptr, BackendChoice{}, settings, nullptr,
                               real);
}

class PrimitiveDeviceTest : public RendererFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(write_settings(""));
    ASSERT_NO_FATAL_FAILURE(make_factory(recording_profiles(journal)));
  }

  // The settings file: the log at `level` (INFO unless told) with
  // `diagnostics` (keys of that section), CPU devices admitted, and `more`
  // (whole sections) after them.
  void write_settings(const std::string& more, const std::string& diagnostics = "", int level = 2) {
    vorla::testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=" + std::to_string(level) +
                                                          "\r\n" + diagnostics +
                                                          "[Vulkan]\r\nAllowCpuDevice=1\r\n" + more);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }

  // A factory whose devices get their profiles from `profiles` and
  // `settings` as their device settings.
  void make_factory(ProfileFactory profiles, const DeviceSettings& settings = {}) {
    ASSERT_NE(window.get(), nullptr);
    factory.reset(make_vulkan_factory(catalog, window.get(), std::move(profiles), settings));
    ASSERT_TRUE(factory);
  }

  HRESULT create(D3DPRESENT_PARAMETERS& parameters, IDirect3DDevice8** device) {
    return factory->CreateDevice(kVulkanAdapter, D3DDEVTYPE_HAL, window.get(),
                                 D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, device);
  }

  // A windowed device, 64×64 unless told.
  void create_windowed(Com<IDirect3DDevice8>& device, UINT width = 64, UINT height = 64) {
    D3DPRESENT_PARAMETERS p = windowed_parameters(window.get());
    p.BackBufferWidth = width;
    p.BackBufferHeight = height;
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(p, &created), D3D_OK) << log();
    device.reset(created);
  }

  std::shared_ptr<ProfileJournal> journal = std::make_shared<ProfileJournal>();
  CatalogFixture catalog;
  Com<Direct3D8> factory;
  TestWindow window{L"primitive device", 32, 24};
};

}  // namespace vorla::vk::testing

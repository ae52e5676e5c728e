// The back-end selection seen from a device created over the native factory.
// A program of its own: the selection locks for the life of the process, and
// this case needs it unlocked, whatever devices other cases created before.

#include <gtest/gtest.h>

#include <string>

#include "runtime/entry/backend_selection.h"
#include "runtime/entry/direct3d_proxy.h"
#include "runtime/entry/native/factory.h"
#include "tests/entry/native/native_device_fixture.h"

namespace vorla::native {
namespace {

TEST_F(NativeDeviceTest, ARefusedBackendSelectionIsNotLockedInByDeviceCreation) {
  // Vulkan chosen for adapter 1 only; the device is created on adapter 0.
  BackendSelection& selection = backend_selection();
  ASSERT_FALSE(selection.locked());
  ASSERT_TRUE(selection.select_with_adapters(true, 0b10, 1));
  IDirect3D8* proxy = make_direct3d_proxy(make_native_factory(system_factory_));
  system_factory_ = nullptr;
  ASSERT_NE(proxy, nullptr);
  D3DPRESENT_PARAMETERS parameters = windowed_parameters(window_.get());
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(proxy->CreateDevice(0, D3DDEVTYPE_HAL, window_.get(),
                                D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device),
            S_OK);
  EXPECT_FALSE(selection.locked());
  EXPECT_NE(log().find("Backend selection refused for the created device: adapter=0 vulkan=1; "
                       "not locked"),
            std::string::npos)
      << log();
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(proxy->Release(), 0u);
  selection.clear_vulkan();
}

}  // namespace
}  // namespace vorla::native

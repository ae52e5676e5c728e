// The Vulkan device's game window and presentation losses through Reset, on
// the machine's Vulkan driver: a fullscreen device presents borderless over
// its monitor and gives the window back at its release; a Reset the renderer
// refuses rolls the window back; a presenter that failed leaves the device
// lost for good, while a refused present is mended by a Reset.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <variant>

#include "runtime/d3d8vk/device/primitive_device.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/ir/reply.h"
#include "runtime/vk/execution/vulkan_backend.h"
#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/support/desktop.h"
#include "tests/support/window_placement.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::occurrences;
using vorla::testing::expect_same_placement;
using vorla::testing::Placement;
using vorla::testing::placement_of;
using vorla::testing::pump_messages;

constexpr UINT kSize = 16;

D3DPRESENT_PARAMETERS fullscreen_parameters(HWND window) {
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window);
  p.Windowed = FALSE;
  p.BackBufferWidth = kSize;
  p.BackBufferHeight = kSize;
  return p;
}

D3DPRESENT_PARAMETERS small_windowed_parameters(HWND window) {
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window);
  p.BackBufferWidth = kSize;
  p.BackBufferHeight = kSize;
  return p;
}

class DeviceWindowTest : public testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    testing::PrimitiveDeviceTest::SetUp();
    // Devices made from here on ask the fault before each operation.
    fault_device_operations_for_testing([this](const ir::Operation& operation) -> std::optional<uint8_t> {
      if (std::holds_alternative<ir::Reset>(operation) && refuse_reset.load()) return ir::kReplyBackendRefusal;
      if (const auto* inspect = std::get_if<ir::Inspect>(&operation);
          inspect != nullptr && inspect->inspection == ir::kInspectCapabilities && refuse_inspection.load()) {
        return ir::kReplyBackendRefusal;
      }
      if (std::holds_alternative<ir::Present>(operation)) {
        if (const uint8_t status = present_status.load(); status != 0) return status;
      }
      return std::nullopt;
    });
    ShowWindow(window.get(), SW_SHOWNORMAL);
    pump_messages();
    monitor = MonitorFromWindow(window.get(), MONITOR_DEFAULTTOPRIMARY);
    before = placement_of(window.get());
  }
  void TearDown() override {
    device.reset();
    fault_device_operations_for_testing({});
  }

  void create_device(D3DPRESENT_PARAMETERS parameters) {
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(parameters, &created), D3D_OK) << log();
    device.reset(created);
  }

  bool borderless_over_the_monitor() {
    pump_messages();
    const Placement now = placement_of(window.get());
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    return (static_cast<uint32_t>(now.style) & kWindowStyleMask) == kBorderlessStyle &&
           (static_cast<uint32_t>(now.exstyle) & kWindowExStyleMask) == 0 && EqualRect(&now.rect, &info.rcMonitor);
  }

  std::atomic<bool> refuse_reset{false};
  std::atomic<bool> refuse_inspection{false};
  std::atomic<uint8_t> present_status{0};  // 0: presents run
  HMONITOR monitor = nullptr;
  Placement before;
  Com<IDirect3DDevice8> device;
};

TEST_F(DeviceWindowTest, AFullscreenDeviceIsABorderlessPopupUntilItsRelease) {
  ASSERT_NO_FATAL_FAILURE(create_device(fullscreen_parameters(window.get())));
  EXPECT_TRUE(borderless_over_the_monitor());
  EXPECT_EQ(occurrences(log(), "Vulkan fullscreen policy: render=16x16 requestedRefresh=0 deactivate=preserve "
                               "desktop refresh retained"),
            1u)
      << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0), D3D_OK);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();

  // Back to a window and to fullscreen again through Reset.
  D3DPRESENT_PARAMETERS windowed = small_windowed_parameters(window.get());
  ASSERT_EQ(device->Reset(&windowed), D3D_OK) << log();
  pump_messages();
  expect_same_placement(placement_of(window.get()), before);
  D3DPRESENT_PARAMETERS fullscreen = fullscreen_parameters(window.get());
  ASSERT_EQ(device->Reset(&fullscreen), D3D_OK) << log();
  EXPECT_TRUE(borderless_over_the_monitor());
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();

  device.reset();
  pump_messages();
  expect_same_placement(placement_of(window.get()), before);
}

// Without the renderer's capabilities nothing can be admitted: the device is
// not made, and says why.
TEST_F(DeviceWindowTest, ARendererThatCannotTellItsCapabilitiesMakesNoDevice) {
  refuse_inspection = true;
  D3DPRESENT_PARAMETERS parameters = small_windowed_parameters(window.get());
  IDirect3DDevice8* created = reinterpret_cast<IDirect3DDevice8*>(uintptr_t{1});
  EXPECT_NE(create(parameters, &created), D3D_OK);
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(occurrences(log(), "D3D8 renderer capability inspection unavailable"), 1u) << log();
  expect_same_placement(placement_of(window.get()), before);
}

TEST_F(DeviceWindowTest, AWindowedDeviceLeavesTheWindowAlone) {
  ASSERT_NO_FATAL_FAILURE(create_device(small_windowed_parameters(window.get())));
  pump_messages();
  expect_same_placement(placement_of(window.get()), before);
  EXPECT_EQ(occurrences(log(), "Vulkan fullscreen policy"), 0u);
  device.reset();
  pump_messages();
  expect_same_placement(placement_of(window.get()), before);
}

TEST_F(DeviceWindowTest, AResetTheRendererRefusesRollsTheWindowBack) {
  ASSERT_NO_FATAL_FAILURE(create_device(small_windowed_parameters(window.get())));
  refuse_reset = true;
  D3DPRESENT_PARAMETERS fullscreen = fullscreen_parameters(window.get());
  EXPECT_EQ(device->Reset(&fullscreen), D3DERR_DEVICELOST) << log();
  pump_messages();
  expect_same_placement(placement_of(window.get()), before);
  EXPECT_EQ(occurrences(log(), "Vulkan Reset: window rollback failed"), 0u) << log();
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);

  // The renderer takes the next one: the device and the window go fullscreen.
  refuse_reset = false;
  fullscreen = fullscreen_parameters(window.get());
  ASSERT_EQ(device->Reset(&fullscreen), D3D_OK) << log();
  EXPECT_TRUE(borderless_over_the_monitor());
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);

  // A refused Reset back to a window leaves the borderless window as it was.
  refuse_reset = true;
  D3DPRESENT_PARAMETERS windowed = small_windowed_parameters(window.get());
  EXPECT_EQ(device->Reset(&windowed), D3DERR_DEVICELOST) << log();
  EXPECT_TRUE(borderless_over_the_monitor());
  refuse_reset = false;
  device.reset();
  pump_messages();
  expect_same_placement(placement_of(window.get()), before);
}

// A surface the presenter makes again never reaches the device (the frame
// answers as a rebuild). A surface it could not make again, a failed
// presenter and a lost Vulkan device end the renderer: the device stays lost
// and Reset refuses it, instead of succeeding over a presenter whose next
// present would fail again. A present the renderer only refused is mended by
// a Reset.
TEST_F(DeviceWindowTest, OnlyARefusedPresentComesBackThroughReset) {
  struct Case {
    uint8_t status;
    HRESULT cooperative;
    HRESULT reset;
  };
  for (const Case c : {Case{execution::kReplySurfaceLost, D3DERR_DEVICELOST, D3DERR_DEVICELOST},
                       Case{execution::kReplyFailed, D3DERR_DEVICELOST, D3DERR_DEVICELOST},
                       Case{execution::kReplyDeviceLost, D3DERR_DEVICELOST, D3DERR_DEVICELOST},
                       Case{ir::kReplyBackendRefusal, D3DERR_DEVICENOTRESET, D3D_OK}}) {
    SCOPED_TRACE(static_cast<int>(c.status));
    ASSERT_NO_FATAL_FAILURE(create_device(small_windowed_parameters(window.get())));
    present_status = c.status;
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
    present_status = 0;
    EXPECT_EQ(device->TestCooperativeLevel(), c.cooperative);
    D3DPRESENT_PARAMETERS p = small_windowed_parameters(window.get());
    EXPECT_EQ(device->Reset(&p), c.reset) << log();
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), SUCCEEDED(c.reset) ? D3D_OK : D3DERR_DEVICELOST);
    device.reset();
  }
  // The log may thin a repeated error line.
  EXPECT_GE(occurrences(log(), "Vulkan Reset rejected: renderer/surface loss requires device recreation"), 1u)
      << log();
}

}  // namespace
}  // namespace vorla::vk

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
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"
#include "tests/support/window_placement.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::occurrences;
using vorla::testing::expect_same_placement;
using vorla::testing::Placement;
using vorla::testing::placement_of;
using vorla::testing::pump_messages;
using vorla::testing::SystemDirect3D;
using vorla::testing::TestWindow;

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

  bool borderless_over_the_monitor() { return borderless_over_the_monitor(window.get()); }
  bool borderless_over_the_monitor(HWND shown) {
    pump_messages();
    const Placement now = placement_of(shown);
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
// a Reset. A frame is presented while the game records the next one, so its
// failure is the next Present's answer.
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
    // The failed frame is reported by the Present after it.
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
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

// The game records the next frame before it learns that the frame before
// was refused: that frame stays behind on the worker, and the Reset that
// mends the refusal still brings the device back whole.
TEST_F(DeviceWindowTest, AFrameRecordedBehindARefusedPresentIsMendedByReset) {
  ASSERT_NO_FATAL_FAILURE(create_device(small_windowed_parameters(window.get())));
  present_status = ir::kReplyBackendRefusal;
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF00FF00u, 1.0f, 0), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
  present_status = 0;
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  D3DPRESENT_PARAMETERS p = small_windowed_parameters(window.get());
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FFu, 1.0f, 0), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
  EXPECT_EQ(log().find("IR client execution failed"), std::string::npos) << log();
}

// A Reset to fullscreen may name another device window than the focus
// window the device was made with. The system's Direct3D 8 takes it and
// covers the monitor with that window, leaving the focus window alone; so
// does the device, borderless. Back in a window the device presents on the
// window it is given, and every window it changed gets its placement back.
TEST_F(DeviceWindowTest, AResetMayMoveTheDeviceToAnotherWindowThatCoversTheMonitor) {
  TestWindow other(L"other device window", 40, 30);
  ASSERT_NE(other.get(), nullptr);
  ShowWindow(other.get(), SW_SHOWNORMAL);
  pump_messages();
  const Placement other_before = placement_of(other.get());
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  const UINT monitor_width = static_cast<UINT>(info.rcMonitor.right - info.rcMonitor.left);
  const UINT monitor_height = static_cast<UINT>(info.rcMonitor.bottom - info.rcMonitor.top);

  {
    // The reference. It changes the display mode to the back buffer's size,
    // which this display offers only at the monitor's own size; it leaves the
    // other window as it made it, so that window gets its placement back here.
    SystemDirect3D system;
    ASSERT_NE(system.factory(), nullptr);
    Com<IDirect3DDevice8> reference;
    ASSERT_EQ(system.create_device(window.get(), {kSize, kSize}, reference), D3D_OK);
    D3DPRESENT_PARAMETERS fullscreen = fullscreen_parameters(other.get());
    fullscreen.BackBufferWidth = monitor_width;
    fullscreen.BackBufferHeight = monitor_height;
    ASSERT_EQ(reference->Reset(&fullscreen), D3D_OK);
    pump_messages();
    const Placement covered = placement_of(other.get());
    EXPECT_TRUE(EqualRect(&covered.rect, &info.rcMonitor));
    expect_same_placement(placement_of(window.get()), before);
    EXPECT_EQ(reference->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    reference.reset();
    SetWindowLongW(other.get(), GWL_STYLE, other_before.style);
    SetWindowLongW(other.get(), GWL_EXSTYLE, other_before.exstyle);
    SetWindowPos(other.get(), HWND_NOTOPMOST, other_before.rect.left, other_before.rect.top,
                 other_before.rect.right - other_before.rect.left, other_before.rect.bottom - other_before.rect.top,
                 SWP_NOACTIVATE | SWP_FRAMECHANGED);
    pump_messages();
    const Placement given_back = placement_of(other.get());
    ASSERT_TRUE(EqualRect(&given_back.rect, &other_before.rect));
  }

  ASSERT_NO_FATAL_FAILURE(create_device(small_windowed_parameters(window.get())));
  D3DPRESENT_PARAMETERS fullscreen = fullscreen_parameters(other.get());
  ASSERT_EQ(device->Reset(&fullscreen), D3D_OK) << log();
  EXPECT_EQ(fullscreen.hDeviceWindow, other.get());
  EXPECT_TRUE(borderless_over_the_monitor(other.get()));
  expect_same_placement(placement_of(window.get()), before);
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF00FF00, 1.0f, 0), D3D_OK);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);

  // Back to a window: a null device window is the focus window again.
  D3DPRESENT_PARAMETERS windowed = small_windowed_parameters(nullptr);
  ASSERT_EQ(device->Reset(&windowed), D3D_OK) << log();
  EXPECT_EQ(windowed.hDeviceWindow, window.get());
  pump_messages();
  expect_same_placement(placement_of(other.get()), other_before);
  expect_same_placement(placement_of(window.get()), before);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();

  // Fullscreen on the other window once more, then the release gives it back.
  fullscreen = fullscreen_parameters(other.get());
  ASSERT_EQ(device->Reset(&fullscreen), D3D_OK) << log();
  EXPECT_TRUE(borderless_over_the_monitor(other.get()));
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  device.reset();
  pump_messages();
  expect_same_placement(placement_of(other.get()), other_before);
  expect_same_placement(placement_of(window.get()), before);
}

// A maximised device window, the focus window or another one, goes
// fullscreen as the system's Direct3D 8 takes it: over the whole monitor.
TEST_F(DeviceWindowTest, AMaximisedDeviceWindowGoesFullscreenOverTheMonitor) {
  TestWindow other(L"other device window", 40, 30);
  ASSERT_NE(other.get(), nullptr);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  SystemDirect3D system;
  ASSERT_NE(system.factory(), nullptr);
  for (const HWND device_window : {window.get(), other.get()}) {
    SCOPED_TRACE(device_window == window.get() ? "the focus window" : "another window");
    ShowWindow(device_window, SW_SHOWNORMAL);
    pump_messages();
    const Placement normal = placement_of(device_window);
    {
      // The reference, at the monitor's size: the only display mode here.
      Com<IDirect3DDevice8> reference;
      ASSERT_EQ(system.create_device(window.get(), {kSize, kSize}, reference), D3D_OK);
      ShowWindow(device_window, SW_MAXIMIZE);
      D3DPRESENT_PARAMETERS fullscreen = fullscreen_parameters(device_window);
      fullscreen.BackBufferWidth = static_cast<UINT>(info.rcMonitor.right - info.rcMonitor.left);
      fullscreen.BackBufferHeight = static_cast<UINT>(info.rcMonitor.bottom - info.rcMonitor.top);
      ASSERT_EQ(reference->Reset(&fullscreen), D3D_OK);
      pump_messages();
      const Placement covered = placement_of(device_window);
      EXPECT_TRUE(EqualRect(&covered.rect, &info.rcMonitor));
    }
    // The reference leaves the window as it made it.
    SetWindowLongW(device_window, GWL_STYLE, normal.style);
    SetWindowLongW(device_window, GWL_EXSTYLE, normal.exstyle);
    ShowWindow(device_window, SW_SHOWNORMAL);
    SetWindowPos(device_window, HWND_NOTOPMOST, normal.rect.left, normal.rect.top, normal.rect.right - normal.rect.left,
                 normal.rect.bottom - normal.rect.top, SWP_NOACTIVATE | SWP_FRAMECHANGED);
    pump_messages();

    ASSERT_NO_FATAL_FAILURE(create_device(small_windowed_parameters(window.get())));
    ShowWindow(device_window, SW_MAXIMIZE);
    ASSERT_TRUE(IsZoomed(device_window));
    D3DPRESENT_PARAMETERS fullscreen = fullscreen_parameters(device_window);
    ASSERT_EQ(device->Reset(&fullscreen), D3D_OK) << log();
    EXPECT_TRUE(borderless_over_the_monitor(device_window));
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
    device.reset();
    pump_messages();
    EXPECT_FALSE(IsZoomed(device_window));
    const Placement given_back = placement_of(device_window);
    EXPECT_TRUE(EqualRect(&given_back.normal, &normal.normal)) << "its normal placement";
  }
}

// The desktop window belongs to no program: a windowed device presents over
// it, as the system's Direct3D 8 does, and never changes it. It cannot be
// made a fullscreen window.
TEST_F(DeviceWindowTest, AWindowedDeviceOnTheDesktopWindowPresentsOverItAndLeavesItAlone) {
  const HWND desktop = GetDesktopWindow();
  const Placement desktop_before = placement_of(desktop);
  D3DPRESENT_PARAMETERS parameters = small_windowed_parameters(desktop);
  {
    SystemDirect3D system;
    ASSERT_NE(system.factory(), nullptr);
    IDirect3DDevice8* reference = nullptr;
    ASSERT_EQ(system.factory()->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, desktop,
                                             D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &reference),
              D3D_OK);
    EXPECT_EQ(reference->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF00FF00, 1.0f, 0), D3D_OK);
    EXPECT_EQ(reference->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    EXPECT_EQ(reference->Release(), 0u);
    pump_messages();
    expect_same_placement(placement_of(desktop), desktop_before);
  }

  parameters = small_windowed_parameters(desktop);
  IDirect3DDevice8* created = nullptr;
  ASSERT_EQ(factory->CreateDevice(testing::kVulkanAdapter, D3DDEVTYPE_HAL, desktop, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                  &parameters, &created),
            D3D_OK)
      << log();
  device.reset(created);
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF00FF00, 1.0f, 0), D3D_OK);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  pump_messages();
  expect_same_placement(placement_of(desktop), desktop_before);

  D3DPRESENT_PARAMETERS again = small_windowed_parameters(nullptr);
  EXPECT_EQ(device->Reset(&again), D3D_OK) << log();
  EXPECT_EQ(again.hDeviceWindow, desktop);
  D3DPRESENT_PARAMETERS fullscreen = fullscreen_parameters(desktop);
  EXPECT_EQ(device->Reset(&fullscreen), D3DERR_INVALIDCALL) << log();
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  device.reset();
  pump_messages();
  expect_same_placement(placement_of(desktop), desktop_before);

  // Nor is it ever made fullscreen at creation.
  fullscreen = fullscreen_parameters(desktop);
  created = reinterpret_cast<IDirect3DDevice8*>(uintptr_t{1});
  EXPECT_EQ(factory->CreateDevice(testing::kVulkanAdapter, D3DDEVTYPE_HAL, desktop, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                  &fullscreen, &created),
            D3DERR_INVALIDCALL)
      << log();
  EXPECT_EQ(created, nullptr);
  pump_messages();
  expect_same_placement(placement_of(desktop), desktop_before);
}

}  // namespace
}  // namespace vorla::vk

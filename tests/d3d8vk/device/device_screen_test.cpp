// What the Vulkan device presents reaches the screen: a cleared frame is
// read back from the screen under the window, through GetFrontBuffer, and
// again after a Reset to another size.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "runtime/d3d8vk/device/primitive_device_testing.h"
#include "runtime/d3d8vk/resources/standalone_surface.h"
#include "tests/d3d8vk/device/primitive_device_fixture.h"
#include "tests/support/desktop.h"

namespace vorla::vk {
namespace {

struct Rgb {
  int r, g, b;
};

std::string describe(Rgb c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// A clear of pure primaries survives the swapchain's format and scaling
// within one step.
bool close_to(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1; }

class DeviceScreenTest : public PrimitiveDeviceTest {
 protected:
  DeviceScreenTest() { log_level = 3; }  // refusals of GetFrontBuffer are debug lines

  // The screen's pixel at a point of the window's client area. The window's
  // own device context reads zeros under Wine; the screen's does not.
  Rgb screen_pixel(int x, int y) const {
    POINT point{x, y};
    ClientToScreen(window.get(), &point);
    HDC screen = GetDC(nullptr);
    const COLORREF color = GetPixel(screen, point.x, point.y);
    ReleaseDC(nullptr, screen);
    return {GetRValue(color), GetGValue(color), GetBValue(color)};
  }

  // Clears and presents until the screen shows `expected` at the centre of
  // the client area, at most 60 frames: the X server shows a presented
  // image a little later.
  void present_until_shown(IDirect3DDevice8* device, D3DCOLOR color, Rgb expected) {
    RECT client{};
    ASSERT_TRUE(GetClientRect(window.get(), &client));
    for (int frame = 0; frame < 60; ++frame) {
      ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
      ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, color, 1.0f, 0), D3D_OK) << log();
      ASSERT_EQ(device->EndScene(), D3D_OK) << log();
      ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
      vorla::testing::pump_messages();
      if (close_to(screen_pixel(client.right / 2, client.bottom / 2), expected)) break;
      Sleep(20);
    }
    for (auto [x, y] : {std::pair{0L, 0L}, {client.right - 1, 0L}, {0L, client.bottom - 1},
                        {client.right - 1, client.bottom - 1}, {client.right / 2, client.bottom / 2}}) {
      const Rgb seen = screen_pixel(x, y);
      EXPECT_TRUE(close_to(seen, expected)) << x << "," << y << ": " << describe(seen) << " expected "
                                            << describe(expected);
    }
  }
};

TEST_F(DeviceScreenTest, ClearedFramesReachTheScreenAndTheFrontBuffer) {
  ASSERT_TRUE(vorla::testing::bring_to_front(window.get()));
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  ASSERT_NO_FATAL_FAILURE(present_until_shown(device.get(), 0xFFFF0000, {255, 0, 0}));

  // The front buffer is the monitor's image, in an A8R8G8B8 system-memory
  // surface at least that large.
  HMONITOR monitor = MonitorFromWindow(window.get(), MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  const UINT width = static_cast<UINT>(info.rcMonitor.right - info.rcMonitor.left);
  const UINT height = static_cast<UINT>(info.rcMonitor.bottom - info.rcMonitor.top);
  Device8* object = device_object_for_testing(device.get());
  irbridge::Bridge& bridge = device_bridge_for_testing(device.get());
  IDirect3DSurface8* created = nullptr;
  ASSERT_EQ(create_standalone_surface(object, bridge, SurfaceKind::Image, width, height, D3DFMT_A8R8G8B8, 0, false,
                                      &created),
            D3D_OK);
  Com<IDirect3DSurface8> front(created);
  ASSERT_EQ(create_standalone_surface(object, bridge, SurfaceKind::RenderTarget, width, height, D3DFMT_A8R8G8B8, 0,
                                      false, &created),
            D3D_OK);
  Com<IDirect3DSurface8> gpu_surface(created);
  ASSERT_EQ(create_standalone_surface(object, bridge, SurfaceKind::Image, width / 2, height, D3DFMT_A8R8G8B8, 0,
                                      false, &created),
            D3D_OK);
  Com<IDirect3DSurface8> narrow(created);

  EXPECT_EQ(device->GetFrontBuffer(gpu_surface.get()), D3DERR_INVALIDCALL);
  EXPECT_NE(log().find("Vulkan GetFrontBuffer rejected: reason=requires single-sample A8R8G8B8 system memory"),
            std::string::npos)
      << log();
  EXPECT_EQ(device->GetFrontBuffer(narrow.get()), D3DERR_INVALIDCALL);
  EXPECT_NE(log().find("Vulkan GetFrontBuffer rejected: reason=destination smaller than output"), std::string::npos)
      << log();
  EXPECT_EQ(device->GetFrontBuffer(nullptr), D3DERR_INVALIDCALL);

  ASSERT_EQ(device->GetFrontBuffer(front.get()), D3D_OK) << log();
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(front->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3D_OK);
  RECT client{};
  ASSERT_TRUE(GetClientRect(window.get(), &client));
  for (auto [x, y] : {std::pair{2L, 2L}, {client.right / 2, client.bottom / 2}, {client.right - 3, client.bottom - 3}}) {
    POINT point{x, y};
    ClientToScreen(window.get(), &point);
    const auto* pixel = static_cast<const uint8_t*>(locked.pBits) +
                        static_cast<size_t>(point.y - info.rcMonitor.top) * locked.Pitch +
                        static_cast<size_t>(point.x - info.rcMonitor.left) * 4;
    const Rgb seen{pixel[2], pixel[1], pixel[0]};
    EXPECT_TRUE(close_to(seen, {255, 0, 0})) << x << "," << y << ": " << describe(seen);
    EXPECT_EQ(pixel[3], 255) << "the front buffer is opaque";
  }
  ASSERT_EQ(front->UnlockRect(), D3D_OK);
  ASSERT_EQ(front->LockRect(&locked, nullptr, 0), D3D_OK);
  EXPECT_EQ(device->GetFrontBuffer(front.get()), D3DERR_INVALIDCALL) << "a locked destination";
  ASSERT_EQ(front->UnlockRect(), D3D_OK);

  // Another size after a Reset, and the second colour reaches the screen.
  gpu_surface.reset();
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
  p.BackBufferWidth = 24;
  p.BackBufferHeight = 40;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(present_until_shown(device.get(), 0xFF00FF00, {0, 255, 0}));
}

}  // namespace
}  // namespace vorla::vk

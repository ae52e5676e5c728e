// What the Vulkan device presents reaches the screen: a cleared frame is
// read back from the screen under the window, through GetFrontBuffer, and
// again after a Reset to another size.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/support/desktop.h"
#include "tests/support/test_window.h"

namespace vorla::vk::testing {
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
  // Refusals of GetFrontBuffer are debug lines.
  void SetUp() override {
    log_at(3, "AllowCpuDevice=1\r\n");
    ASSERT_NO_FATAL_FAILURE(make_factory(recording_profiles(journal)));
  }

  // The screen's pixel at a point of a window's client area. The window's
  // own device context reads zeros under Wine; the screen's does not.
  static Rgb screen_pixel(HWND shown, POINT point) {
    ClientToScreen(shown, &point);
    HDC screen = GetDC(nullptr);
    const COLORREF color = GetPixel(screen, point.x, point.y);
    ReleaseDC(nullptr, screen);
    return {GetRValue(color), GetGValue(color), GetBValue(color)};
  }

  // The corners and the centre of a window's client area.
  static std::vector<POINT> client_points(HWND shown) {
    RECT client{};
    GetClientRect(shown, &client);
    return {{0, 0}, {client.right - 1, 0}, {0, client.bottom - 1}, {client.right - 1, client.bottom - 1},
            {client.right / 2, client.bottom / 2}};
  }

  // Clears and presents until the screen shows `expected` at the last of
  // `points` (client points of `shown`, the test window's when null), at most
  // 60 frames: the X server shows a presented image a little later.
  void present_until_shown(IDirect3DDevice8* device, D3DCOLOR color, Rgb expected, HWND shown = nullptr,
                           std::vector<POINT> points = {}) {
    if (shown == nullptr) shown = window.get();
    if (points.empty()) points = client_points(shown);
    for (int frame = 0; frame < 60; ++frame) {
      ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
      ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, color, 1.0f, 0), D3D_OK) << log();
      ASSERT_EQ(device->EndScene(), D3D_OK) << log();
      ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
      vorla::testing::pump_messages();
      if (close_to(screen_pixel(shown, points.back()), expected)) break;
      Sleep(20);
    }
    for (const POINT point : points) {
      const Rgb seen = screen_pixel(shown, point);
      EXPECT_TRUE(close_to(seen, expected)) << point.x << "," << point.y << ": " << describe(seen) << " expected "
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
  IDirect3DSurface8* created = nullptr;
  ASSERT_EQ(device->CreateImageSurface(width, height, D3DFMT_A8R8G8B8, &created), D3D_OK) << log();
  Com<IDirect3DSurface8> front(created);
  ASSERT_EQ(device->CreateRenderTarget(width, height, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, FALSE, &created), D3D_OK)
      << log();
  Com<IDirect3DSurface8> gpu_surface(created);
  ASSERT_EQ(device->CreateImageSurface(width / 2, height, D3DFMT_A8R8G8B8, &created), D3D_OK) << log();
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
  D3DPRESENT_PARAMETERS p = windowed_parameters(window.get());
  p.BackBufferWidth = 24;
  p.BackBufferHeight = 40;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(present_until_shown(device.get(), 0xFF00FF00, {0, 255, 0}));
}

// A Reset to fullscreen on another window than the focus window presents
// over the monitor through that window; back in a window, frames reach the
// focus window again.
TEST_F(DeviceScreenTest, AResetOntoAnotherWindowTakesThePresentationWithIt) {
  TestWindow other(L"other device window", 40, 30);
  ASSERT_NE(other.get(), nullptr);
  // Apart from the focus window, which must show again at the end.
  SetWindowPos(other.get(), nullptr, 400, 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_TRUE(vorla::testing::bring_to_front(window.get()));
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device, 16, 16));
  ASSERT_NO_FATAL_FAILURE(present_until_shown(device.get(), 0xFFFF0000, {255, 0, 0}));

  D3DPRESENT_PARAMETERS p = windowed_parameters(other.get());
  p.Windowed = FALSE;
  p.BackBufferWidth = 16;
  p.BackBufferHeight = 16;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  ASSERT_TRUE(vorla::testing::bring_to_front(other.get()));
  ASSERT_NO_FATAL_FAILURE(present_until_shown(device.get(), 0xFF00FF00, {0, 255, 0}, other.get()));

  p = windowed_parameters(window.get());
  p.BackBufferWidth = 16;
  p.BackBufferHeight = 16;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  ASSERT_TRUE(vorla::testing::bring_to_front(window.get()));
  ASSERT_NO_FATAL_FAILURE(present_until_shown(device.get(), 0xFF0000FF, {0, 0, 255}));
}

// A device on the desktop window shows its frames where the desktop shows:
// at a point no window covers.
TEST_F(DeviceScreenTest, ADeviceOnTheDesktopWindowPresentsWhereTheDesktopShows) {
  const HWND desktop = GetDesktopWindow();
  ShowWindow(window.get(), SW_HIDE);
  vorla::testing::pump_messages();
  // Hit testing passes through some windows (static controls): a point is
  // uncovered when no shown top-level window's rectangle holds it.
  std::vector<RECT> shown;
  EnumWindows(
      [](HWND top, LPARAM list) -> BOOL {
        RECT rect{};
        if (IsWindowVisible(top) && GetWindowRect(top, &rect)) reinterpret_cast<std::vector<RECT>*>(list)->push_back(rect);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&shown));
  std::vector<POINT> uncovered;
  for (const POINT point : client_points(desktop)) {
    if (std::none_of(shown.begin(), shown.end(), [point](const RECT& rect) { return PtInRect(&rect, point); })) {
      uncovered.push_back(point);
    }
  }
  ASSERT_FALSE(uncovered.empty()) << "every corner of the screen is covered";
  D3DPRESENT_PARAMETERS p = windowed_parameters(desktop);
  p.BackBufferWidth = 16;
  p.BackBufferHeight = 16;
  IDirect3DDevice8* created = nullptr;
  ASSERT_EQ(factory->CreateDevice(kVulkanAdapter, D3DDEVTYPE_HAL, desktop, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p,
                                  &created),
            D3D_OK)
      << log();
  Com<IDirect3DDevice8> device(created);
  ASSERT_NO_FATAL_FAILURE(present_until_shown(device.get(), 0xFF00FFFF, {0, 255, 255}, desktop, {uncovered.back()}));
}

}  // namespace
}  // namespace vorla::vk::testing

// The performance overlay switch, and the factory's diagnostics mode that
// applies it to each new device.

#include <gtest/gtest.h>

#include <string>

#include "runtime/d3d8vk/device/primitive_device.h"
#include "tests/d3d8vk/counting_device.h"
#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::occurrences;
using testing::PrimitiveDeviceTest;

// Checks the performance overlay from two sides: the Diagnostics settings that a new device starts
// with, and the runtime switch on a device that already exists. Both tests read the result from
// the renderer configuration held by the device's bridge, so they show what the renderer was told,
// not what appears on screen.
constexpr char kUnknownMode[] = "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys";

uint8_t overlay_of(IDirect3DDevice8* device) {
  return testing::primitive(device).bridge_for_testing().configuration_for_testing().overlay;
}

TEST_F(PrimitiveDeviceTest, DiagnosticsModeDecidesTheOverlayOfANewDevice) {
  const struct {
    const char* diagnostics;
    uint8_t overlay;
    // True where the mode is expected to log kUnknownMode once.
    bool unknown;
  } cases[] = {
      {"", 0, false},
      {"Overlay=1\r\n", 1, false},
      {"Mode=oVERLAY\r\n", 1, false},
      {"Mode=None\r\nOverlay=1\r\n", 0, false},
      {"Mode=Diagnostics\r\n", 0, false},
      {"Mode=Fancy\r\nOverlay=1\r\n", 0, true},
  };
  // Mode outranks Overlay: None and the unrecognised Fancy both give 0 despite Overlay=1, and
  // oVERLAY shows that case does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostics);
    // The factory from SetUp stays in use, so each new device must pick up the rewritten settings
    // by itself.
    ASSERT_NO_FATAL_FAILURE(write_settings("", c.diagnostics));
    Com<IDirect3DDevice8> device;
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, 16, 16));
    EXPECT_EQ(overlay_of(device.get()), c.overlay);
    EXPECT_EQ(occurrences(log(), kUnknownMode), c.unknown ? 1u : 0u) << log();
  }
}

TEST_F(PrimitiveDeviceTest, OverlaySwitchTakesOnlyAVulkanDevice) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  EXPECT_EQ(configure_performance_overlay(device.get(), true), D3D_OK);
  EXPECT_EQ(overlay_of(device.get()), 1);
  EXPECT_EQ(configure_performance_overlay(device.get(), false), D3D_OK);
  EXPECT_EQ(overlay_of(device.get()), 0);

  // A device of another implementation gets the same refusal as a null pointer.
  vorla::testing::CountingDevice other;
  EXPECT_EQ(configure_performance_overlay(platform_interface(&other), true), D3DERR_INVALIDCALL);
  EXPECT_EQ(configure_performance_overlay(nullptr, true), D3DERR_INVALIDCALL);
}

}  // namespace
}  // namespace vorla::vk

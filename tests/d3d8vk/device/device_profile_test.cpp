// The render profile's calls at device creation and destruction, and the
// settings the device reads with them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::vk {
namespace {

using testing::PrimitiveDeviceTest;
using Calls = std::vector<std::string>;

// Follows a render profile through the life of a device, using two records: the journal of calls
// the profile received and the configuration that reached the renderer. A successful creation
// configures the profile, asks whether it is available and attaches it at the back buffer size;
// the last release detaches it and then destroys it. The tests write the settings before creating
// the device, because it reads them at creation.
const irbridge::RendererConfiguration& configuration(IDirect3DDevice8* device) {
  return testing::primitive(device).bridge_for_testing().configuration_for_testing();
}

D3DPRESENT_PARAMETERS small_parameters(HWND window) {
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window);
  p.BackBufferWidth = 16;
  p.BackBufferHeight = 16;
  return p;
}

TEST_F(PrimitiveDeviceTest, ProfileIsConfiguredAttachedAndDetachedBeforeItsDestruction) {
  // Both GTAO entries are out of range on purpose: Quality=7 is read as 3, and View=-1 as 5 rather
  // than 0.
  ASSERT_NO_FATAL_FAILURE(write_settings(
      "[Overhaul]\r\nGTAO=1\r\n[GTAO]\r\nQuality=7\r\nView=-1\r\n[Visuals]\r\nAnisotropicFiltering=1\r\n"));
  D3DPRESENT_PARAMETERS p = small_parameters(window.get());
  // A raw pointer, since the test counts the releases itself.
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(create(p, &device), D3D_OK) << log();
  EXPECT_EQ(journal->calls, (Calls{"configure(enabled=1)", "available", "attach(16x16)"})) << journal->joined();
  EXPECT_EQ(journal->configured.quality, 3u) << "the profile sees the settings as read";
  EXPECT_EQ(journal->configured.view, 5u) << "a negative entry takes the upper bound";
  const irbridge::RendererConfiguration& renderer = configuration(device);
  EXPECT_EQ(renderer.gtao.enabled, 1);
  EXPECT_EQ(renderer.gtao.quality, 3u);
  EXPECT_EQ(renderer.anisotropic_filtering, 1);
  EXPECT_EQ(renderer.profile_available, 1);

  // A surface the game still holds keeps the device, and so the profile.
  IDirect3DSurface8* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
  // The one reference left belongs to the back buffer, so the journal must still hold just the
  // three creation calls.
  EXPECT_EQ(device->Release(), 1u);
  EXPECT_EQ(journal->calls.size(), 3u) << journal->joined();
  // This drops the last reference and destroys the device within the call, so the teardown entries
  // can be checked right after it.
  back->Release();
  EXPECT_EQ(journal->calls, (Calls{"configure(enabled=1)", "available", "attach(16x16)", "detach",
                                   "device_destroyed", "destroyed"}))
      << journal->joined();
  EXPECT_EQ(journal->profiles_alive, 0);
}

// Whatever the settings say, the profile's `configure` decides; its
// `available` answer and the anisotropic switch go to the renderer as given.
TEST_F(PrimitiveDeviceTest, ProfileDecidesAmbientOcclusionAndAvailability) {
  // In each row the settings and the profile's answer disagree about ambient occlusion: the first
  // has no GTAO entry but the profile enables it, the second has GTAO=1 but the profile refuses
  // it.
  const struct {
    const char* settings;
    bool enable;
    bool available;
    const char* configure_call;
  } cases[] = {
      {"", true, false, "configure(enabled=0)"},
      {"[Overhaul]\r\nGTAO=1\r\n[Visuals]\r\nAnisotropicFiltering=0\r\n", false, true, "configure(enabled=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configure_call);
    ASSERT_NO_FATAL_FAILURE(write_settings(c.settings));
    // The journal outlives each device, and the previous one added its teardown calls when it went
    // out of scope at the end of the last pass.
    journal->calls.clear();
    journal->enable_ambient_occlusion = c.enable;
    journal->available = c.available;
    D3DPRESENT_PARAMETERS p = small_parameters(window.get());
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(p, &created), D3D_OK) << log();
    const testing::Com<IDirect3DDevice8> device(created);
    EXPECT_EQ(journal->calls, (Calls{c.configure_call, "available", "attach(16x16)"})) << journal->joined();
    const irbridge::RendererConfiguration& renderer = configuration(device.get());
    EXPECT_EQ(renderer.gtao.enabled, c.enable ? 1 : 0);
    EXPECT_EQ(renderer.profile_available, c.available ? 1 : 0);
    EXPECT_EQ(renderer.anisotropic_filtering, 0);
  }
}

TEST_F(PrimitiveDeviceTest, WithoutAProfileAmbientOcclusionStaysOff) {
  ASSERT_NO_FATAL_FAILURE(write_settings("[Overhaul]\r\nGTAO=1\r\n"));
  // Replaces the factory from SetUp, whose devices would get a recording profile.
  ASSERT_NO_FATAL_FAILURE(make_factory(nullptr));
  D3DPRESENT_PARAMETERS p = small_parameters(window.get());
  IDirect3DDevice8* created = nullptr;
  ASSERT_EQ(create(p, &created), D3D_OK) << log();
  const testing::Com<IDirect3DDevice8> device(created);
  EXPECT_EQ(configuration(device.get()).gtao.enabled, 0);
  EXPECT_EQ(configuration(device.get()).profile_available, 0);
}

TEST_F(PrimitiveDeviceTest, ARefusedCreationDestroysTheProfileUncalled) {
  D3DPRESENT_PARAMETERS p = small_parameters(window.get());
  // The device refuses a lockable back buffer, which makes creation fail after the profile has
  // been made.
  p.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
  IDirect3DDevice8* device = nullptr;
  EXPECT_EQ(create(p, &device), D3DERR_INVALIDCALL);
  // No configure or detach comes before the destruction, so a profile must cope with being
  // destroyed without ever being set up.
  EXPECT_EQ(journal->calls, (Calls{"destroyed"})) << journal->joined();
  EXPECT_EQ(journal->profiles_alive, 0);
}

}  // namespace
}  // namespace vorla::vk

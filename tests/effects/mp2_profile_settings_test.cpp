// The ambient occlusion settings a player (or a tuner) writes, from their
// keys in VORLA.ini to the effect the renderer composes: the device is made
// through the startup factory with the game's render profile, one world
// scene is drawn, and each value is read from the renderer's own account of
// the pass it ran (its extent, kernel, filter, radius, strength, view,
// temporal resolve and normals), so a key lost between the file and the
// renderer fails here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/effects/mp2_profile_fixture.h"

namespace vorla::games::mp2::testing {
namespace {

using vk::testing::occurrences;

constexpr UINT kSide = 32;

class GtaoSettingsTest : public RenderProfileTest {
 protected:
  // The device's own targets bound again, as a frame that sets its targets
  // does: the binding a scene names carries the normals target, which the
  // device's first binding lacks until a composition has replaced it.
  void bind_own_targets() {
    IDirect3DSurface8* out = nullptr;
    ASSERT_EQ(device->GetRenderTarget(&out), D3D_OK);
    const Com<IDirect3DSurface8> color(out);
    ASSERT_EQ(device->GetDepthStencilSurface(&out), D3D_OK);
    const Com<IDirect3DSurface8> depth(out);
    ASSERT_EQ(device->SetRenderTarget(color.get(), depth.get()), D3D_OK);
  }

  // A device under `sections` (whole sections after [Vulkan]'s own keys)
  // that draws one world scene of four draws and presents it; the log of
  // that device, once it is gone and every pass it asked for has run.
  std::string scene_log(const std::string& sections, std::size_t& applied_scenes) {
    write_settings(sections, "", 3);
    const std::size_t start = log().size();
    if (!HasFatalFailure()) open_device(kSide, kSide);
    if (!HasFatalFailure()) bind_own_targets();
    if (!HasFatalFailure()) begin_world_scene();
    if (!HasFatalFailure()) draw(4);
    if (!HasFatalFailure()) end_scene();
    if (HasFatalFailure()) return log();
    applied_scenes = ambient_occlusion().size();
    present();
    device.reset();
    return log().substr(start);
  }
};

// Every key takes a value other than its default in some row, and no two
// rows agree on a key, so a key lost on the way shows. The launcher writes
// GTAO, View=5 and the divisor (its quality: 4 low, 2 medium, 1 high); the
// other keys are for tuning by hand.
TEST_F(GtaoSettingsTest, EachKeyReachesThePassTheRendererComposes) {
  struct Row {
    const char* sections;
    // What the renderer says of the pass, or null when there is none.
    const char* resolution;
    const char* configured;
    const char* applied;
    const char* normals;
    int temporal;              // the session's scheduling line
    const char* clamp;         // the temporal resolve's line, or null without one
    const char* neighborhood;  // and its end
  };
  const Row rows[] = {
      {"[Overhaul]\r\nGTAO=1\r\n[GTAO]\r\nView=5\r\nResolutionDivisor=2\r\n",
       "GTAO resolution: output=32x32 AO=16x16 divisor=2 ",
       " radius=0.5 quality=2 denoise_passes=3 ",
       "GTAO applied: frames=1 size=32x32 samples=1 radius=0.5 strength=0.75 view=5 denoise_passes=3 smooth_radius=1 ",
       "GTAO normal source: attachment=1 ", 0, nullptr, nullptr},
      {"[Overhaul]\r\nGTAO=1\r\n[GTAO]\r\nView=5\r\nResolutionDivisor=4\r\nQuality=0\r\nDenoisePasses=2\r\n"
       "SmoothRadius=3\r\nRadiusHundredths=125\r\nStrength=40\r\nTemporal=1\r\nTemporalCurrentVarianceClamp=0\r\n"
       "TemporalCurrentNeighborhoodRadius=1\r\nAuthoredNormals=0\r\n",
       "GTAO resolution: output=32x32 AO=8x8 divisor=4 ",
       " radius=1.25 quality=0 denoise_passes=2 ",
       "GTAO applied: frames=1 size=32x32 samples=1 radius=1.25 strength=0.4 view=5 denoise_passes=2 smooth_radius=3 ",
       "GTAO normal source: attachment=0 ", 1,
       "GTAO temporal clamp: source=accumulated_history sigma_multiplier=",
       " neighborhood_radius=1 edge_limited=0 before_blend=0\r\n"},
      {"[Overhaul]\r\nGTAO=1\r\n[GTAO]\r\nView=3\r\nResolutionDivisor=1\r\nQuality=3\r\nDenoisePasses=1\r\n"
       "SmoothRadius=0\r\nRadiusHundredths=300\r\nStrength=100\r\nTemporal=1\r\nTemporalCurrentVarianceClamp=1\r\n"
       "TemporalCurrentNeighborhoodRadius=2\r\nAuthoredNormals=1\r\n",
       "GTAO resolution: output=32x32 AO=32x32 divisor=1 ",
       " radius=3 quality=3 denoise_passes=1 ",
       "GTAO applied: frames=1 size=32x32 samples=1 radius=3 strength=1 view=3 denoise_passes=1 smooth_radius=0 ",
       "GTAO normal source: attachment=1 ", 1,
       "GTAO temporal clamp: source=filtered_current_neighborhood sigma_multiplier=",
       " neighborhood_radius=2 edge_limited=1 before_blend=1\r\n"},
      {"[Overhaul]\r\nGTAO=0\r\n[GTAO]\r\nView=5\r\nResolutionDivisor=1\r\nTemporal=1\r\n", nullptr, nullptr, nullptr,
       nullptr, 1, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sections);
    std::size_t applied_scenes = 0;
    const std::string text = scene_log(row.sections, applied_scenes);
    ASSERT_FALSE(HasFatalFailure()) << text;
    EXPECT_EQ(occurrences(text, "Vulkan frame scheduling: "), 1u) << text;
    EXPECT_EQ(occurrences(text, " temporal=" + std::to_string(row.temporal) + "\r\n"), 1u) << text;
    if (row.applied == nullptr) {
      EXPECT_EQ(applied_scenes, 0u);
      EXPECT_EQ(occurrences(text, "GTAO resolution: "), 0u) << text;
      EXPECT_EQ(occurrences(text, "GTAO applied: "), 0u) << text;
      continue;
    }
    EXPECT_EQ(applied_scenes, 1u) << text;
    EXPECT_EQ(occurrences(text, row.resolution), 1u) << text;
    EXPECT_EQ(occurrences(text, "GTAO configured: "), 1u) << text;
    EXPECT_EQ(occurrences(text, row.configured), 1u) << text;
    EXPECT_EQ(occurrences(text, row.applied), 1u) << text;
    EXPECT_EQ(occurrences(text, row.normals), 1u) << text;
    if (row.clamp == nullptr) {
      EXPECT_EQ(occurrences(text, "GTAO temporal clamp: "), 0u) << text;
    } else {
      EXPECT_EQ(occurrences(text, row.clamp), 1u) << text;
      EXPECT_EQ(occurrences(text, row.neighborhood), 1u) << text;
    }
  }
}

}  // namespace
}  // namespace vorla::games::mp2::testing

// The game's render profile through the real Vulkan device: which scenes
// get ambient occlusion and with what camera, why a scene is refused, the
// effect camera phase and crosshair of each draw, the world vertex shaders,
// the world-target test and the diagnostic settings.

#include <gtest/gtest.h>

#include <string>

#include "tests/effects/mp2_profile_fixture.h"

namespace vorla::games::mp2::testing {
namespace {

using vk::testing::occurrences;

TEST_F(RenderProfileTest, AWorldSceneOfFourDrawsGetsAmbientOcclusionOnceWithItsCamera) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(begin_world_scene(0.875f));
  ASSERT_NO_FATAL_FAILURE(draw(4));
  ASSERT_NO_FATAL_FAILURE(end_scene());
  std::vector<SeenScope> applied = ambient_occlusion();
  ASSERT_EQ(applied.size(), 1u) << log();
  const SeenScope& ao = applied[0];
  EXPECT_EQ(ao.frame.width, 64u);
  EXPECT_EQ(ao.frame.height, 64u);
  EXPECT_EQ(projection_of(ao), perspective());
  EXPECT_EQ(ao.frame.depth_near, 0.0f);
  EXPECT_EQ(ao.frame.depth_far, 1.0f);
  EXPECT_EQ(ao.frame.frame_flags[0], 0) << "no capture";
  EXPECT_EQ(ao.clear_depth, 0.875f);
  EXPECT_EQ(ao.has_camera, 1);
  EXPECT_EQ(ao.camera, world_view());
  EXPECT_EQ(ao.frame_number, 0u);
  // The renderer composes nothing yet, and the line says so.
  EXPECT_EQ(occurrences(log(), "MP2 GTAO EndScene: frame=0 opaque=4 interleaved=0 nonopaque=0 color="), 1u) << log();
  EXPECT_NE(log().find("applied=0 target=64x64 output=64x64"), std::string::npos) << log();

  // A second EndScene of the same scene never applies again.
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(end_scene());
  EXPECT_TRUE(ambient_occlusion().empty());
  EXPECT_EQ(occurrences(log(), "MP2 GTAO scene skipped: frame=0 skipped=1 reasons=0 projection=1 programmable=2 "
                               "colored_fog=4 cleared=1 attempted=1 opaque=4 camera_draws=4 camera_valid=1"),
            1u)
      << log();
  ASSERT_NO_FATAL_FAILURE(present());

  // The next frame counts again from its own clear.
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(draw(5));
  ASSERT_NO_FATAL_FAILURE(end_scene());
  applied = ambient_occlusion();
  ASSERT_EQ(applied.size(), 1u) << log();
  EXPECT_EQ(applied[0].frame_number, 1u);
  EXPECT_EQ(occurrences(log(), "MP2 GTAO EndScene: frame=1 opaque=5 "), 1u) << log();
}

TEST_F(RenderProfileTest, ScenesWithTooFewOrUncountedDrawsAreNotApplied) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Three accepted draws are skipped, with a line.
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(draw(3));
  ASSERT_NO_FATAL_FAILURE(end_scene());
  EXPECT_TRUE(ambient_occlusion().empty());
  EXPECT_EQ(occurrences(log(), "MP2 GTAO scene skipped: frame=0 skipped=1 reasons=0 projection=1 programmable=2 "
                               "colored_fog=4 cleared=1 attempted=1 opaque=3 "),
            1u)
      << log();
  ASSERT_NO_FATAL_FAILURE(present());

  // None: neither applied nor logged.
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(end_scene());
  ASSERT_NO_FATAL_FAILURE(present());

  // Draws before a whole-target depth clear are not counted: here a clear
  // of a part of the target.
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  const D3DRECT part{0, 0, 32, 64};
  ASSERT_EQ(device->Clear(1, &part, D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(draw(4));
  ASSERT_NO_FATAL_FAILURE(end_scene());
  ASSERT_NO_FATAL_FAILURE(present());

  // Nor draws after the scene's target changed.
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  IDirect3DSurface8* out = nullptr;
  ASSERT_EQ(device->GetRenderTarget(&out), D3D_OK);
  const Com<IDirect3DSurface8> color(out);
  ASSERT_EQ(device->GetDepthStencilSurface(&out), D3D_OK);
  const Com<IDirect3DSurface8> depth(out);
  ASSERT_EQ(device->SetRenderTarget(color.get(), nullptr), D3D_OK);
  ASSERT_EQ(device->SetRenderTarget(color.get(), depth.get()), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(draw(4));
  ASSERT_NO_FATAL_FAILURE(end_scene());

  EXPECT_TRUE(ambient_occlusion().empty()) << log();
  EXPECT_EQ(occurrences(log(), "MP2 GTAO scene skipped"), 1u) << log();
}

}  // namespace
}  // namespace vorla::games::mp2::testing

// The model shadow's light matrix and warp rows, as value tables.

#include "runtime/effects/sun/model_shadow_matrix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "runtime/effects/sun/sun_math.h"
#include "tests/effects/sun/sun_test_matrices.h"

namespace vorla::vk::sun {
namespace {

// Not of unit length (its square is 0.77), so the matrix builder has to cope with an unnormalised
// direction.
constexpr Float3 kSun = {0.3f, 0.8f, 0.2f};

// Kept in double and far from zero, so that mixing absolute positions with origin-relative ones
// shows up as a large error.
constexpr Double3 kOrigin = {1000.0, 20.0, -500.0};
constexpr Float3 kRelativeEye = {2.0f, 1.5f, -3.0f};
constexpr double kYaw = 0.4;

// A camera at kOrigin + kRelativeEye looking along a yawed -z; its inverse
// rows take clip space to positions relative to kOrigin.
ModelShadowCamera test_camera() {
  ModelShadowCamera camera;
  camera.origin = kOrigin;
  // The view takes the absolute eye, (1002, 21.5, -503), while the inverse rows below are built
  // from the relative eye. That is why unprojected points come out relative to the origin.
  camera.view = view_at(static_cast<float>(kOrigin[0] + kRelativeEye[0]), static_cast<float>(kOrigin[1] + kRelativeEye[1]),
                        static_cast<float>(kOrigin[2] + kRelativeEye[2]), kYaw);
  camera.projection = perspective(0.1, 100.0, 1.2);
  const Matrix4f relative = view_at(kRelativeEye[0], kRelativeEye[1], kRelativeEye[2], kYaw);
  EXPECT_TRUE(inverse_rows_of(relative, camera.projection, camera.inverse_rows));
  return camera;
}

ModelFocusSettings settings(float focus_far = 6.0f, uint32_t resolution = 1024) {
  return {resolution, focus_far, 0.01f, false};
}

// For checks that need only the verdict; both matrices are thrown away.
bool build(const ModelShadowCamera& camera, const ModelFocusSettings& focus) {
  float light[16];
  float warp[kModelWarpValues];
  return build_model_shadow_matrix(camera, kSun, focus, light, warp);
}

TEST(ModelShadowMatrix, RefusesAnythingButARightHandedPerspectiveAndAFarSliceWithinTenUnits) {
  struct Case {
    const char* name;
    size_t element;
    float value;
  };
  // Each case overwrites one element of a projection that is accepted as it stands, so a refusal
  // can only come from that element.
  const Case projections[] = {
      {"mirrored x", 0, -1.2f},   {"sheared", 1, 0.1f},        {"sheared y", 4, 0.1f},
      {"w from x", 3, 0.5f},      {"w from y", 7, 0.5f},       {"orthographic w", 15, 1.0f},
      {"left-handed", 11, 1.0f},  {"depth grows", 10, 0.5f},   {"near behind", 14, 0.5f},
  };
  const ModelShadowCamera base = test_camera();
  ASSERT_TRUE(build(base, settings()));
  for (const Case& c : projections) {
    ModelShadowCamera camera = base;
    camera.projection[c.element] = c.value;
    float light[16];
    float warp[kModelWarpValues];
    // Filled with 7 so that the zeros expected after a refusal must have been written by the call.
    std::fill(std::begin(light), std::end(light), 7.0f);
    std::fill(std::begin(warp), std::end(warp), 7.0f);
    EXPECT_FALSE(build_model_shadow_matrix(camera, kSun, settings(), light, warp)) << c.name;
    // A refusal still leaves cleared outputs with the raster row.
    EXPECT_EQ(light[0], 0.0f) << c.name;
    EXPECT_EQ(warp[0], 0.0f) << c.name;
    EXPECT_EQ(warp[16], 1.0f) << c.name;
    EXPECT_EQ(warp[17], -1.0f) << c.name;
  }

  // Ten units is still accepted, so the limit is inclusive.
  EXPECT_TRUE(build(base, settings(10.0f)));
  EXPECT_FALSE(build(base, settings(10.01f)));
  EXPECT_FALSE(build(base, settings(0.05f)));  // in front of the near plane
  // Every ordered comparison with NaN is false, so a test that only rejects values above the limit
  // would let it through.
  EXPECT_FALSE(build(base, settings(NAN)));
  EXPECT_TRUE(build(base, settings(6.0f, 2048)));
  ModelShadowCamera far_away = base;
  far_away.origin[1] = INFINITY;
  EXPECT_FALSE(build(far_away, settings()));
}

TEST(ModelShadowMatrix, WarpRowsTakeClipCornersWhereTheLightMatrixTakesTheirPositions) {
  const ModelShadowCamera camera = test_camera();
  float light[16];
  float warp[kModelWarpValues];
  ASSERT_TRUE(build_model_shadow_matrix(camera, kSun, settings(), light, warp));
  EXPECT_EQ(warp[16], 1.0f);
  EXPECT_EQ(warp[17], -1.0f);
  EXPECT_EQ(warp[18], 0.0f);
  EXPECT_EQ(warp[19], 0.0f);

  // Clip depth 0.98 is only about 4.8 units ahead with planes at 0.1 and 100, so all samples lie
  // within the 6-unit focus distance.
  for (float z : {0.0f, 0.5f, 0.98f}) {
    for (float y : {-1.0f, 1.0f}) {
      for (float x : {-1.0f, 1.0f}) {
        const double clip[4] = {x, y, z, 1.0};
        double world[4] = {};
        for (size_t k = 0; k < 4; ++k) {
          // The inverse rows multiply a column vector, giving a homogeneous position that still
          // has to be divided by its w.
          for (size_t j = 0; j < 4; ++j) world[k] += double{camera.inverse_rows[k * 4 + j]} * clip[j];
        }
        double expected[4] = {};
        double warped[4] = {};
        for (size_t i = 0; i < 4; ++i) {
          // The light matrix is applied to a row vector, hence the index k * 4 + i, whereas the
          // warp rows below take a column vector with i * 4 + j. Swapping either layout breaks the
          // agreement.
          for (size_t k = 0; k < 4; ++k) expected[i] += world[k] / world[3] * light[k * 4 + i];
          for (size_t j = 0; j < 4; ++j) warped[i] += double{warp[i * 4 + j]} * clip[j];
        }
        for (size_t i = 0; i < 3; ++i) {
          // The two paths may differ by a common factor, since only one divides by the world w, so
          // they are compared after their own perspective divide.
          EXPECT_NEAR(warped[i] / warped[3], expected[i] / expected[3], 1e-3) << x << " " << y << " " << z;
        }
      }
    }
  }
}

TEST(ModelShadowMatrix, TheNearSliceLiesInsideTheMap) {
  const ModelShadowCamera camera = test_camera();
  float light[16];
  float warp[kModelWarpValues];
  ASSERT_TRUE(build_model_shadow_matrix(camera, kSun, settings(4.0f), light, warp));
  // A point 3 units ahead of the camera on its axis, relative to the origin.
  const Double3 ahead = {kRelativeEye[0] - 3.0 * std::sin(kYaw), double{kRelativeEye[1]},
                         kRelativeEye[2] - 3.0 * std::cos(kYaw)};
  Matrix4d light_d{};
  for (size_t i = 0; i < 16; ++i) light_d[i] = light[i];
  Double3 mapped{};
  ASSERT_TRUE(transform_point(light_d, ahead[0], ahead[1], ahead[2], mapped));
  EXPECT_LE(std::fabs(mapped[0]), 1.0);
  EXPECT_LE(std::fabs(mapped[1]), 1.0);
  // Depth runs from 0 to 1, unlike x and y, which run from -1 to 1.
  EXPECT_GE(mapped[2], 0.0);
  EXPECT_LE(mapped[2], 1.0);
}

}  // namespace
}  // namespace vorla::vk::sun

/*
 * Checks the cascade fitter and the matrix, vector and half-float helpers beside it against values
 * worked out by hand. Most fitter tests start from the settings of four_cascades, change one
 * thing, and fit for a camera made by view_at and perspective. Matrices are applied to row
 * vectors, so translation sits in elements 12 to 14 and a view is multiplied by its projection on
 * the right. A refused fit must also clear its output, which is why refusals are tried on a set
 * filled with leftovers.
 */
#include "runtime/effects/sun/sun_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/effects/sun/sun_test_matrices.h"

namespace vorla::vk::sun {
namespace {

// The depth the fitter computes for view depth `z` (widened, divided by w).
double projected_depth(const Matrix4f& p, double z) {
  // The camera looks down negative z, so a view depth of z is the point at -z. Doubles keep this
  // check from adding float rounding of its own.
  return (-z * static_cast<double>(p[10]) + static_cast<double>(p[14])) / (-z * static_cast<double>(p[11]));
}

// Valid settings for near 1 and far 100, matching the projections the tests pass with them. Tests
// copy them and edit single fields.
CascadeSettings four_cascades() {
  CascadeSettings s;
  s.cascade_count = 4;
  for (uint32_t& r : s.resolutions) r = 1024;
  s.near_depth = 1.0;
  s.far_depth = 100.0;
  s.split_lambda = 0.5;
  s.overlap = 0.1;
  s.caster_extension = 10.0;
  s.margin = 1.0;
  s.snap_step = 1.0;
  // Exactly the cost of four 1024 x 1024 maps at four bytes per texel, 16 MiB, so a larger map or
  // a smaller budget no longer fits.
  s.byte_budget = 4ull * 1024 * 1024 * 4;
  return s;
}

// Unit length, as 0.36 + 0.64 = 1. It has no x part, which makes the light's right axis +x, and
// its z stays inside the 0.95 limit where the auxiliary axis changes.
const Double3 kSlantedSun{0.0, 0.6, -0.8};

// A set with every field dirty, so that a refusal can be seen clearing it.
SunCascadeSet dirty_set() {
  SunCascadeSet set;
  set.count = 3;
  set.total_bytes = 99;
  set.cascades[0].resolution = 7;
  set.cascades[1].light_matrix[0] = 5.0f;
  return set;
}

// Looks at the same fields that dirty_set fills, so a field added to one belongs in the other too.
void expect_cleared(const SunCascadeSet& set) {
  EXPECT_EQ(set.count, 0u);
  EXPECT_EQ(set.total_bytes, 0u);
  EXPECT_EQ(set.cascades[0].resolution, 0u);
  EXPECT_EQ(set.cascades[1].light_matrix[0], 0.0f);
}

TEST(SunCascadeSettings, RangeLimitsAreInclusiveWhereTheyShouldBe) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(CascadeSettings&);
    bool valid;
  };
  const Case cases[] = {
      {"resolution 16384", [](CascadeSettings& s) { s.resolutions[0] = 16384; }, true},
      {"resolution 32", [](CascadeSettings& s) { s.resolutions[1] = 32; }, true},
      {"resolution 16385", [](CascadeSettings& s) { s.resolutions[2] = 16385; }, false},
      {"resolution 48", [](CascadeSettings& s) { s.resolutions[3] = 48; }, false},
      {"far 100000", [](CascadeSettings& s) { s.far_depth = 100000.0; }, true},
      {"far 100000.001", [](CascadeSettings& s) { s.far_depth = 100000.001; }, false},
      {"overlap 0.25", [](CascadeSettings& s) { s.overlap = 0.25; }, true},
      {"overlap 0.2501", [](CascadeSettings& s) { s.overlap = 0.2501; }, false},
      {"near 0", [](CascadeSettings& s) { s.near_depth = 0.0; }, false},
      {"near equals far", [](CascadeSettings& s) { s.near_depth = 100.0; }, false},
      {"lambda NaN", [](CascadeSettings& s) { s.split_lambda = std::nan(""); }, false},
      {"snap 0", [](CascadeSettings& s) { s.snap_step = 0.0; }, false},
      {"count 5", [](CascadeSettings& s) { s.cascade_count = 5; }, false},
      {"unused resolution ignored",
       [](CascadeSettings& s) {
         // Only the first two resolutions are in use, so the 3 in the last slot, which is no power
         // of two, must not matter.
         s.cascade_count = 2;
         s.resolutions[3] = 3;
       },
       true},
      {"explicit splits",
       [](CascadeSettings& s) {
         s.use_explicit_splits = true;
         // Four cascades have three inner boundaries, so exactly three splits are needed.
         s.explicit_split_count = 3;
         s.explicit_splits[0] = 5.0;
         s.explicit_splits[1] = 20.0;
         s.explicit_splits[2] = 60.0;
       },
       true},
      {"explicit split count short",
       [](CascadeSettings& s) {
         s.use_explicit_splits = true;
         s.explicit_split_count = 2;
         s.explicit_splits[0] = 5.0;
         s.explicit_splits[1] = 20.0;
       },
       false},
      {"explicit splits not increasing",
       [](CascadeSettings& s) {
         s.use_explicit_splits = true;
         s.explicit_split_count = 3;
         s.explicit_splits[0] = 20.0;
         // Equal neighbours would leave a slice of zero depth, so the splits must strictly
         // increase.
         s.explicit_splits[1] = 20.0;
         s.explicit_splits[2] = 60.0;
       },
       false},
      {"explicit split at far",
       [](CascadeSettings& s) {
         s.use_explicit_splits = true;
         s.explicit_split_count = 3;
         s.explicit_splits[0] = 5.0;
         s.explicit_splits[1] = 20.0;
         // The last split has to stay below the far depth of 100, or the fourth cascade would have
         // nothing to cover.
         s.explicit_splits[2] = 100.0;
       },
       false},
  };
  for (const Case& c : cases) {
    CascadeSettings s = four_cascades();
    c.edit(s);
    EXPECT_EQ(validate_cascade_settings(s), c.valid) << c.name;
    SunCascadeSet set = dirty_set();
    const bool fitted = fit_sun_cascades(view_at(0, 0, 0), perspective(1.0, 100.0), kSlantedSun, s, set);
    // The fit is checked only for invalid settings, because valid ones may still exceed the
    // budget: a single 16384 map costs 1 GiB against the 16 MiB allowed.
    if (!c.valid) {
      EXPECT_FALSE(fitted) << c.name;
      expect_cleared(set);
    }
  }
}

// A single cascade has no inner split, so lambda has nothing to place and there is no next cascade
// to blend into.
TEST(SunCascadeFit, OneCascadeEndsItsBlendAtFarWhateverTheLambda) {
  for (const double lambda : {0.0, 0.5, 1.0}) {
    CascadeSettings s = four_cascades();
    s.cascade_count = 1;
    s.split_lambda = lambda;
    SunCascadeSet set;
    ASSERT_TRUE(fit_sun_cascades(view_at(0, 0, 0), perspective(1.0, 100.0), kSlantedSun, s, set));
    EXPECT_EQ(set.count, 1u);
    EXPECT_EQ(set.cascades[0].split_far, 100.0);
    EXPECT_EQ(set.cascades[0].blend_begin, 100.0);
    EXPECT_EQ(set.cascades[0].blend_end, 100.0);
    EXPECT_EQ(set.total_bytes, 1024u * 1024u * 4u);
  }
}

TEST(SunCascadeFit, SplitsFollowTheLambdaBlendOfUniformAndLogarithmic) {
  // near 1, far 100, four cascades: uniform 1 + 99 j / 4, logarithmic 100^(j / 4).
  struct Case {
    double lambda;
    double splits[3];
  };
  // Lambda weighs the logarithmic split against the uniform one. At 0.5 the first split is (25.75
  // + 3.1623) / 2 = 14.4561.
  const Case cases[] = {
      {0.0, {25.75, 50.5, 75.25}},
      {1.0, {3.1622776601683795, 10.0, 31.622776601683793}},
      {0.5, {14.456138830084190, 30.25, 53.436388300841897}},
  };
  for (const Case& c : cases) {
    CascadeSettings s = four_cascades();
    s.split_lambda = c.lambda;
    SunCascadeSet set;
    ASSERT_TRUE(fit_sun_cascades(view_at(0, 0, 0), perspective(1.0, 100.0), kSlantedSun, s, set));
    ASSERT_EQ(set.count, 4u);
    EXPECT_EQ(set.cascades[0].split_near, 1.0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(set.cascades[i].split_far, c.splits[i], 1e-9) << c.lambda;
      // Compared exactly: neighbouring slices share one split value, so no depth falls between
      // them.
      EXPECT_EQ(set.cascades[i + 1].split_near, set.cascades[i].split_far);
      // The band at an inner split is the overlap of the slice before it.
      const double band = 0.1 * (set.cascades[i].split_far - set.cascades[i].split_near);
      // At lambda 0 the first slice runs from 1 to 25.75, so the band is 2.475. Its blend ends at
      // 28.225, and the next cascade is fitted from 23.275, so both cover the band around the
      // split.
      EXPECT_NEAR(set.cascades[i].blend_end - set.cascades[i].split_far, band, 1e-9);
      EXPECT_NEAR(set.cascades[i + 1].fit_near, set.cascades[i].split_far - band, 1e-9);
    }
    EXPECT_EQ(set.cascades[3].split_far, 100.0);
    // The outer ends are not widened by the overlap, since no cascade lies beyond them.
    EXPECT_EQ(set.cascades[0].fit_near, 1.0);
    EXPECT_EQ(set.cascades[3].fit_far, 100.0);
  }
}

TEST(SunCascadeFit, EveryCornerLandsInsideItsLightVolume) {
  CascadeSettings s = four_cascades();
  SunCascadeSet set;
  ASSERT_TRUE(fit_sun_cascades(view_at(30, 4, -12, 0.7), perspective(1.0, 100.0, 0.8), {0.3, -0.4, -0.85}, s, set));
  for (uint32_t i = 0; i < set.count; ++i) {
    const SunCascade& cascade = set.cascades[i];
    for (const Double3& corner : cascade.corners) {
      double v[3];
      for (int c = 0; c < 3; ++c) {
        // Row vector times matrix, with w taken as 1 because the light matrix is affine.
        v[c] = corner[0] * cascade.light_matrix[static_cast<size_t>(c)] +
               corner[1] * cascade.light_matrix[static_cast<size_t>(4 + c)] +
               corner[2] * cascade.light_matrix[static_cast<size_t>(8 + c)] +
               cascade.light_matrix[static_cast<size_t>(12 + c)];
      }
      // The light volume spans -1 to 1 in x and y and 0 to 1 in depth. The slack allows for the
      // rounding of a matrix stored as floats.
      EXPECT_LE(std::fabs(v[0]), 1.0 + 1e-5) << i;
      EXPECT_LE(std::fabs(v[1]), 1.0 + 1e-5) << i;
      EXPECT_GE(v[2], -1e-5) << i;
      EXPECT_LE(v[2], 1.0 + 1e-5) << i;
    }
    EXPECT_GT(cascade.texel_size, 0.0);
    EXPECT_GT(cascade.depth_range, 0.0);
  }
}

TEST(SunCascadeFit, AuxiliaryAxisSwitchesAboveZ095) {
  // This direction normalises to exactly z = -0.95.
  const Double3 at_limit{0.3122498999199199, 0.0, -0.95};
  SunCascadeSet set;
  CascadeSettings s = four_cascades();
  s.cascade_count = 1;
  ASSERT_TRUE(fit_sun_cascades(view_at(0, 0, 0), perspective(1.0, 100.0), at_limit, s, set));
  // The test sits on the limit only if normalising leaves z at exactly -0.95, hence an exact
  // comparison that stops the test.
  ASSERT_EQ(set.cascades[0].direction[2], -0.95);
  // Auxiliary (0, 0, 1): right lies in the xy plane.
  EXPECT_NEAR(set.cascades[0].right[0], 0.0, 1e-12);
  // (0, 0, 1) x -d with -d = (-0.3122, 0, 0.95) is (0, -0.3122, 0), which normalises to -y. The
  // limit itself therefore still uses the z axis.
  EXPECT_NEAR(set.cascades[0].right[1], -1.0, 1e-12);
  EXPECT_NEAR(set.cascades[0].right[2], 0.0, 1e-12);

  // Nearer to the z axis a cross product with (0, 0, 1) shrinks towards zero and gives no
  // dependable direction, so the y axis takes over.
  ASSERT_TRUE(fit_sun_cascades(view_at(0, 0, 0), perspective(1.0, 100.0), {0.2, 0.0, -0.98}, s, set));
  // Auxiliary (0, 1, 0): right = (0, 1, 0) x -d has no y.
  EXPECT_GT(set.cascades[0].right[0], 0.9);
  // With -d = (-0.2, 0, 0.98) the product is (0.98, 0, 0.2), already close to unit length.
  EXPECT_NEAR(set.cascades[0].right[1], 0.0, 1e-12);
  EXPECT_GT(set.cascades[0].right[2], 0.1);
}

// Snapping keeps the map's texels on a fixed grid in the light's space, so shadow edges do not
// shimmer when the camera moves by less than a texel.
TEST(SunCascadeFit, SnappedCentreMovesOnlyInWholeTexels) {
  // With this sun, right is +x and the camera on the z axis centres at 0.
  CascadeSettings s = four_cascades();
  s.cascade_count = 1;
  SunCascadeSet base;
  ASSERT_TRUE(fit_sun_cascades(view_at(0, 0, 0), perspective(1.0, 100.0), kSlantedSun, s, base));
  const SunCascade& a = base.cascades[0];
  ASSERT_NEAR(a.right[0], 1.0, 1e-12);
  const double texel = a.texel_size;
  const double centre = (a.bounds_min[0] + a.bounds_max[0]) / 2;
  EXPECT_EQ(centre, 0.0);

  SunCascadeSet nudged;
  // A move of 0.4 texel rounds back to the same grid point, so the centre must be identical, not
  // merely close. The texel size must not change either, or the grid itself would shift.
  ASSERT_TRUE(fit_sun_cascades(view_at(static_cast<float>(0.4 * texel), 0, 0), perspective(1.0, 100.0), kSlantedSun,
                               s, nudged));
  EXPECT_EQ(nudged.cascades[0].texel_size, texel);
  EXPECT_EQ((nudged.cascades[0].bounds_min[0] + nudged.cascades[0].bounds_max[0]) / 2, centre);

  // A whole texel of movement carries the centre to the next grid point. The exact result holds
  // even if the cast to float puts the camera slightly off that step, as snapping removes the
  // difference.
  SunCascadeSet moved;
  ASSERT_TRUE(
      fit_sun_cascades(view_at(static_cast<float>(texel), 0, 0), perspective(1.0, 100.0), kSlantedSun, s, moved));
  EXPECT_EQ(moved.cascades[0].texel_size, texel);
  EXPECT_EQ((moved.cascades[0].bounds_min[0] + moved.cascades[0].bounds_max[0]) / 2, centre + texel);
}

TEST(SunCascadeFit, RefusesViewsAndProjectionsItCannotTrust) {
  Matrix4f mirrored = view_at(0, 0, 0);
  // Flips one axis, which keeps its length but turns the rotation into a reflection.
  mirrored[0] = -1.0f;
  Matrix4f scaled = view_at(0, 0, 0);
  // Stretches one axis by a thousandth, so the view is no longer rigid.
  scaled[0] = 1.001f;
  Matrix4f behind = perspective(1.0, 100.0);
  behind[10] += 0.0001f;  // near maps to -0.0001
  // Confirms that the edit survived float rounding, so that the refusal below really tests the
  // near depth.
  ASSERT_LT(projected_depth(behind, 1.0), -9e-5);

  for (const Matrix4f* view : {&mirrored, &scaled}) {
    SunCascadeSet set = dirty_set();
    EXPECT_FALSE(fit_sun_cascades(*view, perspective(1.0, 100.0), kSlantedSun, four_cascades(), set));
    expect_cleared(set);
  }
  SunCascadeSet set = dirty_set();
  EXPECT_FALSE(fit_sun_cascades(view_at(0, 0, 0), behind, kSlantedSun, four_cascades(), set));
  expect_cleared(set);
}

TEST(SunCascadeFit, FarDepthAtTheToleranceStillFits) {
  // Shift the depth so that far maps to 1.00001 as closely as floats allow
  // from below.
  Matrix4f beyond = perspective(1.0, 100.0);
  // Lowering this element raises the projected depth by the same amount. If that lands past the
  // limit, the loop steps the float back towards 1, about 1.2e-7 at a time.
  beyond[10] = static_cast<float>(static_cast<double>(beyond[10]) - 1e-5);
  while (projected_depth(beyond, 100.0) > 1.00001) beyond[10] = std::nextafter(beyond[10], 1.0f);
  // Makes sure the loop stopped just under the limit; a depth well inside the tolerance would
  // prove little.
  ASSERT_GT(projected_depth(beyond, 100.0), 1.0000095);
  SunCascadeSet set;
  EXPECT_TRUE(fit_sun_cascades(view_at(0, 0, 0), beyond, kSlantedSun, four_cascades(), set));
}

TEST(SunCascadeFit, ByteBudgetIsChargedCascadeByCascade) {
  CascadeSettings s = four_cascades();
  s.byte_budget = 4ull * 1024 * 1024 * 4;
  SunCascadeSet set;
  EXPECT_TRUE(fit_sun_cascades(view_at(0, 0, 0), perspective(1.0, 100.0), kSlantedSun, s, set));
  EXPECT_EQ(set.total_bytes, s.byte_budget);
  // One byte short: the first three maps fit in 12 MiB and the fourth does not. The whole set is
  // then refused and cleared, not cut to three cascades.
  s.byte_budget -= 1;
  set = dirty_set();
  EXPECT_FALSE(fit_sun_cascades(view_at(0, 0, 0), perspective(1.0, 100.0), kSlantedSun, s, set));
  expect_cleared(set);
}

TEST(SunMatrices, FitterAcceptsSmallerPivotsThanTheRest) {
  Matrix4f m{};
  m[0] = 1.0f;
  m[5] = 1.0f;
  // Lies between the two pivot limits: too small for the default, large enough for the fitter's.
  m[10] = 1e-13f;
  m[15] = 1.0f;
  Matrix4f inverse{};
  EXPECT_FALSE(invert_float_matrix(m, inverse));
  Matrix4d wide{};
  EXPECT_FALSE(invert_matrix(m, wide));
  ASSERT_TRUE(invert_matrix(m, wide, kFitterPivotLimit));
  // Compared with the widened float and not with 1e13, since 1e-13 has no exact float value.
  EXPECT_DOUBLE_EQ(wide[10], 1.0 / static_cast<double>(m[10]));
}

TEST(SunMatrices, InversionRefusesNonFiniteInput) {
  Matrix4f m = view_at(1, 2, 3);
  // Comparing a NaN with a limit gives false, so a test for small pivots alone could let it
  // through.
  m[6] = std::nanf("");
  Matrix4d out{};
  EXPECT_FALSE(invert_matrix(m, out));
}

TEST(SunMatrices, TransformPointRefusesAVanishingW) {
  Matrix4d m{};
  m[0] = m[5] = m[10] = 1.0;
  // This element alone becomes w. Under the default limit the point is refused; under the fitter's
  // limit x becomes 1 / 1e-13 = 1e13.
  m[15] = 1e-13;
  Double3 out{};
  EXPECT_FALSE(transform_point(m, 1.0, 2.0, 3.0, out));
  EXPECT_TRUE(transform_point(m, 1.0, 2.0, 3.0, out, kFitterPivotLimit));
  EXPECT_NEAR(out[0], 1e13, 1e3);
}

TEST(SunMatrices, CameraPositionIsTheEye) {
  Float3 eye{};
  // With a yaw the view's translation is not simply the negated eye, so the rotation has to be
  // undone to recover it.
  ASSERT_TRUE(camera_position_from_view(view_at(12.5f, -3.0f, 40.0f, 0.6), eye));
  EXPECT_NEAR(eye[0], 12.5f, 1e-4);
  EXPECT_NEAR(eye[1], -3.0f, 1e-4);
  EXPECT_NEAR(eye[2], 40.0f, 1e-4);
}

TEST(SunMatrices, CameraRelativeInverseReconstructsOffsetsFromTheEye) {
  // An eye thousands of units from the origin, where neighbouring floats are up to about 5e-4
  // apart. Working relative to the eye keeps such large coordinates out of the result.
  const Float3 eye{3000.0f, 25.0f, -4200.0f};
  const Matrix4f view = view_at(eye[0], eye[1], eye[2], 0.4);
  const Matrix4f projection = perspective(0.5, 500.0, 1.2);
  Matrix4f vp{};
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      double sum = 0.0;
      // Row-vector order, view before projection, summed in double and narrowed once per element.
      for (size_t k = 0; k < 4; ++k) sum += static_cast<double>(view[r * 4 + k]) * projection[k * 4 + c];
      vp[r * 4 + c] = static_cast<float>(sum);
    }
  }
  Matrix4f relative{};
  ASSERT_TRUE(camera_relative_inverse(vp, eye, relative));

  const double offset[3] = {4.0, -1.5, -9.0};  // in front of the camera after the yaw
  const double p[3] = {eye[0] + offset[0], eye[1] + offset[1], eye[2] + offset[2]};
  double clip[4];
  // Projects the world position with w = 1; the matrix under test should lead back to the offset
  // and not to this position.
  for (size_t c = 0; c < 4; ++c) clip[c] = p[0] * vp[c] + p[1] * vp[4 + c] + p[2] * vp[8 + c] + vp[12 + c];
  double back[4];
  for (size_t c = 0; c < 4; ++c) {
    // Dividing by the clip w scales all four components alike, so it cancels in the division by
    // back[3] below.
    back[c] = (clip[0] * relative[c] + clip[1] * relative[4 + c] + clip[2] * relative[8 + c] +
               clip[3] * relative[12 + c]) /
              clip[3];
  }
  for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(back[c] / back[3], offset[c], 2e-3) << c;
  const Float3 bad{std::nanf(""), 0.0f, 0.0f};
  EXPECT_FALSE(camera_relative_inverse(vp, bad, relative));
}

TEST(SunMatrices, NormalizeRefusesTinyAndNonFiniteDirections) {
  Double3 tiny{1e-13, 0.0, 0.0};
  EXPECT_FALSE(normalize_direction(tiny));
  // Dividing infinity by its own infinite length would give NaN, so it must be refused beforehand.
  Double3 infinite{INFINITY, 0.0, 0.0};
  EXPECT_FALSE(normalize_direction(infinite));
  // A 3-4-5 triangle: length 5, hence 0.6 and 0.8.
  Double3 fine{3.0, 0.0, 4.0};
  ASSERT_TRUE(normalize_direction(fine));
  EXPECT_DOUBLE_EQ(fine[0], 0.6);
  EXPECT_DOUBLE_EQ(fine[2], 0.8);
}

TEST(SunHalfFloat, WidensEveryClassOfValue) {
  struct Case {
    uint16_t half;
    float value;
  };
  // The bit patterns cover normal, zero, subnormal, largest finite and infinite values. For
  // example 0x3555 has exponent 13 and mantissa 341, which gives (1 + 341 / 1024) x 2^-2 =
  // 0.333251953125.
  const Case cases[] = {
      {0x3C00, 1.0f},          {0xBC00, -1.0f},   {0x0000, 0.0f},          {0x3555, 0.333251953125f},
      {0x0001, 0x1p-24f},      {0x03FF, 0x3FFp-24f}, {0x7BFF, 65504.0f},
      {0x7C00, INFINITY},      {0xFC00, -INFINITY},
  };
  for (const Case& c : cases) EXPECT_EQ(half_to_float(c.half), c.value) << std::hex << c.half;
  // Negative zero compares equal to zero, so only the sign bit shows that it was kept.
  EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
  // Any non-zero mantissa under the top exponent is a NaN, of either sign.
  for (const uint16_t nan : {uint16_t{0x7C01}, uint16_t{0x7E00}, uint16_t{0xFFFF}}) {
    EXPECT_TRUE(std::isnan(half_to_float(nan))) << std::hex << nan;
  }
}

}  // namespace
}  // namespace vorla::vk::sun

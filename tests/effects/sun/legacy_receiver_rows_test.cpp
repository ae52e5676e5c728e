/*
 * Checks the normal rows that legacy_receiver_rows derives from a camera matrix and a draw matrix.
 * The first test feeds products that are affine and invertible and compares the result with the
 * inverse of the upper 3 x 3 over w. The second gives one unsuitable input per case and expects
 * the default rows, whose first control word is 0 instead of 1.
 */
#include "runtime/effects/sun/legacy_receiver_rows.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace vorla::vk::sun {
namespace {

using Matrix = std::array<float, 16>;

// Matrices here are row-major with the translation in elements 3, 7 and 11, and the last row in
// elements 12 to 15.
constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Kind 2 is what the rows are computed for; the view count and reserved words keep their defaults.
ir::EffectCamera receiver_camera(const Matrix& rows = kIdentity) {
  ir::EffectCamera camera;
  camera.matrix = rows;
  camera.kind = 2;
  return camera;
}

// Comparing with a default object alone would pass whatever the defaults were, so the control
// words are also checked by value.
void expect_default(const ReceiverNormalRows& rows) {
  EXPECT_EQ(rows, ReceiverNormalRows{});
  EXPECT_EQ(rows.control[0], 0u);
  EXPECT_EQ(rows.control[1], 1u);
}

TEST(LegacyReceiverRows, AnAffineProductGivesTheRowsOfTheInverse) {
  struct Case {
    const char* name;
    Matrix camera;
    Matrix draw;
    float expected[3][3];
  };
  // In the scale case 2, 4 and 8 over a w of 2 give 1, 2 and 4, whose inverses are 1, 0.5 and
  // 0.25. Leaving out the division by w would halve every row.
  const Case cases[] = {
      // Upper 3 x 3 over w (2): diag(1, 2, 4); the translation column plays no part.
      {"scale with translation", kIdentity, {2, 0, 0, 5, 0, 4, 0, 6, 0, 0, 8, 7, 0, 0, 0, 2},
       {{1, 0, 0}, {0, 0.5f, 0}, {0, 0, 0.25f}}},
      // A shear shows the orientation: the inverse of [[1 2 0][0 1 0][0 0 1]].
      {"shear", kIdentity, {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
       {{1, -2, 0}, {0, 1, 0}, {0, 0, 1}}},
      // The camera rows come first in the product: a camera scale of 2 on x
      // with a draw scale of 4 on y.
      {"camera times draw", {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
       {1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {{0.5f, 0, 0}, {0, 0.25f, 0}, {0, 0, 1}}},
      // A last row that cancels to rounding (2^-23 of a magnitude of 2) is
      // affine.
      {"cancellation within tolerance", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1},
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.99999988f, 0, 0, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiverNormalRows rows = legacy_receiver_rows(receiver_camera(c.camera), c.draw);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(rows.rows[i][j], c.expected[i][j], 1e-6) << i << "," << j;
      // The fourth element is padding to a full vec4 and must be exactly zero, not merely close.
      EXPECT_EQ(rows.rows[i][3], 0.0f);
    }
    EXPECT_EQ(rows.control[0], 1u);
    EXPECT_EQ(rows.control[1], 1u);
    EXPECT_EQ(rows.control[2], 0u);
    EXPECT_EQ(rows.control[3], 0u);
  }
}

TEST(LegacyReceiverRows, AnythingButAnInvertibleAffineProductOfAReceiverCameraGivesTheDefaultRows) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    uint32_t control[4];
    Matrix camera;
    Matrix draw;
  };
  // The first four cases spoil one control word and keep identity matrices. The others keep the
  // accepted words {2, 1, 0, 0}, so the matrices alone cause the default. In the singular case the
  // second row is twice the first, which makes the determinant zero.
  const Case cases[] = {
      {"default control", {1, 1, 0, 0}, kIdentity, kIdentity},
      {"effect kind 0", {0, 1, 0, 0}, kIdentity, kIdentity},
      {"two views", {2, 2, 0, 0}, kIdentity, kIdentity},
      {"reserved word", {2, 1, 0, 1}, kIdentity, kIdentity},
      {"projective last row", {2, 1, 0, 0}, kIdentity, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0.5f, 1}},
      {"cancellation beyond tolerance", {2, 1, 0, 0}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1},
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.99f, 0, 0, 1}},
      {"zero w", {2, 1, 0, 0}, kIdentity, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"singular 3x3", {2, 1, 0, 0}, kIdentity, {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"infinite element", {2, 1, 0, 0}, kIdentity, {kInf, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"NaN camera row", {2, 1, 0, 0}, {1, 0, 0, 0, 0, kNan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, kIdentity},
      // The inverse of 1e-39 does not fit a float.
      {"inverse beyond float", {2, 1, 0, 0}, kIdentity, {1e-39f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::EffectCamera camera = receiver_camera(c.camera);
    // The case's four words are kind, view count and the two reserved words, in that order.
    camera.kind = c.control[0];
    camera.view_count = c.control[1];
    camera.reserved[0] = c.control[2];
    camera.reserved[1] = c.control[3];
    expect_default(legacy_receiver_rows(camera, c.draw));
  }
}

}  // namespace
}  // namespace vorla::vk::sun

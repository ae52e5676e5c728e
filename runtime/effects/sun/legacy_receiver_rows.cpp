/*
 * Multiplies the camera matrix by the draw matrix, requires the product to be affine, and inverts
 * its upper 3 x 3 through cofactors. Each failed check returns the untouched default, so a caller
 * gets either complete rows or default ones, never a mixture. No state is kept: equal inputs give
 * equal rows, which lets the sidecar reuse an earlier result.
 */
#include "runtime/effects/sun/legacy_receiver_rows.h"

#include <cmath>
#include <limits>

namespace vorla::vk::sun {

ReceiverNormalRows legacy_receiver_rows(const ir::EffectCamera& camera, const std::array<float, 16>& matrix) {
  const ReceiverNormalRows fallback;
  if (camera.kind != 2 || camera.view_count != 1 || camera.reserved[0] != 0 || camera.reserved[1] != 0)
    return fallback;

  // The product in doubles, with the magnitude each element was summed from:
  // an element that cancels to far below it is zero up to rounding.
  double product[4][4];
  double magnitude[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      double size = 0.0;
      for (int k = 0; k < 4; ++k) {
        const double term = double{camera.matrix[4 * i + k]} * double{matrix[4 * k + j]};
        // Two finite floats cannot overflow a double product, so this catches infinite or NaN
        // input elements.
        if (!std::isfinite(term)) return fallback;
        sum += term;
        size += std::fabs(term);
      }
      product[i][j] = sum;
      magnitude[i][j] = size;
    }
  }
  const double w = product[3][3];
  if (!std::isfinite(w) || w == 0.0) return fallback;
  constexpr double kAffineTolerance = 1.9073486328125e-06;  // 2^-19
  // Terms 1000 and -1000.001 sum to about -0.001 with magnitude 2000; the limit is 2000 / 524288,
  // about 0.0038, so the element counts as zero. The negated comparison also refuses NaN.
  for (int j = 0; j < 3; ++j)
    if (!(std::fabs(product[3][j]) <= magnitude[3][j] * kAffineTolerance)) return fallback;

  double m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = product[i][j] / w;
  // The cofactor signs are folded into the order of each subtraction.
  const double cofactor[3][3] = {
      {m[1][1] * m[2][2] - m[1][2] * m[2][1], m[1][2] * m[2][0] - m[1][0] * m[2][2], m[1][0] * m[2][1] - m[1][1] * m[2][0]},
      {m[0][2] * m[2][1] - m[0][1] * m[2][2], m[0][0] * m[2][2] - m[0][2] * m[2][0], m[0][1] * m[2][0] - m[0][0] * m[2][1]},
      {m[0][1] * m[1][2] - m[0][2] * m[1][1], m[0][2] * m[1][0] - m[0][0] * m[1][2], m[0][0] * m[1][1] - m[0][1] * m[1][0]},
  };
  const double determinant = m[0][0] * cofactor[0][0] + m[0][1] * cofactor[0][1] + m[0][2] * cofactor[0][2];
  if (!std::isfinite(determinant) || determinant == 0.0) return fallback;

  // The inverse is the transposed cofactor matrix over the determinant.
  ReceiverNormalRows result;
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // For a uniform scale of 2 a diagonal cofactor is 4 and the determinant 8, giving 0.5.
      const double value = cofactor[j][i] / determinant;
      // A double beyond the float range must not reach the cast below, whose result would be
      // undefined.
      if (!std::isfinite(value) || std::fabs(value) > kFloatMax) return fallback;
      result.rows[i][j] = static_cast<float>(value);
    }
  }
  result.control[0] = 1;
  result.control[1] = 1;
  return result;
}

}  // namespace vorla::vk::sun

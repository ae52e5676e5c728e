/*
 * Fits one light matrix to the camera's range from its near plane to focus_far, and derives a warp
 * that takes clip space straight to light space. The view is first made camera-relative, then
 * fitted as a single cascade, and the fitted matrix is combined with the camera's inverse rows.
 * Results are copied out only after the last check, so a failure leaves light zeroed and warp zero
 * except for its entries 16 and 17.
 */
#include "runtime/effects/sun/model_shadow_matrix.h"

#include <cmath>
#include <cstring>

#include "runtime/effects/sun/sun_math.h"

namespace vorla::vk::sun {
namespace {

// Any NaN among the tested elements fails its comparison and is refused. The negative p[10] also
// rules out a division by zero in the near depth.
bool right_handed_perspective(const Matrix4f& p) {
  return p[0] > 0.0f && p[5] > 0.0f && p[1] == 0.0f && p[4] == 0.0f && p[3] == 0.0f && p[7] == 0.0f &&
         p[15] == 0.0f && p[11] == -1.0f && p[10] < 0.0f && p[14] < 0.0f;
}

// The view of camera-relative positions: the translation row moves by the
// origin seen through the matrix.
bool relative_view(const ModelShadowCamera& camera, Matrix4f& view) {
  view = camera.view;
  for (double value : camera.origin) {
    if (!std::isfinite(value)) return false;
  }
  for (int c = 0; c < 4; ++c) {
    // Summed in doubles because large values cancel: a translation of -100 with an origin of 100
    // along an unrotated axis leaves 0.
    double moved = camera.view[static_cast<size_t>(12 + c)];
    for (int i = 0; i < 3; ++i) moved += double{camera.view[static_cast<size_t>(4 * i + c)]} * camera.origin[i];
    view[static_cast<size_t>(12 + c)] = static_cast<float>(moved);
    if (!std::isfinite(view[static_cast<size_t>(12 + c)])) return false;
  }
  return true;
}

}  // namespace

bool build_model_shadow_matrix(const ModelShadowCamera& camera, const Float3& sun_direction,
                               const ModelFocusSettings& settings, float light[16],
                               float warp[kModelWarpValues]) {
  std::memset(light, 0, 16 * sizeof(float));
  std::memset(warp, 0, kModelWarpValues * sizeof(float));
  warp[16] = 1.0f;
  warp[17] = -1.0f;

  const Matrix4f& p = camera.projection;
  if (!right_handed_perspective(p)) return false;
  // With p[10] = -1.005 and p[14] = -0.5025 the near depth is 0.5.
  const double near_depth = double{p[14]} / double{p[10]};
  // The negated comparisons refuse NaN as well as a range that is empty or too long.
  if (!(near_depth > 0.0) || !std::isfinite(settings.focus_far) || !(settings.focus_far > near_depth) ||
      !(settings.focus_far <= kModelFocusMaxFar)) {
    return false;
  }
  Matrix4f view{};
  if (!relative_view(camera, view)) return false;

  CascadeSettings fit{};
  fit.cascade_count = 1;
  fit.resolutions[0] = settings.resolution;
  fit.near_depth = near_depth;
  fit.far_depth = settings.focus_far;
  fit.split_lambda = 0.8;
  fit.overlap = 0.0;
  fit.caster_extension = settings.focus_far;
  fit.margin = 0.1;
  fit.snap_step = 0.03125;
  fit.byte_budget = 0x1000000;
  const Double3 travel = {-double{sun_direction[0]}, -double{sun_direction[1]}, -double{sun_direction[2]}};
  SunCascadeSet fitted;
  if (!fit_sun_cascades(view, p, travel, fit, fitted)) return false;

  const Matrix4f& matrix = fitted.cascades[0].light_matrix;
  // Clip space to light space in one step: the light matrix (row vectors)
  // applied after the inverse rows (column vectors).
  float warp_rows[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) {
        // Reads column i of the light matrix against column j of the inverse rows: element (1, 2)
        // pairs matrix entries 1, 5, 9, 13 with inverse entries 2, 6, 10, 14.
        sum += double{matrix[static_cast<size_t>(4 * k + i)]} * camera.inverse_rows[static_cast<size_t>(4 * k + j)];
      }
      warp_rows[4 * i + j] = static_cast<float>(sum);
      if (!std::isfinite(warp_rows[4 * i + j])) return false;
    }
  }
  std::memcpy(light, matrix.data(), 16 * sizeof(float));
  // Copies 16 floats, so the 1 and -1 set at the start survive behind them.
  std::memcpy(warp, warp_rows, sizeof(warp_rows));
  return true;
}

}  // namespace vorla::vk::sun

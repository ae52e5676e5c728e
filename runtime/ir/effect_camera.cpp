/*
 * Decides whether a camera can be used, through predicates that answer false at the first broken
 * rule and change nothing. The receiver check runs the effect camera check before its own target
 * bounds, and that check in turn runs the elimination for kind 2 alone.
 */
#include "runtime/ir/effect_camera.h"

#include <cmath>
#include <utility>

namespace vorla::ir {

bool matrix_invertible(const EffectCamera& camera) {
  double rows[4][4];
  for (int i = 0; i < 16; ++i) {
    const double value = camera.matrix[static_cast<std::size_t>(i)];
    if (!std::isfinite(value)) return false;
    rows[i / 4][i % 4] = value;
  }
  // Rows above the pivot are left as they are, since a usable pivot in all four columns already
  // proves the matrix invertible.
  for (int column = 0; column < 4; ++column) {
    int pivot = column;
    for (int row = column + 1; row < 4; ++row) {
      if (std::fabs(rows[row][column]) > std::fabs(rows[pivot][column])) pivot = row;
    }
    const double value = rows[pivot][column];
    // There is no tolerance: a tiny pivot passes, and just an exact zero counts as singular.
    if (value == 0.0 || !std::isfinite(value)) return false;
    if (pivot != column) std::swap(rows[pivot], rows[column]);
    for (int row = column + 1; row < 4; ++row) {
      const double factor = rows[row][column] / value;
      for (int k = column; k < 4; ++k) rows[row][k] -= factor * rows[column][k];
    }
  }
  return true;
}

bool check_effect_camera(const EffectCamera& camera) {
  if (camera.kind > 2 || camera.view_count != 1 || camera.reserved[0] != 0 || camera.reserved[1] != 0) return false;
  for (const float value : camera.matrix) {
    if (!std::isfinite(value)) return false;
  }
  const float values[] = {camera.viewport[0], camera.viewport[1], camera.viewport[2], camera.viewport[3],
                          camera.scales[0],   camera.scales[1],   camera.offsets[0],  camera.offsets[1],
                          camera.depth_min,   camera.depth_max,   camera.epsilons[0], camera.epsilons[1]};
  for (const float value : values) {
    if (!std::isfinite(value)) return false;
  }
  if (camera.kind == 2 && !matrix_invertible(camera)) return false;
  // Scales may be negative, as the default of -1 is; zero alone is refused.
  if (!(camera.viewport[0] >= 0.0f) || !(camera.viewport[1] >= 0.0f) || !(camera.viewport[2] > 0.0f) ||
      !(camera.viewport[3] > 0.0f) || camera.scales[0] == 0.0f || camera.scales[1] == 0.0f) {
    return false;
  }
  if (!(camera.depth_min >= 0.0f) || !(camera.depth_max <= 1.0f) || !(camera.depth_max > camera.depth_min)) {
    return false;
  }
  return camera.epsilons[0] > 0.0f && camera.epsilons[1] > 0.0f;
}

bool check_receiver_camera(const ReceiverCamera& camera, std::uint32_t width, std::uint32_t height) {
  if (camera.identity == 0 || camera.mode > 1) return false;
  if (camera.reserved[0] != 0 || camera.reserved[1] != 0 || camera.reserved[2] != 0) return false;
  if (!check_effect_camera(camera.camera)) return false;
  for (const double value : camera.origin) {
    if (!std::isfinite(value)) return false;
  }
  const float* viewport = camera.camera.viewport;
  // The sums are made in double because float would round: 16777216 + 1 stays 16777216 in float
  // and would seem to fit a target of that width.
  return static_cast<double>(width) >= double{viewport[0]} + double{viewport[2]} &&
         static_cast<double>(height) >= double{viewport[1]} + double{viewport[3]};
}

}  // namespace vorla::ir

/*
 * Derives the sun block's cascade rows and view-depth row from light matrices, a tile layout and a
 * camera. The public builder writes the depth row first, then has fill_cascade convert each used
 * cascade, and stops at the first failure. Sums run in double and are narrowed last, so large
 * world offsets can cancel before precision is lost.
 */
#include "runtime/effects/sun/sun_block.h"

#include <cmath>
#include <cstring>

#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/effects/sun/sun_math.h"

namespace vorla::vk::sun {
namespace {

// Narrows `value` into `out`; false when the float is not finite.
bool store(double value, float& out) {
  // The test follows the narrowing, so a finite double too large for a float, such as 1e39, is
  // caught as infinity.
  out = static_cast<float>(value);
  return std::isfinite(out);
}

// Length of column `c` of the upper 3 x 3 of a row-major matrix.
double column_length(const float* m, int c) {
  // With row vectors, column c produces output coordinate c, so its length is that coordinate's
  // change per world unit.
  const double x = m[c], y = m[4 + c], z = m[8 + c];
  return std::sqrt(x * x + y * y + z * z);
}

bool fill_cascade(SunCascadeConstants& out, const SunMapCascade& cascade, const SunMapPlacement& placement,
                  const Float3& origin, float depth_bias) {
  Matrix4f light{};
  std::memcpy(light.data(), cascade.light_matrix, sizeof(cascade.light_matrix));
  Matrix4f inverse{};
  if (!invert_float_matrix(light, inverse)) return false;
  std::memcpy(out.inverse_light, inverse.data(), sizeof(out.inverse_light));

  // The light matrix of positions relative to the camera origin: only the
  // translation row moves, by the origin seen through the matrix.
  std::memcpy(out.light_relative, cascade.light_matrix, sizeof(out.light_relative));
  // With an x scale of 0.01, origin x 500 and translation 1, the new translation is 5 + 1 = 6.
  for (int j = 0; j < 3; ++j) {
    const double moved = double{light[j]} * origin[0] + double{light[4 + j]} * origin[1] +
                         double{light[8 + j]} * origin[2] + double{light[12 + j]};
    if (!store(moved, out.light_relative[12 + j])) return false;
  }
  for (float value : out.light_relative) {
    if (!std::isfinite(value)) return false;
  }

  const double depth_per_metre = column_length(cascade.light_matrix, 2);
  if (!std::isfinite(depth_per_metre) || !(depth_per_metre > 0.0)) return false;
  // Clip space spans 2 units across the tile, hence half the resolution: a column length of 0.02
  // at 2048 texels gives 0.02 * 1024 = 20.48 texels per metre.
  const double half_resolution = cascade.resolution / 2.0;
  const float parameters[4] = {static_cast<float>(depth_per_metre * depth_bias), cascade.near_depth,
                               cascade.far_depth, 0.0f};
  const float softness[4] = {static_cast<float>(depth_per_metre),
                             static_cast<float>(column_length(cascade.light_matrix, 0) * half_resolution),
                             static_cast<float>(column_length(cascade.light_matrix, 1) * half_resolution),
                             kSolarAngularRadius};
  const float transition[4] = {cascade.blend_begin, cascade.blend_end, 0.0f, 0.0f};
  const float tile[4] = {static_cast<float>(placement.x), static_cast<float>(placement.y),
                         static_cast<float>(placement.resolution), static_cast<float>(placement.resolution)};
  std::memcpy(out.parameters, parameters, sizeof(parameters));
  std::memcpy(out.softness, softness, sizeof(softness));
  std::memcpy(out.transition, transition, sizeof(transition));
  std::memcpy(out.tile, tile, sizeof(tile));
  return true;
}

}  // namespace

SunCameraConstants default_sun_camera() {
  SunCameraConstants camera{};
  camera.clip_scale_bias[0] = 1.0f;
  camera.clip_scale_bias[1] = -1.0f;
  camera.depth_range[1] = 1.0f;
  camera.depth_range[2] = 1e-12f;
  camera.depth_range[3] = 1e-20f;
  camera.control[1] = 1;
  return camera;
}

bool fill_sun_cascade_constants(SunBlock& block, const SunMapCascade* cascades, uint32_t count,
                                const SunMapLayout& layout, const Matrix4f& view, const Float3& origin,
                                float depth_bias) {
  // A count of zero would leave no cascade 0 for the final loop to repeat.
  if (cascades == nullptr || count == 0 || count > kMaxSunCascades) return false;
  // The origin's view-space z. Negating the row makes depth positive along negative z: with an
  // identity rotation, view[14] = -10 and origin z = 3, w is 7, and a relative z of -2 gives depth
  // 2 + 7 = 9.
  const double offset =
      double{view[2]} * origin[0] + double{view[6]} * origin[1] + double{view[10]} * origin[2] + double{view[14]};
  const double distance[4] = {-double{view[2]}, -double{view[6]}, -double{view[10]}, -offset};
  for (int i = 0; i < 4; ++i) {
    if (!store(distance[i], block.camera_distance[i])) return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!fill_cascade(block.cascades[i], cascades[i], layout.placements[i], origin, depth_bias)) return false;
  }
  for (uint32_t i = count; i < kMaxSunCascades; ++i) block.cascades[i] = block.cascades[0];
  return true;
}

}  // namespace vorla::vk::sun

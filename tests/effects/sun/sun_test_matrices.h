#pragma once
// Cameras the sun tests share: a rigid view and a right-handed perspective,
// row-vector matrices as the sun code takes them.

#include <cmath>
#include <cstddef>

#include "runtime/effects/sun/sun_vectors.h"

namespace vorla::vk::sun {

// A camera at `eye` looking down -z, rotated by `yaw` radians about y.
inline Matrix4f view_at(float x, float y, float z, double yaw = 0.0) {
  const double c = std::cos(yaw);
  const double s = std::sin(yaw);
  // Rows of the rotation applied to row vectors: p_view = (p - eye) R.
  const double r[3][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
  Matrix4f m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[static_cast<size_t>(i * 4 + j)] = static_cast<float>(r[i][j]);
  }
  for (int j = 0; j < 3; ++j) {
    m[static_cast<size_t>(12 + j)] = static_cast<float>(-(x * r[0][j] + y * r[1][j] + z * r[2][j]));
  }
  m[15] = 1.0f;
  return m;
}

// A right-handed perspective mapping view depth near..far to 0..1.
inline Matrix4f perspective(double near_plane, double far_plane, double scale = 1.0) {
  Matrix4f m{};
  m[0] = static_cast<float>(scale);
  m[5] = static_cast<float>(scale);
  m[10] = static_cast<float>(far_plane / (near_plane - far_plane));
  m[11] = -1.0f;
  m[14] = static_cast<float>(near_plane * far_plane / (near_plane - far_plane));
  return m;
}

}  // namespace vorla::vk::sun

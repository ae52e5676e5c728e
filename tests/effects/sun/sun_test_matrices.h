#pragma once
// Cameras the sun tests share: a rigid view and a right-handed perspective,
// row-vector matrices as the sun code takes them, the effect camera's
// inverse rows made from them, and the float order of the model focus
// bounds.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/effects/sun/sun_math.h"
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

inline Matrix4f multiply(const Matrix4f& a, const Matrix4f& b) {
  Matrix4f out{};
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      double sum = 0.0;
      for (size_t k = 0; k < 4; ++k) sum += double{a[r * 4 + k]} * b[k * 4 + c];
      out[r * 4 + c] = static_cast<float>(sum);
    }
  }
  return out;
}

// The inverse rows of a camera whose view is taken relative to its origin:
// clip space to origin-relative positions, as column vectors.
inline bool inverse_rows_of(const Matrix4f& relative_view, const Matrix4f& projection, Matrix4f& rows) {
  Matrix4d inverse{};
  if (!invert_matrix(multiply(relative_view, projection), inverse)) return false;
  for (size_t k = 0; k < 4; ++k) {
    for (size_t j = 0; j < 4; ++j) rows[k * 4 + j] = static_cast<float>(inverse[j * 4 + k]);
  }
  return true;
}

// A float of the model focus bounds, which stores floats as words whose
// unsigned order is the floats' order.
inline float unordered(uint32_t u) {
  const uint32_t bits = (u & 0x80000000u) != 0 ? u & 0x7FFFFFFFu : ~u;
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

}  // namespace vorla::vk::sun

/*
 * Builds Direct3D world, view and projection matrices and the vector arithmetic they rest on. The
 * builders set named elements and leave the rest at identity or zero, with translation in the
 * fourth row; the product operator chains the results, its left operand acting first on a row
 * vector. No state is kept between calls, and angles are in radians.
 */
#include "samples/common/matrix.h"

#include <cmath>

namespace vorla::demo {

Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The length must not be zero: a zero vector divides 0 by 0, and the NaN components spread into a
// matrix built from them.
Vec3 normalize(const Vec3& v) {
  const float length = std::sqrt(dot(v, v));
  return {v.x / length, v.y / length, v.z / length};
}

D3DMATRIX operator*(const D3DMATRIX& a, const D3DMATRIX& b) {
  D3DMATRIX product{};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a.m[row][k] * b.m[k][column];
      product.m[row][column] = sum;
    }
  }
  return product;
}

D3DMATRIX identity_matrix() {
  D3DMATRIX m{};
  m._11 = m._22 = m._33 = m._44 = 1.0f;
  return m;
}

D3DMATRIX translation(float x, float y, float z) {
  D3DMATRIX m = identity_matrix();
  m._41 = x;
  m._42 = y;
  m._43 = z;
  return m;
}

D3DMATRIX scaling(float factor) {
  D3DMATRIX m = identity_matrix();
  m._11 = m._22 = m._33 = factor;
  return m;
}

D3DMATRIX rotation_x(float radians) {
  const float c = std::cos(radians), s = std::sin(radians);
  D3DMATRIX m = identity_matrix();
  m._22 = c;
  m._23 = s;
  m._32 = -s;
  m._33 = c;
  return m;
}

D3DMATRIX rotation_y(float radians) {
  const float c = std::cos(radians), s = std::sin(radians);
  D3DMATRIX m = identity_matrix();
  m._11 = c;
  m._13 = -s;
  m._31 = s;
  m._33 = c;
  return m;
}

D3DMATRIX look_at(const Vec3& eye, const Vec3& target, const Vec3& up) {
  const Vec3 forward = normalize(target - eye);
  // up must not be parallel to forward, or this cross product is zero and has no direction to
  // normalise.
  const Vec3 right = normalize(cross(up, forward));
  const Vec3 upward = cross(forward, right);
  D3DMATRIX m = identity_matrix();
  m._11 = right.x;
  m._21 = right.y;
  m._31 = right.z;
  m._12 = upward.x;
  m._22 = upward.y;
  m._32 = upward.z;
  m._13 = forward.x;
  m._23 = forward.y;
  m._33 = forward.z;
  // The fourth row cancels the eye's position along the three axes, so the eye lands at the
  // origin.
  m._41 = -dot(right, eye);
  m._42 = -dot(upward, eye);
  m._43 = -dot(forward, eye);
  return m;
}

D3DMATRIX perspective(float vertical_fov_radians, float aspect, float near_plane,
                      float far_plane) {
  const float y_scale = 1.0f / std::tan(vertical_fov_radians / 2.0f);
  // With near 1 and far 5 the scale is 1.25: depth 1 gives 1.25 - 1.25 = 0, and depth 5 gives 6.25
  // - 1.25 = 5, which is 1 after division by w = 5.
  const float depth_scale = far_plane / (far_plane - near_plane);
  D3DMATRIX m{};
  m._11 = y_scale / aspect;
  m._22 = y_scale;
  m._33 = depth_scale;
  m._34 = 1.0f;
  m._43 = -near_plane * depth_scale;
  return m;
}

}  // namespace vorla::demo

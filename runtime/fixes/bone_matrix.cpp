/*
 * Pure arithmetic on 4x3 matrices and vectors, with no state of its own: each function returns a
 * new value computed from its arguments. The matrix turns apply one vector formula to the three
 * rotation rows in turn, and the Euler rotation is a product of three such turned matrices. The
 * scalar helpers compute in double and round back to float, and the vector and matrix functions
 * take their roots, sines and angles from them.
 */
#include "runtime/fixes/bone_matrix.h"

#include <algorithm>
#include <cmath>

namespace vorla::fixes {
namespace {

constexpr float kRigidTolerance = 0.002f;

// v x M's rotation.
Vector3 times_rotation(const Vector3& v, const Matrix4x3& m) {
  return m.rows[0] * v.x + m.rows[1] * v.y + m.rows[2] * v.z;
}

bool finite(const Vector3& v) { return floats_all_finite3(v.x, v.y, v.z); }

}  // namespace

float length(const Vector3& v) { return sqrt_f(dot(v, v)); }

float sqrt_f(float x) { return static_cast<float>(std::sqrt(static_cast<double>(x))); }
float sin_f(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }
float cos_f(float x) { return static_cast<float>(std::cos(static_cast<double>(x))); }
float acos_f(float x) { return static_cast<float>(std::acos(static_cast<double>(x))); }
float asin_f(float x) { return static_cast<float>(std::asin(static_cast<double>(x))); }
float atan2_f(float y, float x) {
  return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}

float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }
float smoothstep01(float x) {
  // The clamp comes first, so inputs outside 0 to 1 give exactly 0 or 1. For 0.25 the result is
  // 2.5 x 0.0625 = 0.15625.
  const float t = clamp01(x);
  return (3.0f - 2.0f * t) * t * t;
}

Matrix4x3 identity_matrix() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}}; }

Matrix4x3 invert_rigid(const Matrix4x3& m) {
  const Vector3& a = m.rows[0];
  const Vector3& b = m.rows[1];
  const Vector3& c = m.rows[2];
  const Vector3& t = m.rows[3];
  // The transpose is the inverse only while the rows are orthonormal, so m must be rigid.
  return {{{a.x, b.x, c.x}, {a.y, b.y, c.y}, {a.z, b.z, c.z}, {-dot(t, a), -dot(t, b), -dot(t, c)}}};
}

Matrix4x3 multiply_affine(const Matrix4x3& a, const Matrix4x3& b) {
  return {{times_rotation(a.rows[0], b), times_rotation(a.rows[1], b), times_rotation(a.rows[2], b),
           times_rotation(a.rows[3], b) + b.rows[3]}};
}

bool is_rigid_transform(const Matrix4x3& m) {
  for (const Vector3& row : m.rows)
    if (!finite(row)) return false;
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) {
      const float expected = i == j ? 1.0f : 0.0f;
      // Finite rows can still overflow in the dot product; the negated comparison rejects a NaN as
      // well.
      if (!(std::fabs(dot(m.rows[i], m.rows[j]) - expected) <= kRigidTolerance)) return false;
    }
  }
  // A mirrored matrix, such as rows X, Y and -Z, passes the loop above but has determinant -1 and
  // fails here.
  return std::fabs(dot(m.rows[0], cross(m.rows[1], m.rows[2])) - 1.0f) < kRigidTolerance;
}

float angle_between_directions(const Vector3& a, const Vector3& b) {
  // Rounding can push the dot product of two unit vectors just past 1, where acos would return
  // NaN.
  return acos_f(std::clamp(dot(a, b), -1.0f, 1.0f));
}

Vector3 rotate_about_axis(const Vector3& v, const Vector3& axis, float theta) {
  const float c = cos_f(theta);
  const float s = sin_f(theta);
  return v * c + cross(axis, v) * s + axis * (dot(axis, v) * (1.0f - c));
}

Matrix4x3 rotate_rows_about_axis(const Matrix4x3& m, const Vector3& axis, float theta) {
  Matrix4x3 out = m;
  for (int i = 0; i < 3; ++i) out.rows[i] = rotate_about_axis(m.rows[i], axis, theta);
  return out;
}

Vector3 rotate_by_shortest_arc(const Vector3& v, const Vector3& a, const Vector3& b) {
  const float c = std::clamp(dot(a, b), -1.0f, 1.0f);
  const Vector3 k = cross(a, b);
  // Needs 1 + c above zero, so a and b must not be opposite. With a = X, b = Y and v = X, c is 0,
  // k is Z and q is 1, and the sum is X + Y - X = Y.
  const float q = 1.0f / (1.0f + c);
  return v + cross(k, v) + cross(k, cross(k, v)) * q;
}

Matrix4x3 rotate_shortest_arc(const Matrix4x3& m, const Vector3& a, const Vector3& b) {
  Matrix4x3 out = m;
  for (int i = 0; i < 3; ++i) out.rows[i] = rotate_by_shortest_arc(m.rows[i], a, b);
  return out;
}

Matrix4x3 euler_rotation_degrees(float x, float y, float z) {
  const Matrix4x3 identity = identity_matrix();
  const Matrix4x3 rx = rotate_rows_about_axis(identity, {1, 0, 0}, x * kRadiansPerDegree);
  const Matrix4x3 ry = rotate_rows_about_axis(identity, {0, 1, 0}, y * kRadiansPerDegree);
  const Matrix4x3 rz = rotate_rows_about_axis(identity, {0, 0, 1}, z * kRadiansPerDegree);
  return multiply_affine(multiply_affine(rx, ry), rz);
}

Matrix4x3 rotate_local_euler(const Matrix4x3& m, float x, float y, float z) {
  // The rotation has no translation, so the product keeps m's.
  return multiply_affine(euler_rotation_degrees(x, y, z), m);
}

}  // namespace vorla::fixes

#pragma once
// The game's 4x3 bone matrices and the few operations the shoulder chain
// correction needs. Rows 0 to 2 are the rotated X, Y and Z axes and row 3
// the translation; a point p maps to p x M (a row vector times the
// matrix), so A x B applies A first. Single precision throughout; the
// trigonometric functions are the C library's, applied to float values.

#include "runtime/fixes/route_geometry.h"

namespace vorla::fixes {

struct Matrix4x3 {
  Vector3 rows[4];

  const Vector3& x() const { return rows[0]; }
  const Vector3& y() const { return rows[1]; }
  const Vector3& z() const { return rows[2]; }
  const Vector3& translation() const { return rows[3]; }
};
static_assert(sizeof(Matrix4x3) == 48);

// The game's angles are in degrees; the single-precision factor it uses.
inline constexpr float kRadiansPerDegree = 0.017453292f;

float length(const Vector3& v);

// The C library's double-precision functions on a float, back to float.
float sqrt_f(float x);
float sin_f(float x);
float cos_f(float x);
float acos_f(float x);
float asin_f(float x);
float atan2_f(float y, float x);

// clamp(x, 0, 1), and the smoothstep (3 - 2x) x^2 of it.
float clamp01(float x);
float smoothstep01(float x);

Matrix4x3 identity_matrix();
// Transposed rotation and the translation -t x R^T.
Matrix4x3 invert_rigid(const Matrix4x3& m);
// A x B: A's rows times B's rotation; A's translation through B.
Matrix4x3 multiply_affine(const Matrix4x3& a, const Matrix4x3& b);
// Finite, rows orthonormal within 0.002 and determinant within 0.002 of 1.
bool is_rigid_transform(const Matrix4x3& m);
// The angle between two unit vectors.
float angle_between_directions(const Vector3& a, const Vector3& b);
// `v` turned about the unit axis by `theta` radians.
Vector3 rotate_about_axis(const Vector3& v, const Vector3& axis, float theta);
// Every rotation row turned about the unit axis; the translation stays.
Matrix4x3 rotate_rows_about_axis(const Matrix4x3& m, const Vector3& axis, float theta);
// `v` turned by the rotation that carries unit vector a onto unit vector b.
Vector3 rotate_by_shortest_arc(const Vector3& v, const Vector3& a, const Vector3& b);
// Every rotation row turned so; the translation stays.
Matrix4x3 rotate_shortest_arc(const Matrix4x3& m, const Vector3& a, const Vector3& b);
// Rx(x) x Ry(y) x Rz(z), angles in degrees.
Matrix4x3 euler_rotation_degrees(float x, float y, float z);
// The rotation applied in the matrix's own frame; its translation stays.
Matrix4x3 rotate_local_euler(const Matrix4x3& m, float x, float y, float z);

}  // namespace vorla::fixes

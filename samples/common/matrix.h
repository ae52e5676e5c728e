#pragma once
// The few transforms the scene needs, in Direct3D's convention: row vectors,
// left-handed coordinates, so a vertex is transformed as v * World * View * Projection.

#include <d3d8.h>

namespace vorla::demo {

struct Vec3 {
  float x, y, z;
};

Vec3 operator-(const Vec3& a, const Vec3& b);
Vec3 cross(const Vec3& a, const Vec3& b);
float dot(const Vec3& a, const Vec3& b);
Vec3 normalize(const Vec3& v);

D3DMATRIX operator*(const D3DMATRIX& a, const D3DMATRIX& b);
D3DMATRIX identity_matrix();
D3DMATRIX translation(float x, float y, float z);
D3DMATRIX scaling(float factor);
D3DMATRIX rotation_x(float radians);
D3DMATRIX rotation_y(float radians);
D3DMATRIX look_at(const Vec3& eye, const Vec3& target, const Vec3& up);
// Depth maps [near, far] to [0, 1]; w carries the view-space depth, which is
// what table fog reads.
D3DMATRIX perspective(float vertical_fov_radians, float aspect, float near_plane,
                      float far_plane);

}  // namespace vorla::demo

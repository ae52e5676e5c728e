/*
 * Does vector arithmetic and ground-plane measuring for route points, with no state of its own.
 * The direction and same-point tests both build on horizontal_distance, so height enters
 * same_route_point through a separate comparison and horizontal_direction not at all.
 */
#include "runtime/fixes/route_geometry.h"

#include <cmath>

namespace vorla::fixes {
Vector3 operator+(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector3 operator-(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 operator*(const Vector3& v, float s) { return {v.x * s, v.y * s, v.z * s}; }
float dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector3 cross(const Vector3& a, const Vector3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float horizontal_distance(const Vector3& a, const Vector3& b) {
  const float dx = b.x - a.x;
  const float dz = b.z - a.z;
  return std::sqrt(dx * dx + dz * dz);
}

bool floats_all_finite3(float x, float y, float z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

Vector3 horizontal_direction(const Vector3& from, const Vector3& to) {
  const float length = horizontal_distance(from, to);
  // Also false for a NaN length: no direction from a broken position.
  if (!(length > kDirectionEpsilon)) return {0.0f, 0.0f, 0.0f};
  return {(to.x - from.x) / length, 0.0f, (to.z - from.z) / length};
}

// Both comparisons are false for a NaN, so a broken point matches nothing, itself included. Points
// 0.02 apart on x and 0.03 in height differ, because of the height.
bool same_route_point(const Vector3& a, const Vector3& b) {
  return horizontal_distance(a, b) < kRoutePointTolerance && std::fabs(a.y - b.y) < kRoutePointTolerance;
}

}  // namespace vorla::fixes

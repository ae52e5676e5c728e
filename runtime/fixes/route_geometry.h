#pragma once
// Small single-precision geometry shared by the fixes that steer and check
// characters on the ground plane (the game's y axis points up).

namespace vorla::fixes {

// The game's 12-byte position and direction record.
struct Vector3 {
  float x;
  float y;
  float z;
};
static_assert(sizeof(Vector3) == 12);

Vector3 operator+(const Vector3& a, const Vector3& b);
Vector3 operator-(const Vector3& a, const Vector3& b);
Vector3 operator*(const Vector3& v, float s);
float dot(const Vector3& a, const Vector3& b);
Vector3 cross(const Vector3& a, const Vector3& b);

// Below this horizontal length there is no direction to speak of.
inline constexpr float kDirectionEpsilon = 0.001f;
// Two route points closer than this, horizontally and in height, are one.
inline constexpr float kRoutePointTolerance = 0.025f;

// True when none of the three is an infinity or a NaN.
bool floats_all_finite3(float x, float y, float z);

// The distance between the points on the ground plane.
float horizontal_distance(const Vector3& a, const Vector3& b);

// The unit direction from `from` to `to` on the ground plane (y = 0); the
// zero vector when they are no more than kDirectionEpsilon apart horizontally.
Vector3 horizontal_direction(const Vector3& from, const Vector3& to);

// True when the points are less than kRoutePointTolerance apart horizontally
// and their heights differ by less than it.
bool same_route_point(const Vector3& a, const Vector3& b);

}  // namespace vorla::fixes

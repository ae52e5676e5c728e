#pragma once
// The small value types the sun shadow code shares: vectors and 4x4
// matrices of floats and doubles.

#include <array>

namespace vorla {

// A 4x4 matrix of the game's draws as four columns of four floats, as the
// caster shader reads it.
struct Matrix8 {
  float m[16] = {};

  friend bool operator==(const Matrix8&, const Matrix8&) = default;
};
static_assert(sizeof(Matrix8) == 64);

}  // namespace vorla

namespace vorla::vk::sun {

using Float3 = std::array<float, 3>;
using Double3 = std::array<double, 3>;
using Matrix4f = std::array<float, 16>;
using Matrix4d = std::array<double, 16>;

inline double dot(const Double3& a, const Double3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace vorla::vk::sun

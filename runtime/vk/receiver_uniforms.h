#pragma once
// The receiver records of one receiver draw: the camera its pixel stage
// reads to turn a fragment back into a camera-relative position, and the
// rows a shader model 2/3 vertex stage turns its object normal with.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/ir/effect_command.h"

namespace vorla::vk::receiver {

// The std140 block the receiver variants declare, field for field the
// effect camera record: inverse clip-to-relative rows (matrix, row-major),
// viewport (x, y, width, height), clip scale and bias (scales, offsets),
// depth range (minimum, maximum and the two epsilons) and the control word
// (kind, view count, two reserved words).
struct ShaderReceiverUniforms : ir::EffectCamera {};
static_assert(sizeof(ShaderReceiverUniforms) == 128);
static_assert(offsetof(ShaderReceiverUniforms, viewport) == 64 && offsetof(ShaderReceiverUniforms, scales) == 80 &&
              offsetof(ShaderReceiverUniforms, depth_min) == 96 && offsetof(ShaderReceiverUniforms, kind) == 112);

// The std140 block a shader model 2/3 vertex stage with receiver normals
// declares: object-to-relative normal rows (the fourth element unused) and
// the control word, (1, 1, 0, 0) when the rows hold.
struct ShaderReceiverNormalUniforms {
  float rows[3][4] = {};
  std::uint32_t control[4] = {};
};
static_assert(sizeof(ShaderReceiverNormalUniforms) == 64);

// The record holds no padding, so equal bytes are equal records (and a NaN
// in both is the same record).
inline bool same_camera(const ir::EffectCamera& a, const ir::EffectCamera& b) {
  return std::memcmp(&a, &b, sizeof(ir::EffectCamera)) == 0;
}

}  // namespace vorla::vk::receiver

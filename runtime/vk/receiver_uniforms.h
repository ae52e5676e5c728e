#pragma once
// The receiver camera of one legacy receiver draw: what its pixel variant
// reads to turn a fragment back into a camera-relative position.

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

// The record holds no padding, so equal bytes are equal records (and a NaN
// in both is the same record).
inline bool same_camera(const ir::EffectCamera& a, const ir::EffectCamera& b) {
  return std::memcmp(&a, &b, sizeof(ir::EffectCamera)) == 0;
}

}  // namespace vorla::vk::receiver

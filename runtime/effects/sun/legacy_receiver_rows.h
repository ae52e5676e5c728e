#pragma once
// The auxiliary rows of a legacy receiver draw: the rows that carry its
// object-space normals into camera-relative world space. Pure arithmetic.

#include <array>
#include <cstdint>

#include "runtime/ir/effect_command.h"

namespace vorla::vk::sun {

// Rows 0 to 2 (w 0) and a fourth row of integers, the control the authored
// receiver variant checks: (1, 1, 0, 0) for computed rows, (0, 1, 0, 0)
// for the default ones, which the variant ignores.
struct ReceiverNormalRows {
  float rows[3][4] = {};
  uint32_t control[4] = {0, 1, 0, 0};

  bool operator==(const ReceiverNormalRows&) const = default;
};
static_assert(sizeof(ReceiverNormalRows) == 64);

// The rows of the inverse of the upper 3 x 3 of (camera rows x matrix),
// both row-major. The default rows unless the camera's control is
// (2, 1, 0, 0), the product is finite and affine within 2^-19 of its
// magnitudes, and that 3 x 3 is invertible with finite float results.
ReceiverNormalRows legacy_receiver_rows(const ir::EffectCamera& camera, const std::array<float, 16>& matrix);

}  // namespace vorla::vk::sun

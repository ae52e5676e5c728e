#pragma once
// Admission of an effect camera: the rules every command camera, a receiver
// and the sun passes hold a camera to before it is used.

#include "runtime/ir/effect_command.h"

namespace vorla::ir {

// Whether the matrix can be inverted: Gaussian elimination in 64-bit floats
// with the largest pivot of each column; a zero or non-finite pivot (or a
// non-finite entry) answers false.
bool matrix_invertible(const EffectCamera& camera);

// Kind at most 2 (kind 2 with an invertible matrix), one view, reserved
// words 0, finite values, a viewport at or right of and below the origin with
// a positive size, non-zero scales, 0 <= depth minimum < depth maximum <= 1
// and positive epsilons.
bool check_effect_camera(const EffectCamera& camera);

// The camera of a shadow receiver.
struct ReceiverCamera {
  EffectCamera camera;
  double origin[3] = {};
  std::uint64_t identity = 0;
  std::uint32_t mode = 0;  // 0 or 1
  std::uint32_t reserved[3] = {};
};
static_assert(sizeof(ReceiverCamera) == 176);

// An admitted effect camera with an identity, mode 0 or 1, reserved words
// 0, a finite origin and a viewport inside a target of width x height.
bool check_receiver_camera(const ReceiverCamera& camera, std::uint32_t width, std::uint32_t height);

}  // namespace vorla::ir

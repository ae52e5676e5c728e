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

}  // namespace vorla::ir

/*
 * Steps a time-driven fade whose state lives in the caller's ShoulderBlend.
 */
#include "runtime/fixes/shoulder_blend.h"

#include "runtime/fixes/bone_matrix.h"

namespace vorla::fixes {

void update_shoulder_blend(ShoulderBlend& blend, bool target, uint64_t now_ms) {
  if (!blend.initialised) {
    blend.initialised = true;
    blend.target = false;
    blend.start_ms = now_ms;
  }
  // A clock behind start_ms counts as no time instead of wrapping the unsigned difference.
  const uint64_t elapsed = now_ms > blend.start_ms ? now_ms - blend.start_ms : 0;
  const float x = clamp01(static_cast<float>(elapsed) / static_cast<float>(kShoulderFadeMs));
  const float goal = blend.target ? 1.0f : 0.0f;
  blend.value = blend.start_value + (goal - blend.start_value) * smoothstep01(x);
  // A flip 60 ms into a rise from 0 restarts from 0.5.
  if (target != blend.target) {
    blend.start_value = blend.value;
    blend.start_ms = now_ms;
    blend.target = target;
  }
}

}  // namespace vorla::fixes

#pragma once
// The game's downward shape cast as the step lookahead makes it: the origin
// and the result record lie in 16-byte aligned buffers of this frame, which
// is what the game's cast routine expects of them (it aligns only its own
// stack). The game calls the lookahead on a stack aligned to 4 bytes, so
// the frame realigns itself.

#include <cstdint>

#include "runtime/fixes/character_step.h"
#include "runtime/fixes/step_lookahead.h"

namespace vorla::fixes {

// The fields the lookahead reads from a cast's result record.
struct StepCastResult {
  uint32_t body;  // the hit body's game word; 0: nothing hit
  Vector3 normal;
  float distance;  // along the cast
};

StepCastResult cast_step_probe(StepShapeCast cast, void* phantom, const CastProbe& probe);

}  // namespace vorla::fixes

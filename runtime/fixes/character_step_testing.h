#pragma once
// Test seams of the character step lookahead. Compiled into test builds only.

#include <cstdint>

#include "runtime/fixes/character_step.h"

namespace vorla::fixes {

// The game's routines the hooks call, in place of the i686 code the
// installation bound (the grounded test as it is reached through the
// trampoline).
struct StepRoutines {
  StepMoveRoutine move;
  StepUpdateRoutine update;
  StepGroundedTest grounded;
  StepShapeCast cast;
  PhantomPosition position;
  PhantomBox box;
  const void* room_get_type;  // slot 1 of a static room's virtual table
};

struct CharacterStepCounts {
  uint32_t candidates;
  uint32_t accepted;
  uint32_t landing_rejections;
  uint32_t nonaccepted_updates;
  uint32_t ground_overrides;
  uint32_t faults;
};

// Back to undecided with every count at zero (the code stays patched).
void forget_character_step_lookahead_for_testing();
// Null keeps what the installation bound.
void set_character_step_routines_for_testing(const StepRoutines* routines);
// The millisecond tick of the counter line; null restores the system's.
void set_character_step_tick_for_testing(uint64_t (*tick)());
CharacterStepCounts character_step_counts_for_testing();
// The trampoline the installation kept (null before).
const uint8_t* character_step_trampoline_for_testing();

}  // namespace vorla::fixes

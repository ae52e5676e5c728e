#pragma once
// Test seams of the shoot-dodge shoulders' binding. Compiled into test builds only.

#include <cstdint>

#include "runtime/fixes/animation_binding.h"

namespace vorla::fixes {

struct AnimationHookFunctions {
  Update2DAimingFunction update_2d_aiming;
  UpdateWeaponsFunction update_weapons;
};

struct AnimationBindingStatus {
  bool configured;
  bool bound;
  bool shoulders_enabled;
  uint32_t frame;
  const void* aim_actor;
  uint32_t faults;
};

// Back to a new process (hooks already written stay; the trace file is closed).
void forget_animation_binding_for_testing();
// The game's functions behind the hooks; null keeps the bound ones.
void set_animation_hook_functions_for_testing(const AnimationHookFunctions* functions);
// The game's character and skeleton functions the trace calls; null keeps the bound ones.
void set_animation_game_functions_for_testing(const AnimationGameFunctions* functions);
// The tick count of the frames and hooks; null is the system's.
void set_animation_clock_for_testing(uint64_t (*clock)());
// The trace file's size cap; 0 is the normal one.
void set_animation_trace_bytes_for_testing(uint64_t bytes);
AnimationBindingStatus animation_binding_status_for_testing();

}  // namespace vorla::fixes

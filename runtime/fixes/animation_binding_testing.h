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

// Back to a new process (hooks already written stay).
void forget_animation_binding_for_testing();
// The game's functions behind the hooks; null keeps the bound ones.
void set_animation_hook_functions_for_testing(const AnimationHookFunctions* functions);
AnimationBindingStatus animation_binding_status_for_testing();

}  // namespace vorla::fixes

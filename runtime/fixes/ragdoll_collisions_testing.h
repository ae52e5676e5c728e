#pragma once
// Test seams of the ragdoll collision filter. Compiled into test builds only.

#include <cstdint>

#include "runtime/fixes/ragdoll_collisions.h"

namespace vorla::fixes {

struct RagdollCollisionCounts {
  uint32_t admitted;
  uint32_t same_owner_rejected;
  uint32_t invalid_identity;
  uint32_t modified_filter_preserved;
};

// Back to undecided, with the key unread and every count at zero.
void forget_ragdoll_collisions_for_testing();
// The game's filter that the installed filter asks, in place of the i686
// code bound by the installation; null uses the bound one.
void set_ragdoll_game_filter_for_testing(GamePairFilter filter);
// The millisecond tick of the counter lines; null restores the system's.
void set_ragdoll_tick_for_testing(uint32_t (*tick)());
RagdollCollisionCounts ragdoll_collision_counts_for_testing();

}  // namespace vorla::fixes

#pragma once
// Ragdolls colliding with each other: a filter put in front of the physics
// module's collision pair filter admits a pair the game rejected when both
// bodies are bones of two different, validated ragdolls. Self-collision,
// disabled bones and every pair that cannot be validated keep the game's
// answer. Off unless [Overhaul] RagdollCollisions is nonzero.

#include <cstdint>

#include "runtime/core/game_abi.h"

namespace vorla::fixes {

// Decides once the module is loaded (key read once per process); true while
// the filter is installed. Safe to call every frame.
bool ensure_ragdoll_collisions();

// At most every 5 s, the pair counts when they changed.
void log_ragdoll_collision_stats();

// The game's pair filter: a member of its filter object taking the two
// collidables; nonzero admits the pair.
using GamePairFilter = uint8_t(VORLA_GAME_THISCALL*)(void* filter_object, void* first, void* second);

uint8_t VORLA_GAME_THISCALL ragdoll_pair_filter(void* filter_object, void* first, void* second);

}  // namespace vorla::fixes

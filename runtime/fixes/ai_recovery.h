#pragma once
// AI movement recovery: characters that the game's AI moves along a route
// and that stall (3 s without progress) are walked around the obstacle on a
// short detour proved free by the game's own collision queries, and the
// game's route cursor is moved past the blocked point when the detour ends
// behind it. The call of the game's per-character movement update is
// rewritten to reach ai_movement_hook, which runs the update first and the
// recovery after it. No configuration key: always attempted.

#include <cstdint>

#include "runtime/core/game_abi.h"

namespace vorla::fixes {

// Binds and installs once per process (the first call; later calls return
// at once); the installing thread owns the recovery. Refusals are logged.
void ensure_ai_recovery();

// Once per frame on the owner thread: a new frame may probe again; the
// totals at DEBUG every 10 s (the first call at once).
void log_ai_recovery_totals();

// The game's functions the recovery binds.
using AiMovementFunction = void(VORLA_GAME_THISCALL*)(void* movement_system, void* time_update, uint32_t task,
                                                      float* position, float* ground, void* goal, int32_t* mode,
                                                      uint32_t pushed);
// A segment test on the collision world: start, end, mode (1 body, 0 floor),
// 9, 0, 0, hit position and normal (null for the body test); nonzero on a hit.
using CollisionQueryFunction = uint32_t(VORLA_GAME_THISCALL*)(void* world, const float* start, const float* end,
                                                              uint32_t mode, uint32_t filter, uint32_t first_zero,
                                                              uint32_t second_zero, float* hit, float* normal);
// Fills the steering direction toward the current waypoint; answers it.
using RouteSteeringFunction = float*(VORLA_GAME_THISCALL*)(void* movement_system, float* direction);
// X_TimeUpdate::getRelativeTime: the frame time in seconds.
using FrameTimeFunction = float(VORLA_GAME_THISCALL*)(const void* time_update);

void VORLA_GAME_THISCALL ai_movement_hook(void* movement_system, void* time_update, uint32_t task, float* position,
                                          float* ground, void* goal, int32_t* mode, uint32_t pushed);

}  // namespace vorla::fixes

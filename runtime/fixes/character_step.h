#pragma once
// Character step lookahead: helps the game's character controller onto low
// steps. Hooks around the physics module's move, per-update step and
// grounded routines look ahead one thirtieth of a second and, when three
// probes across the footprint find a walkable static floor at most 0.15 m
// up, let the game's grounded test answer yes for that update, so that the
// game's own solver carries the character up. Off unless [Gameplay]
// CharacterStepLookahead is nonzero.

#include <cstdint>

#include "runtime/core/game_abi.h"

namespace vorla::fixes {

// Decides once the physics module is loaded; safe to call every frame.
void ensure_character_step_lookahead();

// Every 5 s (the first call at once), on the installing thread only.
void log_character_step_counters();

// The game's routines around the hooks.
using StepMoveRoutine = uint32_t(VORLA_GAME_THISCALL*)(void* controller, float frame_time, uint32_t first_flag,
                                                       uint32_t second_flag, uint32_t third_flag);
using StepUpdateRoutine = uint32_t(VORLA_GAME_THISCALL*)(void* controller, const float* desired_velocity);
using StepGroundedTest = uint8_t(VORLA_GAME_THISCALL*)(void* controller);
// Fills the result record {hit body at 0, hit normal at 0x10, distance at 0x20}.
using StepShapeCast = void*(VORLA_GAME_THISCALL*)(void* result, const float* origin, float length,
                                                  uint32_t mask, void* phantom);
using PhantomPosition = const float*(VORLA_GAME_THISCALL*)(const void* phantom);
using PhantomBox = void(VORLA_GAME_THISCALL*)(const void* phantom, float* minimum, float* maximum);

uint32_t VORLA_GAME_THISCALL step_move_hook(void* controller, float frame_time, uint32_t first_flag,
                                            uint32_t second_flag, uint32_t third_flag);
uint32_t VORLA_GAME_THISCALL step_update_hook(void* controller, const float* desired_velocity);
uint8_t VORLA_GAME_THISCALL step_grounded_hook(void* controller);

}  // namespace vorla::fixes

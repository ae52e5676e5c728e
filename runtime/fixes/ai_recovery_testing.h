#pragma once
// Test seams of the AI movement recovery. Compiled into test builds only.

#include <cstdint>
#include <span>

#include "runtime/fixes/ai_recovery.h"
#include "runtime/fixes/ai_recovery_run.h"
#include "runtime/fixes/code_contract.h"

namespace vorla::fixes {

// The game's functions, in place of the i686 code the installation bound.
struct AiRecoveryFunctions {
  AiMovementFunction movement;
  CollisionQueryFunction query;
  RouteSteeringFunction steering;
  FrameTimeFunction frame_time;
};

// Back to a new process: not installed, not disabled, every record and
// count at zero (a rewritten call stays rewritten).
void forget_ai_recovery_for_testing();
// A contract table of the game's shape for a fixture executable; empty
// restores the game's.
void set_ai_recovery_contracts_for_testing(std::span<const CodeContract> contracts);
// Null keeps what the installation bound.
void set_ai_recovery_functions_for_testing(const AiRecoveryFunctions* functions);
// The 64-bit millisecond tick; null restores the system's.
void set_ai_recovery_tick_for_testing(uint64_t (*tick)());
AiRecoveryTotals ai_recovery_totals_for_testing();
bool ai_recovery_disabled_for_testing();

}  // namespace vorla::fixes

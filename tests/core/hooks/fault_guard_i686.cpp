// Built by the i686 cross compiler for the emulated CPU: a call into game
// code under the fault guard, as the runtime's hooks make one.

#include <cstdint>

#include "runtime/core/hooks/fault_guard.h"

struct GuardedRun {
  uint32_t completed;   // call_guarded's answer
  uint32_t fault_code;
};

extern "C" void run_guarded(void (*game_call)(void*), void* context, GuardedRun* run) {
  uint32_t fault_code = 0;
  run->completed = vorla::call_guarded(game_call, context, fault_code) ? 1 : 0;
  run->fault_code = fault_code;
}

#pragma once

#include <cstdint>
// A guard around calls into game code that may fault (a function pointer
// read from the game's objects, a torn-down device). The compiler has no
// structured exception guard, so a vectored handler brings a faulting call
// back to the guard's recovery point on the same thread.

namespace vorla {

// Calls `call(context)`. False when the call ended in a hardware fault (an
// access violation, an illegal or privileged instruction, a division by
// zero): nothing of the call after the fault ran, and the caller carries on.
// Only faults on the calling thread while the call runs are taken; a guard
// may be nested inside another.
bool call_guarded(void (*call)(void* context), void* context) noexcept;

// The same, and on a fault its exception code (EXCEPTION_ACCESS_VIOLATION
// and so on) in `fault_code`, for the caller's log line; 0 when no fault.
bool call_guarded(void (*call)(void* context), void* context, uint32_t& fault_code) noexcept;

#if defined(VORLA_TEST_SEAMS)
// How many guards the calling thread has entered (each registers a handler
// with the system while it runs).
uint64_t fault_guards_entered_for_testing();
#endif

// Calls `function()` under the guard; false when it faulted.
template <typename Function>
bool call_guarded(Function&& function) noexcept {
  return call_guarded(
      [](void* context) { (*static_cast<Function*>(context))(); },
      const_cast<void*>(static_cast<const void*>(&function)));
}

template <typename Function>
bool call_guarded(Function&& function, uint32_t& fault_code) noexcept {
  return call_guarded(
      [](void* context) { (*static_cast<Function*>(context))(); },
      const_cast<void*>(static_cast<const void*>(&function)), fault_code);
}

}  // namespace vorla

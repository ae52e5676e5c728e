#pragma once
// One look at the game's keyboard: what its device reports for the probe's
// keys, next to Windows and the game's own cache. Reads only.

#include <cstddef>
#include <cstdint>

#include "runtime/diagnostics/input_probe_rules.h"

namespace vorla {

// Addresses of the game input module's exported objects.
struct InputProbeExports {
  const void* keyboard_slot = nullptr;   // the keyboard device object pointer
  const void* active_flag = nullptr;     // byte: the game's application is active
  const void* window_slot = nullptr;     // the input window handle
  const void* keyboard_table = nullptr;  // the keyboard class's function table
};

// The keyboard device object: its function table, one byte, the device
// interface pointer and the cached 256-byte key state, packed. In the
// game's 32-bit process that puts the interface at byte 5 and the state at
// byte 9; pointer-wide fields keep the same shape in 64-bit builds.
inline constexpr size_t kKeyboardDeviceOffset = sizeof(void*) + 1;
inline constexpr size_t kKeyboardCachedStateOffset = 2 * sizeof(void*) + 1;
#if defined(__i386__)
static_assert(kKeyboardDeviceOffset == 5 && kKeyboardCachedStateOffset == 9);
#endif

// The state query's entry in the device interface's function table.
inline constexpr size_t kDeviceStateQuerySlot = 9;

// The result recorded when the keyboard or its device cannot be read.
inline constexpr int32_t kDeviceQueryFaultResult = static_cast<int32_t>(0x800703E6u);

// True with the sample filled when one was taken (a failed or faulted
// query still counts); false with `reason` set when the game's input is not
// in a state to be sampled from this thread.
bool take_input_probe_sample(const InputProbeExports& game, InputProbeSample& sample);

}  // namespace vorla

#pragma once
// One look at the game's keyboard: what its device reports for the probe's
// keys, next to Windows and the game's own cache. Reads only.

#include <cstddef>
#include <cstdint>

#include "runtime/diagnostics/input_probe_rules.h"

namespace vorla {

// Addresses of the game input module's exported objects (each holding a
// 4-byte word).
struct InputProbeExports {
  const void* keyboard_slot = nullptr;   // the keyboard device object pointer
  const void* active_flag = nullptr;     // byte: the game's application is active
  const void* window_slot = nullptr;     // the input window handle
  const void* keyboard_table = nullptr;  // the keyboard class's function table
};

// The keyboard device object: its function table, one byte, the device
// interface pointer and the cached 256-byte key state, packed, with the
// game's 4-byte pointers in every build (the game is a 32-bit program).
inline constexpr size_t kKeyboardDeviceOffset = 5;
inline constexpr size_t kKeyboardCachedStateOffset = 9;

// The state query's entry in the device interface's function table.
inline constexpr size_t kDeviceStateQuerySlot = 9;

// The result recorded when the keyboard or its device cannot be read.
inline constexpr int32_t kDeviceQueryFaultResult = static_cast<int32_t>(0x800703E6u);

// True with the sample filled when one was taken (a failed or faulted
// query still counts); false with `reason` set when the game's input is not
// in a state to be sampled from this thread.
bool take_input_probe_sample(const InputProbeExports& game, InputProbeSample& sample);

}  // namespace vorla

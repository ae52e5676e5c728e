#pragma once
// Test seams of the script trace: start over, hand it fixture modules, a
// clock and a small file cap. Compiled into test builds only.

#include <cstdint>

#include "runtime/diagnostics/script_trace_modules.h"

namespace vorla {

// Removes whatever is installed, closes the session and starts undecided.
void forget_script_trace_for_testing();

// The description must outlive its use; null restores the game's modules.
void set_script_trace_modules_for_testing(const ScriptTraceModules* modules);

// Milliseconds since some start; null restores the system tick count.
void set_script_trace_clock_for_testing(uint64_t (*clock)());

// The file cap in bytes instead of the configured MiB; 0 restores it.
void set_script_trace_cap_bytes_for_testing(uint64_t bytes);

// Called by the installation after the session opened and before the first
// hook goes in, so that a test can take a slot or a sink pointer from under
// it as another module would; null removes it.
void set_script_trace_before_hooks_for_testing(void (*before_hooks)());

}  // namespace vorla

#pragma once
// Test seams of the diagnostics gate, the hotkeys and the input probe: they
// let tests decide again, hand the probe a fixture module and a clock.
// Compiled into test builds only.

#include <cstdint>

#include "runtime/diagnostics/input_probe_runner.h"

namespace vorla {

// The next caller of diagnostics_enabled reads the settings again.
void forget_diagnostics_gate_for_testing();

// The hotkeys decide again at the next poll and forget the previous frame.
void forget_diagnostic_hotkeys_for_testing();

// The probe starts over: undecided, no module, no samples.
void forget_input_probe_for_testing();

// The description must outlive its use; null restores the game's module.
void set_input_probe_module_for_testing(const InputProbeModuleDescription* description);

// Milliseconds since some start; null restores the system tick count.
void set_input_probe_clock_for_testing(uint64_t (*clock)());

}  // namespace vorla

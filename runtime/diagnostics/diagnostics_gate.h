#pragma once
// The diagnostics gate: whether the diagnostic UI, hotkeys and probes may
// run in this process, from the settings file.

namespace vorla {

// Reads the settings now and applies the gate's rule; logs the unknown-mode
// error when the Mode text is not one the rule knows.
bool diagnostics_gate_from_settings();

// The gate, decided once per process by the first caller (any thread);
// later callers get the same answer without touching the settings file.
bool diagnostics_enabled();

}  // namespace vorla

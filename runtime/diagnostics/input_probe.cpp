// The device proxy's two per-frame diagnostic steps. Only these entry points
// live here, so that a test of the proxy can stand in for them at link time.

#include "runtime/diagnostics/input_probe.h"

#include "runtime/diagnostics/diagnostic_hotkeys.h"
#include "runtime/diagnostics/input_probe_runner.h"

namespace vorla {

void poll_diagnostic_hotkeys(HWND device_window) { diagnostic_hotkeys_step(device_window); }
void run_input_probe() { input_probe_step(); }

}  // namespace vorla

// This build has no diagnostic hotkeys and no input probe: the gate that
// would open them stays closed, so each frame's poll does nothing.

#include "runtime/diagnostics/input_probe.h"

namespace vorla {

void poll_diagnostic_hotkeys(HWND) {}
void run_input_probe() {}

}  // namespace vorla

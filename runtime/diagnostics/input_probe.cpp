// Until the diagnostic hotkeys and the input probe are part of the runtime,
// each frame's poll and probe step do nothing.

#include "runtime/diagnostics/input_probe.h"

namespace vorla {

void poll_diagnostic_hotkeys(HWND) {}
void run_input_probe() {}

}  // namespace vorla

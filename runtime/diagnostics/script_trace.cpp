// The script trace's two entry points. Only these live here, so that a test
// of the device proxy can stand in for them at link time.

#include "runtime/diagnostics/script_trace.h"

#include "runtime/diagnostics/script_trace_runner.h"

namespace vorla {

void start_script_trace() { script_trace_start_step(); }
void script_trace_tick() { script_trace_tick_step(); }

}  // namespace vorla

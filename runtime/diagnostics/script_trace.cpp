// Until the script trace is part of the runtime it is never installed.

#include "runtime/diagnostics/script_trace.h"

namespace vorla {

void start_script_trace() {}
void script_trace_tick() {}

}  // namespace vorla

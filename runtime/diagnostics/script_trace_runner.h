#pragma once
// The script trace's life: the once-only decision, the installation over
// the game's four modules with its refusals, the per-frame tick and the
// removal when the session stops.

namespace vorla {

void script_trace_start_step();
void script_trace_tick_step();

}  // namespace vorla

#pragma once
// The script trace: records what the game's level scripting does.

namespace vorla {

// The one entry for starting: called by the startup export and by every
// Present until the trace is installed or refused.
void start_script_trace();

// Called by every Present after start_script_trace; does nothing unless the
// trace is installed.
void script_trace_tick();

}  // namespace vorla

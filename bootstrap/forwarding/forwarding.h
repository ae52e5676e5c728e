#pragma once
// Forwarding of the multimedia library's exports to the system's own copy.
// The exported stubs (forward_winmm_export_0 ... _192) call
// resolve_forwarded_export with their index and jump to its answer.

#include <cstdint>

namespace vorla::bootstrap {

// The system export forwarded by stub `index`. Never returns without one:
// an index out of range, a system library that does not load or a missing
// export end the process, because there is no way to report failure to a
// caller that expects the system function to run. Loads the system library
// and starts the loading splash on the first call.
void* resolve_forwarded_export(uint32_t index);

// Loads the system winmm.dll from the system folder only, once per process
// (an init-once callback); answers whether it is loaded.
bool load_system_winmm();

// Appends "\winmm.dll" to the system folder path of `directory_length`
// characters held in `buffer`. Refuses (false) a length of 0, or one of 248
// and more, so that the appended name always fits with its terminator.
bool append_system_winmm_name(wchar_t (&buffer)[260], uint32_t directory_length);

}  // namespace vorla::bootstrap

#pragma once
// Test seams of the log: the millisecond clock behind the repeat limiter, and
// a reset of what a new process starts without.

#include <cstdint>

namespace vorla {

// Null restores the system tick count.
void set_log_clock_for_testing(uint64_t (*now_ms)());

// Forgets the error counters, the thinned patterns, the repeats seen and the
// recent lines, as in a new process, for cases that count lines from the first.
void reset_log_memory_for_testing();

}  // namespace vorla

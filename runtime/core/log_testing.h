#pragma once
// Test seam of the log: the millisecond clock behind the repeat limiter.

#include <cstdint>

namespace vorla {

// Null restores the system tick count.
void set_log_clock_for_testing(uint64_t (*now_ms)());

}  // namespace vorla

#pragma once
// Test seams of the profiler: the millisecond clock of capture deadlines, and
// an immediate poll instead of the next 250 ms wake-up.

#include <cstdint>

namespace vorla {

class Profiler;

// Null restores the system tick count. Called by the worker thread.
void set_profiler_tick_clock_for_testing(uint64_t (*now_ms)());

// Wakes the worker now: an idle worker looks for the request file at once,
// a capturing one drains and checks its deadline.
void wake_profiler_worker_for_testing(Profiler& profiler);

}  // namespace vorla

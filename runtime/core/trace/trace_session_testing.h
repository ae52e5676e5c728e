#pragma once
// Test seam: a function the writer thread of every session calls before each
// pass over the queue, so that a test can hold the writer while it fills the
// queue. Compiled into test builds only.

namespace vorla {

// Null removes the hold.
void set_trace_writer_hold_for_testing(void (*hold)());

}  // namespace vorla

/*
 * Gives the probe interface bodies that record nothing, so that the stream and the session can
 * call it without platform checks.
 */
#include "runtime/ir/stream/profiler_probe.h"

namespace vorla::ir {

// The profiler runs only in the Windows builds; elsewhere nothing is timed.

void profiler_probe_begin(StreamActivityToken& out, void*, std::uint32_t) { out = StreamActivityToken{}; }

void profiler_probe_end(void*, std::uint32_t, std::uint64_t, StreamActivityToken) {}

bool profiler_times_scheduling(const Profiler*) { return false; }

ContextSpan begin_context_span(const Profiler*, std::uint32_t) { return {}; }

void end_context_span(Profiler*, std::uint32_t, ContextSpan) {}

// Zero keeps Session::round_trip on its untimed path and lets record_deferred publish a Present
// without waiting for it.
std::uint32_t present_profiling_generation(const Profiler*) { return 0; }

std::uint64_t present_timing_now() { return 0; }

void push_present_timing(Profiler&, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint32_t) {}

}  // namespace vorla::ir

#pragma once
// The session's default stream hooks: they time the consumer's scheduling
// work through whatever profiler the back-end host holds at the time. Also
// the timing of profiled Present round trips. The profiler exists only in the
// Windows builds; elsewhere nothing is ever timed.

#include <cstdint>
#include <memory>

#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/command_stream.h"

namespace vorla::ir {

struct SessionProfilerProbe {
  std::shared_ptr<execution::BackendHost> host;
  bool enabled = false;
  // The profiler each activity's begin saw, for its matching end.
  Profiler* remembered[2] = {};
};

void profiler_probe_begin(StreamActivityToken& out, void* probe, std::uint32_t activity);
void profiler_probe_end(void* probe, std::uint32_t activity, std::uint64_t sequence, StreamActivityToken token);

// Whether producer waits are worth timing: a profiler whose scheduler module
// is on.
bool profiler_times_scheduling(const Profiler* profiler);

// Events of a profiled Present: the game thread's whole round trip, in the
// game thread's ring, and the Present's execution, in the ring of the thread
// that executes IR operations.
inline constexpr std::uint32_t kPresentRoundTripEventType = 37;
inline constexpr std::uint32_t kPresentRoundTripRing = 0;
inline constexpr std::uint32_t kPresentExecutionEventType = 38;
inline constexpr std::uint32_t kPresentExecutionRing = 1;

// The context's own work, timed as CPU spans in the executing thread's ring:
// the command and reply checks (module IR), admission and commit (module
// Rules).
inline constexpr std::uint32_t kContextCheckEventType = 27;
inline constexpr std::uint32_t kContextRulesEventType = 28;

// A span of the context's work; a zero generation times nothing.
struct ContextSpan {
  std::uint64_t start = 0;
  std::uint32_t generation = 0;
};
// Opens a span of `type` when the profiler's module of that type is enabled
// and a capture runs.
ContextSpan begin_context_span(const Profiler* profiler, std::uint32_t type);
// Pushes the span to the executing thread's ring.
void end_context_span(Profiler* profiler, std::uint32_t type, ContextSpan span);

// The capture generation a Present is profiled under: nonzero only for a
// profiler whose Presentation module is enabled while a capture records.
std::uint32_t present_profiling_generation(const Profiler* profiler);

// The clock Present timings are measured with (performance-counter ticks).
std::uint64_t present_timing_now();

// Pushes a CPU span {start, now - start, session, counter} of `type` to
// `ring`, under the generation the timing began with; the profiler refuses it
// once that capture is over.
void push_present_timing(Profiler& profiler, std::uint32_t ring, std::uint32_t type, std::uint64_t start,
                         std::uint64_t session, std::uint64_t counter, std::uint32_t generation);

}  // namespace vorla::ir

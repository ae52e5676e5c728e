/*
 * Times stream activities, context work and Presents, and hands the results to the profiler.
 * Stream activities go through the profiler's own scope hooks, with the token carrying the start
 * from begin to end. Context spans and Presents are pushed as events through push_present_timing.
 * In both paths a generation of zero means that nothing was timed.
 */
#include "runtime/ir/stream/profiler_probe.h"

#include <windows.h>

#include <optional>

#include "runtime/core/profiler/profiler.h"
#include "runtime/core/profiler/profiler_event.h"

namespace vorla::ir {

// A scope's start goes into the token's first two words and its generation
// into the third, the word the stream tests before it calls the end hook.

void profiler_probe_begin(StreamActivityToken& out, void* context, std::uint32_t activity) {
  auto& probe = *static_cast<SessionProfilerProbe*>(context);
  out = StreamActivityToken{};
  // The activity indexes the two slots of remembered; any other value leaves with a zero token,
  // which the end hook ignores.
  if (activity > 1) return;
  Profiler* profiler = probe.enabled ? probe.host->profiler() : nullptr;
  // The end hook reads this slot instead of asking the host again, so a scope ends on the profiler
  // it began on even if the host has been given another since.
  probe.remembered[activity] = profiler;
  if (profiler == nullptr) return;
  const ProfilerScopeHooks hooks = profiler_scope_hooks(*profiler);
  if (hooks.begin == nullptr) return;
  const ProfilerScopeToken token = hooks.begin(hooks.profiler);
  out.words[0] = static_cast<std::uint32_t>(token.start);
  // A start of 0x500000002 is stored as the words 2 and 5; the end hook rebuilds it as 2 | (5 <<
  // 32).
  out.words[1] = static_cast<std::uint32_t>(token.start >> 32);
  out.words[2] = token.generation;
}

void profiler_probe_end(void* context, std::uint32_t activity, std::uint64_t sequence,
                        StreamActivityToken token) {
  auto& probe = *static_cast<SessionProfilerProbe*>(context);
  if (activity > 1 || token.words[2] == 0) return;
  Profiler* profiler = probe.remembered[activity];
  if (profiler == nullptr) return;
  const ProfilerScopeHooks hooks = profiler_scope_hooks(*profiler);
  if (hooks.end == nullptr) return;
  const std::uint64_t start = token.words[0] | (std::uint64_t{token.words[1]} << 32);
  hooks.end(hooks.profiler, activity, sequence, start, token.words[2]);
}

// The game thread's ring and the executing thread's ring.
static_assert(kPresentRoundTripRing == kProfilerGameRing);
static_assert(kPresentExecutionRing == kProfilerExecutionRing);

bool profiler_times_scheduling(const Profiler* profiler) {
  return profiler != nullptr && profiler->module_enabled(ProfilerModule::Scheduler);
}

ContextSpan begin_context_span(const Profiler* profiler, std::uint32_t type) {
  if (profiler == nullptr) return {};
  const std::optional<ProfilerModule> module = profiler_module_of(type);
  if (!module || !profiler->module_enabled(*module)) return {};
  const std::uint32_t generation = profiler->generation();
  if (generation == 0) return {};
  // The clock is read last, so the checks above don't count towards the span.
  return {qpc_now(), generation};
}

void end_context_span(Profiler* profiler, std::uint32_t type, ContextSpan span) {
  if (profiler == nullptr || span.generation == 0) return;
  push_present_timing(*profiler, kProfilerExecutionRing, type, span.start, 0, 0, span.generation);
}

std::uint32_t present_profiling_generation(const Profiler* profiler) {
  if (profiler == nullptr || !profiler->module_enabled(ProfilerModule::Presentation)) return 0;
  return profiler->generation();
}

std::uint64_t present_timing_now() { return qpc_now(); }

void push_present_timing(Profiler& profiler, std::uint32_t ring, std::uint32_t type, std::uint64_t start,
                         std::uint64_t session, std::uint64_t counter, std::uint32_t generation) {
  // The span ends here, when the event is built. The start must come from the same clock, through
  // present_timing_now or begin_context_span, or the unsigned difference means nothing.
  const ProfilerEvent event{start,
                            qpc_now() - start,
                            session,
                            counter,
                            kProfilerKindCpuSpan,
                            type,
                            static_cast<std::uint32_t>(GetCurrentThreadId()),
                            0,
                            0,
                            0};
  push_profiler_event(profiler, ring, event, generation);
}

}  // namespace vorla::ir

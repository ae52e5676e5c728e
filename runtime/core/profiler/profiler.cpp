/*
 * Turns producers' calls into ProfilerEvents and hands them to the worker's rings. A begin call
 * returns a token with the start time and the running capture's generation; the matching end call
 * measures the duration and passes that generation on. The recording calls end in
 * push_profiler_event, which checks worker, ring, module and generation before storing. Outside a
 * capture the generation is 0, so begin calls give empty tokens and end calls drop them.
 */
#include "runtime/core/profiler/profiler.h"

#include <windows.h>

#include <exception>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/profiler/profiler_testing.h"
#include "runtime/core/profiler/profiler_worker.h"

namespace vorla {
namespace {

uint32_t current_thread() { return static_cast<uint32_t>(GetCurrentThreadId()); }

bool type_enabled(const Profiler& profiler, uint32_t type) {
  const std::optional<ProfilerModule> module = profiler_module_of(type);
  return module && profiler.module_enabled(*module);
}

}  // namespace

Profiler::Profiler() = default;

// Stops the worker while the other members still live; member destruction alone would reach
// worker_ last, after the mask, options and generation. Defined here because unique_ptr needs the
// complete ProfilerWorker to delete it.
Profiler::~Profiler() { stop_profiler_worker(*this); }

void start_profiler_session(Profiler& profiler, const wchar_t* output_directory,
                            const ProfilerOptions& options) {
  // The old worker has to be gone before the options and mask change, as these are plain fields
  // without synchronisation.
  stop_profiler_worker(profiler);
  profiler.generation_.store(0, std::memory_order_release);
  profiler.options_ = options;
  profiler.module_mask_ = profiler_module_mask(options);
  if (profiler.module_mask_ == 0 || output_directory == nullptr || output_directory[0] == L'\0')
    return;
  try {
    // If the constructor throws, the assignment never happens and worker_ stays null, so recording
    // remains a no-op.
    profiler.worker_ = std::make_unique<ProfilerWorker>(profiler, std::wstring(output_directory));
  } catch (const std::exception& failure) {
    log_message(LogLevel::Error, "Profiler disabled: %s", failure.what());
  }
}

void stop_profiler_worker(Profiler& profiler) { profiler.worker_.reset(); }

void push_profiler_event(Profiler& profiler, uint32_t ring, const ProfilerEvent& event,
                         uint32_t generation) {
  ProfilerWorker* worker = profiler.worker_.get();
  if (worker == nullptr || ring > kProfilerExecutionRing) return;
  if (!type_enabled(profiler, event.type)) return;
  // Zero needs its own test, because between captures the current generation is 0 too and would
  // match an empty token. A span begun in capture 3 and ended during capture 4 is dropped.
  if (generation == 0 || generation != profiler.generation()) return;
  if (worker->ring(ring).push(event, generation) == ProfilerRing::PushResult::StoredWake)
    worker->wake();
}

void record_profiler_event(Profiler& profiler, uint32_t ring, uint32_t type, uint64_t value) {
  // No timestamp is read unless a capture of this module runs.
  if (!type_enabled(profiler, type)) return;
  // Read once and passed along, so that an event whose capture ends before the push fails the
  // comparison there.
  const uint32_t generation = profiler.generation();
  if (generation == 0) return;
  const ProfilerEvent event{qpc_now(), 0, value, 0, kProfilerKindInstant, type,
                            current_thread(), 0, 0, 0};
  push_profiler_event(profiler, ring, event, generation);
}

ProfilerScopeToken begin_profiler_span(Profiler* profiler, uint32_t type) {
  if (profiler == nullptr || !type_enabled(*profiler, type)) return {0, 0};
  const uint32_t generation = profiler->generation();
  if (generation == 0) return {0, 0};
  return {qpc_now(), generation};
}

void end_profiler_span(Profiler* profiler, uint32_t ring, uint32_t type, uint64_t value,
                       ProfilerScopeToken token) {
  if (profiler == nullptr || token.generation == 0) return;
  const ProfilerEvent event{token.start, qpc_now() - token.start, value, 0, kProfilerKindCpuSpan,
                            type, current_thread(), 0, 0, 0};
  push_profiler_event(*profiler, ring, event, token.generation);
}

void record_profiler_span(Profiler& profiler, uint64_t start, uint64_t duration, uint64_t value,
                          uint32_t value2, uint32_t extra, uint32_t generation) {
  const ProfilerEvent event{start, duration, value, value2, kProfilerKindGpuSpan,
                            kProfilerTypeGpuSpan, current_thread(), extra, 0, 0};
  push_profiler_event(profiler, kProfilerExecutionRing, event, generation);
}

ProfilerScopeHooks profiler_scope_hooks(Profiler& profiler) {
  // Decided at the moment of the call: hooks fetched before the session starts are null and stay
  // so until fetched again. Filled hooks hold a plain pointer, so the profiler must outlive them.
  if (!profiler.has_worker() || !profiler.module_enabled(ProfilerModule::Scheduler))
    return {nullptr, nullptr, nullptr};
  return {&profiler, &begin_profiler_scope, &end_profiler_scope};
}

ProfilerScopeToken begin_profiler_scope(Profiler* profiler) {
  // Asks for the module instead of a type, because the type depends on the selector, which only
  // end_profiler_scope receives.
  if (profiler == nullptr || !profiler->module_enabled(ProfilerModule::Scheduler)) return {0, 0};
  const uint32_t generation = profiler->generation();
  if (generation == 0) return {0, 0};
  return {qpc_now(), generation};
}

void end_profiler_scope(Profiler* profiler, uint32_t selector, uint64_t value, uint64_t start,
                        uint32_t generation) {
  const uint32_t type =
      selector != 0 ? kProfilerTypeSchedulerScopeSelected : kProfilerTypeSchedulerScope;
  end_profiler_span(profiler, kProfilerExecutionRing, type, value, {start, generation});
}

#if defined(VORLA_TEST_SEAMS)
void wake_profiler_worker_for_testing(Profiler& profiler) {
  if (profiler.worker_) profiler.worker_->wake();
}
#endif

}  // namespace vorla

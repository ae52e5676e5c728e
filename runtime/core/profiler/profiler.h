#pragma once
// The Vulkan device's profiler: producers append timing events to two
// lock-free rings; a worker announces the session with a file in the output
// folder, polls for a request file, and on a valid request captures the
// events of a few seconds to files. Events are recorded only while a capture
// runs, and recording costs a load and a compare while none does.
//
// Ring 0 is written only by the game thread (device calls, IR submission),
// ring 1 only by the thread that executes IR operations.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/core/profiler/profiler_event.h"
#include "runtime/core/qpc.h"
#include "runtime/core/profiling_settings.h"

namespace vorla {

class ProfilerWorker;

inline constexpr uint32_t kProfilerGameRing = 0;
inline constexpr uint32_t kProfilerExecutionRing = 1;

// One per device, owned by it. Without a worker every recording call is a
// no-op.
class Profiler {
 public:
  Profiler();
  ~Profiler();  // stops the worker
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  bool has_worker() const { return worker_ != nullptr; }
  // 0 while no capture records, else the running capture's generation.
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  const ProfilerOptions& options() const { return options_; }
  bool module_enabled(ProfilerModule module) const {
    return (module_mask_ >> static_cast<uint32_t>(module)) & 1u;
  }
  // Bit i set when module i is enabled.
  uint32_t module_mask() const { return module_mask_; }

 private:
  friend class ProfilerWorker;
  friend void start_profiler_session(Profiler&, const wchar_t*, const ProfilerOptions&);
  friend void stop_profiler_worker(Profiler&);
  friend void push_profiler_event(Profiler&, uint32_t, const ProfilerEvent&, uint32_t);
  friend void wake_profiler_worker_for_testing(Profiler&);

  std::unique_ptr<ProfilerWorker> worker_;
  // Written only by the worker thread: capture start, capture end, failure.
  std::atomic<uint32_t> generation_{0};
  ProfilerOptions options_{};
  uint32_t module_mask_ = 0;
};

// The name the device code gives its profiler.
using ProfilerSession = Profiler;

// Resets `profiler` to the given options with no worker (stopping a previous
// one) and, when a module is enabled and `output_directory` is a non-empty
// string, starts its worker. A worker that cannot start is logged once as
// "Profiler disabled: ..." and the profiler stays without one.
void start_profiler_session(Profiler& profiler, const wchar_t* output_directory,
                            const ProfilerOptions& options);

// Stops and joins the worker, finishing a running capture early, and removes
// the session and request files. Nothing when there is no worker.
void stop_profiler_worker(Profiler& profiler);

// The one entry of every producer: stores `event` in ring 0 or 1 when its
// type's module is enabled and `generation` is the running capture's; a full
// ring drops it and counts the drop. Allocates nothing and takes no lock.
void push_profiler_event(Profiler& profiler, uint32_t ring, const ProfilerEvent& event,
                         uint32_t generation);

// An instant event of `type` stamped now, when its module is enabled and a
// capture runs.
void record_profiler_event(Profiler& profiler, uint32_t ring, uint32_t type, uint64_t value);

// Start of a timed span or scope; a zero generation means nothing is
// measured.
struct ProfilerScopeToken {
  uint64_t start;
  uint32_t generation;
};

// Start of a timed span of `type`: {now, generation} while events of that
// type are recorded (its module enabled and a capture running), else zeros,
// so that nothing is measured while no capture runs.
ProfilerScopeToken begin_profiler_span(Profiler* profiler, uint32_t type);
// Pushes the CPU span begun by `token` to `ring` with `value`, unless the
// token is empty or its capture has ended meanwhile.
void end_profiler_span(Profiler* profiler, uint32_t ring, uint32_t type, uint64_t value,
                       ProfilerScopeToken token);

// A span of GPU work read back by the renderer, pushed to ring 1 under the
// capture generation the renderer saw when it started timing.
void record_profiler_span(Profiler& profiler, uint64_t start, uint64_t duration, uint64_t value,
                          uint32_t value2, uint32_t extra, uint32_t generation);

using BeginProfilerScope = ProfilerScopeToken (*)(Profiler* profiler);
using EndProfilerScope = void (*)(Profiler* profiler, uint32_t selector, uint64_t value,
                                  uint64_t start, uint32_t generation);

// What the IR context and command stream call around scheduling work; all
// null unless the profiler has a worker and its Scheduler module is enabled.
struct ProfilerScopeHooks {
  Profiler* profiler;
  BeginProfilerScope begin;
  EndProfilerScope end;
};
ProfilerScopeHooks profiler_scope_hooks(Profiler& profiler);

// {now, generation} while Scheduler is enabled and a capture runs, else zeros.
ProfilerScopeToken begin_profiler_scope(Profiler* profiler);
// Pushes a CPU span of type 26 (selector non-zero) or 25 to ring 1 when
// `generation` is not 0.
void end_profiler_scope(Profiler* profiler, uint32_t selector, uint64_t value, uint64_t start,
                        uint32_t generation);

}  // namespace vorla

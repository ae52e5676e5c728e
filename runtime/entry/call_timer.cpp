/*
 * Adds the count and duration of timed scopes to counters that the caller owns and that must
 * outlive each timer.
 */
#include "runtime/core/qpc.h"
#include "runtime/entry/call_timer.h"

#include <windows.h>

namespace vorla {

int64_t performance_ticks() { return static_cast<int64_t>(qpc_now()); }

int64_t performance_frequency() { return static_cast<int64_t>(qpc_frequency()); }

CallTimer::CallTimer(CallTimerCounters& counters)
    : counters_(counters.enabled != 0 ? &counters : nullptr) {
  if (counters_ != nullptr) start_ = performance_ticks();
}

void CallTimer::stop() {
  if (counters_ == nullptr) return;
  const int64_t now = performance_ticks();
  ++counters_->calls;
  // A counter that ran backwards would wrap to a huge unsigned value, so such a call is counted
  // without time.
  if (now >= start_) counters_->ticks += static_cast<uint64_t>(now - start_);
  // A null pointer marks the timer as stopped or disabled.
  counters_ = nullptr;
}

double call_timer_total_ms(const CallTimerCounters& counters) {
  const int64_t frequency = performance_frequency();
  if (counters.enabled == 0 || frequency <= 0) return 0.0;
  return static_cast<double>(counters.ticks) * 1000.0 / static_cast<double>(frequency);
}

}  // namespace vorla

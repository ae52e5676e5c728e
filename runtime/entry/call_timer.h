#pragma once
// Time spent inside timed calls, measured with the high-resolution counter.

#include <cstdint>

namespace vorla {

struct CallTimerCounters {
  uint8_t enabled = 1;
  uint64_t calls = 0;
  uint64_t ticks = 0;
};

// Measures one call; stops at the end of its scope (also when an exception
// leaves it) unless stopped before. Reads no counter when disabled.
class CallTimer {
 public:
  explicit CallTimer(CallTimerCounters& counters);
  ~CallTimer() { stop(); }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

  // Adds this call to the counters; a second stop does nothing.
  void stop();

 private:
  CallTimerCounters* counters_;
  int64_t start_ = 0;
};

// Milliseconds accumulated; 0 when disabled or without a counter frequency.
double call_timer_total_ms(const CallTimerCounters& counters);

// The high-resolution counter and its frequency (read once per process).
int64_t performance_ticks();
int64_t performance_frequency();

}  // namespace vorla

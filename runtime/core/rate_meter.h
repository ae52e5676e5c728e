#pragma once
// Events per second over windows of at least half a second, from a
// high-resolution counter supplied by the caller.

#include <cstdint>

namespace vorla {

struct RateMeter {
  int64_t window_start = 0;
  uint64_t window_events = 0;
  uint8_t started = 0;
  uint64_t total_events = 0;
  double rate = 0.0;       // events per second
  double period_ms = 0.0;  // milliseconds per event
  uint8_t valid = 0;
};

// Feeds `events` at tick `now`; true when a new rate was published. A clock
// that went backwards, or a missing frequency, restarts the window without
// publishing.
bool update_rate_meter(RateMeter& meter, int64_t now, int64_t frequency, uint64_t events);

}  // namespace vorla

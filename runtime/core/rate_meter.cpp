#include "runtime/core/rate_meter.h"

namespace vorla {

bool update_rate_meter(RateMeter& meter, int64_t now, int64_t frequency, uint64_t events) {
  if (events == 0) return false;
  meter.total_events += events;
  if (frequency > 0 && meter.started != 0 && now >= meter.window_start) {
    meter.window_events += events;
    const int64_t elapsed = now - meter.window_start;
    if (elapsed <= 0 || elapsed < frequency / 2) return false;
    meter.rate = static_cast<double>(meter.window_events) * static_cast<double>(frequency) /
                 static_cast<double>(elapsed);
    meter.period_ms = 1000.0 / meter.rate;
    meter.window_start = now;
    meter.window_events = 0;
    meter.valid = 1;
    return true;
  }
  // The first event opens the window: it marks the start of the span and
  // is not counted inside it.
  meter.window_start = now;
  meter.valid = 0;
  if (frequency > 0) {
    meter.started = 1;
    meter.window_events = events - 1;
  } else {
    meter.started = 0;
    meter.window_events = 0;
  }
  return false;
}

}  // namespace vorla

// The frame meter: a window opens at the first event, publishes once at
// least half a second has passed, and restarts when the clock goes back.

#include "runtime/core/rate_meter.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

// With this scale the half-second minimum is 500 ticks, which is why the cases probe 499 and 500.
constexpr int64_t kFrequency = 1000;  // one tick per millisecond

// One call to update_rate_meter and the state expected after it. The total runs over the meter's
// whole life, so it grows even when nothing is published, the window restarts or the frequency is
// zero.
struct Step {
  int64_t now;
  int64_t frequency;
  uint64_t events;
  bool published;
  double rate;  // checked when published
  uint64_t total;
};

struct Case {
  const char* name;
  Step steps[4];
  int count;
};

// The event that opens a window marks its start and is not part of the rate. Openings of 1 event,
// then 1 at 250 and 1 at 500, give 2 events in 0.5 s, or 4.0. An opening of 3 leaves 2, and 2 more
// at 1000 give 4 in 1 s.
const Case kCases[] = {
    {"first event only opens the window", {{100, kFrequency, 1, false, 0, 1}}, 1},
    {"no events change nothing", {{100, kFrequency, 0, false, 0, 0}}, 1},
    {"below half a second does not publish",
     {{0, kFrequency, 1, false, 0, 1}, {499, kFrequency, 1, false, 0, 2}}, 2},
    {"half a second publishes the window's rate",
     {{0, kFrequency, 1, false, 0, 1}, {250, kFrequency, 1, false, 0, 2},
      {500, kFrequency, 1, true, 4.0, 3}},
     3},
    {"a clock that went back restarts without publishing",
     {{1000, kFrequency, 1, false, 0, 1}, {200, kFrequency, 1, false, 0, 2},
      {700, kFrequency, 1, true, 2.0, 3}},
     3},
    {"no frequency never publishes",
     {{0, 0, 1, false, 0, 1}, {5000, 0, 1, false, 0, 2}}, 2},
    {"several events at once count inside the window",
     {{0, kFrequency, 3, false, 0, 3}, {1000, kFrequency, 2, true, 4.0, 5}}, 2},
};

TEST(RateMeter, PublishesOnlyOverHalfSecondWindows) {
  for (const Case& c : kCases) {
    RateMeter meter;
    for (int i = 0; i < c.count; ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(update_rate_meter(meter, step.now, step.frequency, step.events),
                step.published)
          << c.name << " step " << i;
      EXPECT_EQ(meter.total_events, step.total) << c.name << " step " << i;
      if (step.published) {
        EXPECT_DOUBLE_EQ(meter.rate, step.rate) << c.name;
        EXPECT_DOUBLE_EQ(meter.period_ms, 1000.0 / step.rate) << c.name;
        EXPECT_EQ(meter.valid, 1) << c.name;
        // Publishing starts the next window at this same tick with no events, so the events just
        // published are not counted again.
        EXPECT_EQ(meter.window_start, step.now) << c.name;
        EXPECT_EQ(meter.window_events, 0u) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace vorla

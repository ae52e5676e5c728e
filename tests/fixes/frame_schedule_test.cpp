// The frame cap's arithmetic: periods of exact and fractional refresh
// rates, timer due times, and how a late frame restarts the schedule.

#include <gtest/gtest.h>

#include <limits>

#include "runtime/fixes/frame_schedule.h"

namespace vorla::fixes {
namespace {

TEST(FrameSchedule, PeriodIsOneRefreshInCounterTicksRoundedUp) {
  struct Case {
    uint32_t numerator, denominator;
    int64_t frequency;
    uint64_t period;
  };
  const Case cases[] = {
      {60, 1, 10'000'000, 166'667},        // 166666.67
      {59940, 1000, 10'000'000, 166'834},  // 166833.5
      {50, 1, 10'000'000, 200'000},        // exact
      {60, 1, 3'579'545, 59'660},          // 59659.08
      {1000, 1, 1000, 1},
      {1, 1, 1, 1},
      {144000, 1001, 2'400'000'000, 16'683'334},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.numerator << "/" << c.denominator << " at " << c.frequency);
    EXPECT_EQ(refresh_period_ticks(c.numerator, c.denominator, c.frequency), c.period);
  }
}

TEST(FrameSchedule, PeriodRefusesZerosAndWhatDoesNotFit63Bits) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(refresh_period_ticks(0, 1, 10'000'000));
  EXPECT_FALSE(refresh_period_ticks(60, 0, 10'000'000));
  EXPECT_FALSE(refresh_period_ticks(60, 1, 0));
  EXPECT_FALSE(refresh_period_ticks(60, 1, -1));
  EXPECT_FALSE(refresh_period_ticks(60, 2, kLargest / 2 + 1));
  // denominator × frequency fits, adding the numerator does not.
  EXPECT_FALSE(refresh_period_ticks(2, 1, kLargest));
  EXPECT_TRUE(refresh_period_ticks(1, 1, kLargest - 1));
}

TEST(FrameSchedule, DueTimeIsNegativeHundredsOfNanosecondsRoundedUp) {
  EXPECT_EQ(relative_due_time(1, 3), -3'333'334);
  EXPECT_EQ(relative_due_time(3, 3), -10'000'000);
  EXPECT_EQ(relative_due_time(166'667, 10'000'000), -166'667);
  EXPECT_EQ(relative_due_time(7, 1'000'000), -70);
  EXPECT_EQ(relative_due_time(10'000'001, 10'000'000), -10'000'001);
  EXPECT_EQ(relative_due_time(0, 10'000'000), 0);
  EXPECT_EQ(relative_due_time(5, 0), 0);
  // A counter faster than the product can hold still rounds up.
  EXPECT_EQ(relative_due_time(std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()),
            -10'000'000);
}

TEST(FrameSchedule, ALateFrameStartsANewScheduleInsteadOfCatchingUp) {
  constexpr uint64_t kPeriod = 100;
  EXPECT_EQ(next_frame_deadline(false, 0, 5000, kPeriod), 5100);
  EXPECT_EQ(next_frame_deadline(true, 1000, 1000, kPeriod), 1100);  // on time (after waiting)
  EXPECT_EQ(next_frame_deadline(true, 1000, 900, kPeriod), 1100);   // early
  EXPECT_EQ(next_frame_deadline(true, 1000, 1099, kPeriod), 1100);  // late by less than a period
  EXPECT_EQ(next_frame_deadline(true, 1000, 1100, kPeriod), 1200);  // a whole period late: from now
  EXPECT_EQ(next_frame_deadline(true, 1000, 4321, kPeriod), 4421);
}

}  // namespace
}  // namespace vorla::fixes

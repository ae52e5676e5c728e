/*
 * Checks how a recorder splits clock time among phases and counts the outcome of a capture in a
 * statistics block. Each reading charges the time since the last good one to the phase that was
 * current, so the tests script the clock and compare exact sums.
 */
#include "runtime/effects/sun/sun_source_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorla::timing {
namespace {

// Answers the readings it was given, one per call.
struct ScriptedClock {
  std::vector<double> readings;
  size_t next = 0;

  static double read(void* user) {
    auto* clock = static_cast<ScriptedClock*>(user);
    // at() throws once the script runs out, so a clock read too many cannot go unnoticed.
    return clock->readings.at(clock->next++);
  }
};

TEST(SunSourceRecorder, ChargesElapsedTimeToTheCurrentPhase) {
  SunSourceStatistics block;
  ScriptedClock clock{{10.0, 12.5, 20.0, 21.0, 30.0}};
  {
    SunSourceRecorder recorder(&block, &ScriptedClock::read, &clock, kSunPhaseAdmission);
    EXPECT_EQ(block.active, 1);
    EXPECT_EQ(block.captures_begun, 1u);
    {
      SunSourcePhase proving(&recorder, kSunPhaseProving);  // 12.5: admission took 2.5
    }                                                        // 20.0: proving took 7.5
    recorder.advance();                                      // 21.0: admission again
    recorder.set_succeeded(true);
    recorder.finish();                                       // 30.0
    // All five readings are used up, so this call would throw if it still read the clock.
    recorder.finish();                                       // detached: nothing
  }
  // Admission is charged in three pieces: 12.5 - 10, then 21 - 20 after the inner phase ends, then
  // 30 - 21.
  EXPECT_DOUBLE_EQ(block.phase_ms[kSunPhaseAdmission], 2.5 + 1.0 + 9.0);
  EXPECT_DOUBLE_EQ(block.phase_ms[kSunPhaseProving], 7.5);
  EXPECT_EQ(block.captures_succeeded, 1u);
  EXPECT_EQ(block.captures_failed, 0u);
  EXPECT_EQ(block.clock_faults, 0u);
  EXPECT_EQ(block.invalid, 0);
}

TEST(SunSourceRecorder, ClockRunningBackwardsIsAFaultNotATime) {
  SunSourceStatistics block;
  ScriptedClock clock{{10.0, 8.0, 11.0}};
  SunSourceRecorder recorder(&block, &ScriptedClock::read, &clock, kSunPhaseAdmission);
  recorder.advance();  // 8.0 < 10.0
  EXPECT_EQ(block.clock_faults, 1u);
  EXPECT_EQ(block.invalid, 1);
  EXPECT_EQ(block.phase_ms[kSunPhaseAdmission], 0.0);
  recorder.advance();  // 11.0 measured from the last good reading
  // 11 - 10 = 1: the rejected 8.0 did not become the new starting point, which would have given 3.
  EXPECT_DOUBLE_EQ(block.phase_ms[kSunPhaseAdmission], 1.0);
}

TEST(SunSourceRecorder, ZeroCounterFrequencyGivesNaNAndAFault) {
  EXPECT_TRUE(std::isnan(sun_clock_ms_from(1234, 0)));
  EXPECT_TRUE(std::isnan(sun_clock_ms_from(1234, -5)));
  // 3000 ticks at 1000 per second are 3 seconds, or 3000 milliseconds.
  EXPECT_DOUBLE_EQ(sun_clock_ms_from(3000, 1000), 3000.0);

  SunSourceStatistics block;
  SunSourceRecorder recorder(&block, [](void*) { return sun_clock_ms_from(1, 0); }, nullptr, kSunPhaseAdmission);
  EXPECT_EQ(block.clock_faults, 1u);
  EXPECT_EQ(block.invalid, 1);
  recorder.finish();
  EXPECT_EQ(block.clock_faults, 2u);
  // A NaN added to a sum would stay there, so faulty readings must leave the times untouched.
  for (const double ms : block.phase_ms) EXPECT_EQ(ms, 0.0);
}

TEST(SunSourceRecorder, FinishCountsAFailureAndMarksTheBlock) {
  SunSourceStatistics block;
  ScriptedClock clock{{1.0, 2.0}};
  SunSourceRecorder recorder(&block, &ScriptedClock::read, &clock, kSunPhaseAdmission);
  recorder.finish();
  EXPECT_EQ(block.captures_failed, 1u);
  EXPECT_EQ(block.captures_succeeded, 0u);
  // Both readings are good, so the mark comes from the missing success and not from the clock.
  EXPECT_EQ(block.invalid, 1);
  EXPECT_FALSE(recorder.active());
}

TEST(SunSourceRecorder, WithoutABlockNothingIsReadOrCounted) {
  // The clock throws if it is called at all. The return type is spelled out because a body that
  // only throws would be deduced as void.
  SunSourceRecorder recorder(nullptr, [](void*) -> double { throw 1; }, nullptr, kSunPhaseAdmission);
  SunSourcePhase phase(&recorder, kSunPhaseCaching);
  recorder.advance();
  recorder.finish();
  EXPECT_FALSE(recorder.active());
  // Neither the starting phase nor the scoped one, which is still alive here, is taken on without
  // a block.
  EXPECT_EQ(recorder.phase(), kSunPhaseOutside);
}

}  // namespace
}  // namespace vorla::timing

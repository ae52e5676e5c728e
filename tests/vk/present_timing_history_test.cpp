/*
 * Feeds hand-made batches of presentation samples to a PresentTimingHistory and checks which
 * samples it keeps and what display rate it derives from them. Each test calls restart with a
 * generation, then add_batch with a generation, the time of the call, the samples and a
 * completeness flag, and reads the result back. All times are nanosecond counts chosen by the
 * tests, so the limits can be checked to the nanosecond without a clock or a device.
 */
#include "runtime/vk/present_timing_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorla::vk {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

// Samples at a steady 60 Hz, starting at `first_id` and `start_ns`.
std::vector<TimingSample> steady(uint64_t first_id, size_t count, uint64_t start_ns) {
  std::vector<TimingSample> samples;
  // Multiplying before dividing keeps the rounding from adding up: sample 1 is 16,666,666 ns after
  // the start, but sample 3 is exactly 50,000,000 ns after it.
  for (size_t i = 0; i < count; ++i) samples.push_back({first_id + i, start_ns + i * kSecond / 60});
  return samples;
}

// 31 samples at 60 Hz span 30 intervals, or 0.5 s, and 30 / 0.5 gives 60; dividing the sample
// count itself would give 62.
TEST(PresentTimingHistory, RateIsSamplesMinusOneOverTheSpan) {
  PresentTimingHistory history;
  history.restart(1);
  double hz = -1;
  EXPECT_FALSE(history.display_rate(0, hz));
  const auto samples = steady(1, 31, 10 * kSecond);
  history.add_batch(1, 11 * kSecond, samples.data(), 1, true);
  EXPECT_FALSE(history.display_rate(11 * kSecond, hz)) << "one sample gives no rate";
  history.add_batch(1, 11 * kSecond, samples.data() + 1, samples.size() - 1, true);
  ASSERT_TRUE(history.display_rate(11 * kSecond, hz));
  EXPECT_NEAR(hz, 60.0, 0.01);
  EXPECT_TRUE(history.last_batch_complete());
  // The newest sample must have been taken within two seconds.
  EXPECT_TRUE(history.display_rate(13 * kSecond, hz));
  // The two seconds run from the batch's call time, 11 s, and include the limit; the newest
  // sample's own time is 10.5 s.
  EXPECT_FALSE(history.display_rate(13 * kSecond + 1, hz));
}

TEST(PresentTimingHistory, KeepsTheNewestSixtyFourDistinctSamplesInTimeOrder) {
  PresentTimingHistory history;
  history.restart(3);
  auto samples = steady(100, 80, kSecond);
  // Out of order and repeated: still one sample each, ordered by time.
  std::swap(samples[5], samples[6]);
  samples.push_back(samples[70]);
  history.add_batch(3, 2 * kSecond, samples.data(), samples.size(), false);
  ASSERT_EQ(history.size(), PresentTimingHistory::kCapacity);
  // Ids 100 to 179 come in and the newest 64 stay, so the oldest kept is 179 - 63 = 116. The
  // repeated id 170 takes no second place.
  EXPECT_EQ(history.at(0).id, 116u);
  EXPECT_EQ(history.at(63).id, 179u);
  for (size_t i = 1; i < history.size(); ++i) EXPECT_LT(history.at(i - 1).actual_ns, history.at(i).actual_ns);
  EXPECT_FALSE(history.last_batch_complete());
}

// Starting over drops the old samples but keeps the new one, hence 1 and not 0. The first batch
// ends at 1.15 s, so a sample at 3.15 s still continues the run and one a nanosecond later does
// not.
TEST(PresentTimingHistory, StartsOverWhenTheSamplesStopDescribingOneRun) {
  struct Case {
    const char* name;
    uint64_t generation;
    uint64_t call_ns;
    TimingSample sample;
    size_t expected;  // samples kept after the second batch
  };
  // The first batch: ids 1..10, 60 Hz from 1 s, read at 2 s.
  const Case cases[] = {
      {"continuing", 1, 2 * kSecond, {11, kSecond + 10 * kSecond / 60}, 11},
      {"new generation", 2, 2 * kSecond, {11, kSecond + 10 * kSecond / 60}, 1},
      {"call earlier than the previous one", 1, 2 * kSecond - kMs, {11, kSecond + 10 * kSecond / 60}, 1},
      {"one id with two times", 1, 2 * kSecond, {4, kSecond + 5 * kMs}, 1},
      {"same id and time again", 1, 2 * kSecond, {4, kSecond + 3 * kSecond / 60}, 10},
      {"gap above two seconds", 1, 4 * kSecond, {11, kSecond + 9 * kSecond / 60 + 2 * kSecond + 1}, 1},
      {"gap of exactly two seconds", 1, 4 * kSecond, {11, kSecond + 9 * kSecond / 60 + 2 * kSecond}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresentTimingHistory history;
    history.restart(1);
    const auto first = steady(1, 10, kSecond);
    history.add_batch(1, 2 * kSecond, first.data(), first.size(), true);
    history.add_batch(c.generation, c.call_ns, &c.sample, 1, true);
    EXPECT_EQ(history.size(), c.expected);
    EXPECT_EQ(history.generation(), c.generation);
  }
}

TEST(PresentTimingHistory, EqualTimesGiveNoRate) {
  PresentTimingHistory history;
  history.restart(1);
  const TimingSample same[] = {{1, kSecond}, {2, kSecond}};
  history.add_batch(1, kSecond, same, 2, true);
  // A value display_rate would not produce, so the 0.0 below shows that the output is written even
  // when no rate is given.
  double hz = -1;
  EXPECT_FALSE(history.display_rate(kSecond, hz));
  EXPECT_EQ(hz, 0.0);
}

}  // namespace
}  // namespace vorla::vk

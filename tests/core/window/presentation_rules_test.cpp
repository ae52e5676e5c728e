// The presentation policy's plain rules: configuration values, the VSync
// override of the game's parameters, and the frame limiter's cadence.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/window/presentation_rules.h"

namespace vorla {
namespace {

// The whole string must be digits, so a sign, a space, a suffix or an empty string is refused,
// while leading zeros are fine. The 20-digit value exceeds 64 bits and must be refused, not
// wrapped into range.
TEST(FpsLimit, ParsesOnlyPlainDecimalsUpTo1000) {
  struct Case {
    const wchar_t* text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {L"0", 0u},          {L"60", 60u},      {L"1000", 1000u}, {L"0060", 60u},
      {L"1001", {}},       {L"-5", {}},       {L"60fps", {}},   {L"", {}},
      {L" 60", {}},        {L"+60", {}},      {L"99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_fps_limit(c.text), c.value) << c.text;
}

// A source of 143 falls back to 120, because 144 would be above it. Sources below the smallest
// preset still get 60, and those above the largest get 240.
TEST(FpsPreset, LargestPresetNotAboveTheSource) {
  struct Case {
    uint32_t source, preset;
  };
  constexpr Case kCases[] = {
      {0, 60},    {59, 60},   {60, 60},   {89, 60},   {90, 90},     {143, 120},
      {144, 144}, {165, 165}, {200, 165}, {240, 240}, {1000, 240}, {0xFFFFFFFFu, 240},
  };
  for (const Case& c : kCases) EXPECT_EQ(fps_preset_for(c.source), c.preset) << c.source;
}

TEST(VsyncPolicyName, Table) {
  EXPECT_STREQ(vsync_policy_name(std::nullopt), "Game");
  EXPECT_STREQ(vsync_policy_name(0u), "Off");
  EXPECT_STREQ(vsync_policy_name(1u), "On");
  EXPECT_STREQ(vsync_policy_name(2u), "Fast");
  // Values above 2 share the name of 2, so an unexpected setting still yields a valid string.
  EXPECT_STREQ(vsync_policy_name(7u), "Fast");
}

TEST(VsyncOverride, Table) {
  // Requests as prepared: borderless requests already carry Windowed 1.
  constexpr SwapRequest kExclusive{2, 0, 1, 0, 0};
  constexpr SwapRequest kWindow{2, 0, 1, 1, 1};
  constexpr SwapRequest kWindowMsaa{2, 4, 1, 1, 1};
  // The game's own windowed flag and interval are kept apart from the prepared request. Borderless
  // shows up as a request with windowed 1 while the game asked for 0.
  struct Case {
    const char* name;
    SwapRequest request;
    NativeVsync vsync;
    uint32_t game_windowed, game_interval;
    SwapRequest expected;
    uint32_t applied;
    bool compositor;
  };
  // The applied value tells which path was taken: 0 leaves the choice to the game, 1 sets the
  // interval of an exclusive request, 2 gives a window one back buffer and a copy swap effect, and
  // 3 keeps a multisampled window's buffers and effect. The windowed results all have interval 0.
  // The compositor flag is set for a borderless game with interval 1, but not with the immediate
  // one, and for On with multisampling.
  const Case cases[] = {
      {"game exclusive", kExclusive, NativeVsync::Game, 0, 0, kExclusive, 0, false},
      {"on exclusive", kExclusive, NativeVsync::On, 0, 0, {2, 0, 1, 0, kIntervalOne}, 1, false},
      {"off exclusive", kExclusive, NativeVsync::Off, 0, 0, {2, 0, 1, 0, kIntervalImmediate}, 1,
       false},
      {"game window", kWindow, NativeVsync::Game, 1, 1, {2, 0, 1, 1, 0}, 0, false},
      {"game borderless", kWindow, NativeVsync::Game, 0, 1, {2, 0, 1, 1, 0}, 0, true},
      {"game borderless immediate", kWindow, NativeVsync::Game, 0, kIntervalImmediate,
       {2, 0, 1, 1, 0}, 0, false},
      {"on window", kWindow, NativeVsync::On, 1, 1, {1, 0, kSwapEffectCopyVsync, 1, 0}, 2, false},
      {"off window", kWindow, NativeVsync::Off, 1, 1, {1, 0, kSwapEffectCopy, 1, 0}, 2, false},
      {"off borderless", kWindow, NativeVsync::Off, 0, 1, {1, 0, kSwapEffectCopy, 1, 0}, 2, false},
      {"on window msaa", kWindowMsaa, NativeVsync::On, 1, 1, {2, 4, 1, 1, 0}, 3, true},
      {"off window msaa", kWindowMsaa, NativeVsync::Off, 1, 1, {2, 4, 1, 1, 0}, 3, false},
      {"game copy vsync", {1, 0, kSwapEffectCopyVsync, 1, 0}, NativeVsync::Game, 0, 0,
       {1, 0, kSwapEffectCopyVsync, 1, 0}, 0, false},
  };
  for (const Case& c : cases) {
    // The override edits the request in place, so each case works on a copy, and all five fields
    // are compared to catch an unwanted change.
    SwapRequest request = c.request;
    const VsyncDecision decision =
        apply_vsync_override(request, c.vsync, c.game_windowed, c.game_interval);
    EXPECT_EQ(decision.applied, c.applied) << c.name;
    EXPECT_EQ(decision.compositor_pending, c.compositor) << c.name;
    EXPECT_EQ(request.back_buffer_count, c.expected.back_buffer_count) << c.name;
    EXPECT_EQ(request.multisample, c.expected.multisample) << c.name;
    EXPECT_EQ(request.swap_effect, c.expected.swap_effect) << c.name;
    EXPECT_EQ(request.windowed, c.expected.windowed) << c.name;
    EXPECT_EQ(request.interval, c.expected.interval) << c.name;
  }
}

// A clock whose sleeps advance time by exactly what was asked, plus any
// stall the test injects before the next reading.
class FakeClock final : public FrameCadence::Clock {
 public:
  explicit FakeClock(uint64_t frequency) : frequency_(frequency) {}
  uint64_t now() override { return now_; }
  // The request is logged before the failure check, so a test can see what was asked for even when
  // the sleep fails and time stands still.
  bool sleep_100ns(uint64_t due) override {
    sleeps_.push_back(due);
    if (fail_) return false;
    // Converts 100-ns units to ticks, rounding up so that a sleep does not end early. At 10 MHz a
    // tick is 100 ns, and 166667 stays 166667.
    now_ += (due * frequency_ + 9999999) / 10000000;
    return true;
  }
  uint64_t now_ = 1000000;
  uint64_t frequency_;
  bool fail_ = false;
  std::vector<uint64_t> sleeps_;
};

TEST(FrameCadence, SixtyFramesPerSecondKeepTheirCadence) {
  constexpr uint64_t kFrequency = 10000000;  // 100-ns ticks
  FrameCadence cadence;
  ASSERT_TRUE(cadence.arm(kFrequency, 60));
  EXPECT_EQ(cadence.interval(), 166667u);  // ceiling(10^7 / 60)
  FakeClock clock(kFrequency);
  ASSERT_TRUE(cadence.pace(clock));  // the first frame starts the cadence
  EXPECT_TRUE(clock.sleeps_.empty());
  const uint64_t start = clock.now_;
  for (uint64_t frame = 1; frame <= 5; ++frame) {
    clock.now_ += 1000;  // the frame's own work
    ASSERT_TRUE(cadence.pace(clock));
    // Deadlines are counted from the previous deadline, not from the current time. The 1000 ticks
    // of work shorten the wait instead of adding up, and frame 5 lands on start + 5 x 166667.
    EXPECT_EQ(clock.now_, start + frame * 166667u) << frame;
  }
  // A frame late by less than an interval keeps the old cadence.
  const uint64_t due = cadence.deadline();
  clock.now_ = due + 166667u / 2;
  ASSERT_TRUE(cadence.pace(clock));
  // The late frame moved the deadline on by one interval from the old one, so the next frame has a
  // shorter wait and the cadence catches up.
  EXPECT_EQ(cadence.deadline(), due + 166667u);
  ASSERT_TRUE(cadence.pace(clock));
  EXPECT_EQ(clock.now_, due + 166667u);
}

TEST(FrameCadence, StallOfTwoIntervalsRestartsFromNow) {
  constexpr uint64_t kFrequency = 3579545;  // an odd counter rate
  FrameCadence cadence;
  ASSERT_TRUE(cadence.arm(kFrequency, 60));
  const uint64_t interval = (kFrequency + 59) / 60;
  EXPECT_EQ(cadence.interval(), interval);
  FakeClock clock(kFrequency);
  ASSERT_TRUE(cadence.pace(clock));
  ASSERT_TRUE(cadence.pace(clock));
  clock.now_ = cadence.deadline() + 2 * interval;  // two frames late
  const uint64_t stalled = clock.now_;
  // Cleared so that the check below sees only the stalled frame, which must not sleep.
  clock.sleeps_.clear();
  ASSERT_TRUE(cadence.pace(clock));
  EXPECT_TRUE(clock.sleeps_.empty());
  // The new deadline is counted from the current time. Counting on from the old one would let
  // several frames through without a wait to make up for the stall.
  EXPECT_EQ(cadence.deadline(), stalled + interval);
  ASSERT_TRUE(cadence.pace(clock));
  EXPECT_GE(clock.now_, stalled + interval);
  // The interval is 59660 ticks, which rounds up to 166670 units of 100 ns and back to 59661
  // ticks, one more than asked.
  EXPECT_LT(clock.now_, stalled + interval + 2);  // sleeps round up by under a tick
}

TEST(FrameCadence, FailedSleepIsReported) {
  FrameCadence cadence;
  ASSERT_TRUE(cadence.arm(10000000, 100));
  FakeClock clock(10000000);
  ASSERT_TRUE(cadence.pace(clock));
  clock.fail_ = true;
  EXPECT_FALSE(cadence.pace(clock));
  // One attempt was made: a failed sleep is reported to the caller and not tried again.
  ASSERT_EQ(clock.sleeps_.size(), 1u);
  // 10000000 / 100 is 100000 ticks, and at this frequency a tick is one unit of 100 ns.
  EXPECT_EQ(clock.sleeps_[0], 100000u);
}

// A limit of 0 is valid and turns pacing off, while 1001 is above the maximum. The frequency must
// be positive and leave room for rounding up: INT64_MAX + 59 would overflow, but INT64_MAX - 60
// leaves space.
TEST(FrameCadence, ArmingLimits) {
  FrameCadence cadence;
  EXPECT_TRUE(cadence.arm(10000000, 0));
  EXPECT_EQ(cadence.interval(), 0u);
  FakeClock clock(10000000);
  EXPECT_TRUE(cadence.pace(clock));  // off: no wait, no cadence
  EXPECT_FALSE(cadence.armed());
  EXPECT_TRUE(cadence.arm(10000000, 1000));
  EXPECT_FALSE(cadence.arm(10000000, 1001));
  EXPECT_FALSE(cadence.arm(0, 60));
  EXPECT_FALSE(cadence.arm(-1, 60));
  EXPECT_FALSE(cadence.arm(INT64_MAX, 60));
  EXPECT_TRUE(cadence.arm(INT64_MAX - 60, 60));
}

// A third of a second is 3333333.3 units and becomes 3333334, so a wait is not cut short. Exact
// results are not raised, and zero stays zero.
TEST(TicksTo100ns, RoundsUp) {
  EXPECT_EQ(ticks_to_100ns(1, 3), 3333334u);
  EXPECT_EQ(ticks_to_100ns(3, 3), 10000000u);
  EXPECT_EQ(ticks_to_100ns(0, 3), 0u);
  EXPECT_EQ(ticks_to_100ns(166667, 10000000), 166667u);
}

}  // namespace
}  // namespace vorla

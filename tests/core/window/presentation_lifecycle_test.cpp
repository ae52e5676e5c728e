// The presentation flight recorder: ring, pairing, slow-phase requests and
// the export's admission rule, driven by a hand-set clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "runtime/core/window/lifecycle_export_lines.h"
#include "runtime/core/window/presentation_lifecycle.h"
#include "tests/support/allocation_counter.h"

namespace vorla {
namespace {

// The clock function takes no context argument, so its time and its success flag are globals.
// SetUp resets them, since tests in one process share them.
int64_t g_now = 0;
bool g_clock_ok = true;
// The time is written even when the reading is reported as failed, so the return value alone tells
// the recorder whether to use it.
bool test_clock(int64_t* out) {
  *out = g_now;
  return g_clock_ok;
}

// Not a multiple of four, so that a floor and a ceiling of a quarter differ.
constexpr int64_t kFrequency = 1000003;
// 1000003 / 4 is 250000.75, so the ceiling is 250001 and a floor would give 250000.
constexpr uint64_t kQuarter = (kFrequency + 3) / 4;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    g_clock_ok = true;
    recorder_.init(test_clock, true, kFrequency);
  }
  // Adds two events, a begin and an end. Time moves only between them, so the measured duration is
  // exactly the one given, and phases called in a row follow without a gap.
  void phase(uint32_t id, int64_t duration, int64_t status = 0) {
    recorder_.begin_presentation_phase(id);
    g_now += duration;
    recorder_.record_presentation_phase_now(id, status, true);
  }
  LifecycleEventsCopy copy() {
    LifecycleEventsCopy out{};
    recorder_.copy_events(out);
    return out;
  }
  PresentationLifecycle recorder_;
};

TEST_F(LifecycleTest, RingKeepsTheNewest128AndCountsTheOverwritten) {
  // 200 events in 128 places overwrite 72, so the oldest one left has sequence 73.
  for (int i = 0; i < 100; ++i) phase(2, 1);  // 200 events
  const LifecycleEventsCopy events = copy();
  EXPECT_EQ(events.held, 128u);
  EXPECT_EQ(events.copied, 128u);
  EXPECT_EQ(events.first_sequence, 73u);
  EXPECT_EQ(events.last_sequence, 200u);
  EXPECT_EQ(events.overwritten, 72u);
  for (size_t i = 0; i < events.copied; ++i) {
    EXPECT_EQ(events.events[i].sequence, 73u + i);
    // Boundary 0 is a begin and 1 an end. Sequence 73 gives (73 + 0 + 1) % 2 = 0, a begin, and the
    // two alternate from there.
    EXPECT_EQ(events.events[i].boundary, (73u + i + 1) % 2);  // odd sequences begin
  }
}

TEST_F(LifecycleTest, FewEventsAreCopiedOldestFirst) {
  phase(2, 5, -7);
  const LifecycleEventsCopy events = copy();
  ASSERT_EQ(events.copied, 2u);
  EXPECT_EQ(events.first_sequence, 1u);
  EXPECT_EQ(events.overwritten, 0u);
  EXPECT_EQ(events.events[0].boundary, 0);
  EXPECT_EQ(events.events[0].status_valid, 0);
  EXPECT_EQ(events.events[1].boundary, 1);
  EXPECT_EQ(events.events[1].status, -7);
  EXPECT_EQ(events.events[1].qpc - events.events[0].qpc, 5);
  EXPECT_EQ(events.events[1].paired, 1);
  // Both events of a pair carry the same delivery value, which ties the end to its begin.
  EXPECT_EQ(events.events[1].delivery, events.events[0].delivery);
  EXPECT_EQ(events.events[0].cohort, recorder_.cohort());
  // An enabled recorder has a nonzero cohort; the disabled ones further down report 0.
  EXPECT_NE(recorder_.cohort(), 0u);
}

TEST_F(LifecycleTest, SlowPhaseThresholdIsACeilingOfAQuarterSecond) {
  struct Case {
    int64_t duration;
    bool requested;
  };
  constexpr Case kCases[] = {
      {static_cast<int64_t>(kQuarter) - 1, false},
      {static_cast<int64_t>(kQuarter), true},
      {static_cast<int64_t>(kQuarter) * 3, true},
      {0, false},
  };
  for (const Case& c : kCases) {
    // A new init has to clear the request of the case before, or the last case, which expects
    // none, would fail after two slow phases.
    recorder_.init(test_clock, true, kFrequency);
    phase(3, c.duration);
    EXPECT_EQ(recorder_.export_requested(), c.requested) << c.duration;
    if (c.requested) {
      // The stall time is the clock reading at the end of the slow phase, not at its begin.
      EXPECT_EQ(recorder_.stall_time(), static_cast<uint64_t>(g_now));
    }
  }
}

TEST_F(LifecycleTest, FailedClockNeverRequestsAnExport) {
  g_clock_ok = false;
  // A whole second is about four times the threshold, so the failed clock is the one thing that
  // holds the request back.
  phase(0, kFrequency);
  EXPECT_FALSE(recorder_.export_requested());
  const LifecycleEventsCopy events = copy();
  ASSERT_EQ(events.copied, 2u);
  EXPECT_EQ(events.events[0].clock_valid, 0);
  EXPECT_EQ(events.events[1].clock_valid, 0);
  EXPECT_EQ(events.events[1].paired, 0);
}

TEST_F(LifecycleTest, ContextChangeBetweenBeginAndEndIsUnpaired) {
  recorder_.set_presentation_context(0x100, 1, 10, 20, 1);
  recorder_.begin_presentation_phase(8);
  // Long enough to count as slow, so the missing request below shows that an unpaired end is not
  // measured.
  g_now += kFrequency;
  recorder_.set_presentation_context(0x100, 1, 10, 20, 2);  // a new generation after Reset
  recorder_.record_presentation_phase_now(8, 0, true);
  const LifecycleEventsCopy events = copy();
  ASSERT_EQ(events.copied, 2u);
  EXPECT_EQ(events.events[1].paired, 0);
  EXPECT_EQ(events.events[1].generation, 1u);  // taken from the begin
  EXPECT_FALSE(recorder_.export_requested());
}

// Events 0 to 9 are the begins and 10 to 19 the ends. Eight begins can be stored, but the ninth
// and tenth still add to the depth, so the first two ends are matched to them. Without that count,
// those ends would take the begins of outer phases and shift all the pairs.
TEST_F(LifecycleTest, NestingBeyondEightIsCountedButNotPaired) {
  for (int i = 0; i < 10; ++i) recorder_.begin_presentation_phase(1);
  for (int i = 0; i < 10; ++i) recorder_.record_presentation_phase_now(1, 0, true);
  const LifecycleEventsCopy events = copy();
  ASSERT_EQ(events.copied, 20u);
  // The two innermost ends had no stored begin; the other eight pair up.
  EXPECT_EQ(events.events[10].paired, 0);
  EXPECT_EQ(events.events[11].paired, 0);
  for (size_t i = 12; i < 20; ++i) EXPECT_EQ(events.events[i].paired, 1) << i;
  // An end with nothing open is recorded, unpaired.
  recorder_.record_presentation_phase_now(1, 0, true);
  EXPECT_EQ(copy().events[20].paired, 0);
}

// Phase 0 opens a new frame. Its end has to bring back the window and frame of the phase 0 around
// it, or events recorded after an inner present would be credited to the wrong frame.
TEST_F(LifecycleTest, NestedPresentRestoresTheEnclosingFrameAndWindow) {
  recorder_.set_present_window(0xA);
  recorder_.begin_presentation_phase(0);  // frame 1
  recorder_.set_present_window(0xB);
  recorder_.begin_presentation_phase(0);  // frame 2
  recorder_.record_presentation_phase_now(0, 0, true);
  // The inner end brings back the window of the outer present, not zero.
  EXPECT_EQ(recorder_.context().present_window, 0xAu);
  recorder_.begin_presentation_phase(2);
  LifecycleEventsCopy events = copy();
  EXPECT_EQ(events.events[2].frame, 2u);  // the inner end carries its own frame
  EXPECT_EQ(events.events[3].frame, 1u);  // back in the enclosing frame
  recorder_.record_presentation_phase_now(2, 0, true);
  recorder_.record_presentation_phase_now(0, 0, true);
  // With the outermost present ended, no window is left set.
  EXPECT_EQ(recorder_.context().present_window, 0u);
}

TEST_F(LifecycleTest, RecordingAllocatesNothing) {
  phase(0, 1);  // anything lazily made is made now
  const uint64_t before = testing::allocation_count();
  // 600 events go round the 128-place ring more than four times, and i % 13 runs through all phase
  // ids from 0 to 12, so overwriting is covered too.
  for (int i = 0; i < 300; ++i) {
    recorder_.set_present_window(static_cast<uint64_t>(i));
    phase(static_cast<uint32_t>(i % 13), 1);
  }
  EXPECT_EQ(testing::allocation_count(), before);
}

TEST_F(LifecycleTest, PhasesOutsideTheTableAreIgnored) {
  // Ids run from 0 to 12, so 13 is the first one outside. Neither its begin nor its end may leave
  // an event.
  recorder_.begin_presentation_phase(13);
  recorder_.record_presentation_phase_now(13, 0, true);
  EXPECT_EQ(copy().copied, 0u);
}

TEST(LifecycleEnabling, DisabledRecordersRecordNothing) {
  struct Case {
    LifecycleTimeSource source;
    bool condition;
    int64_t frequency;
  };
  // Each row breaks one condition for recording: the switch is off, there is no clock, the
  // frequency is zero, or the frequency is too large. The calls that follow must then do nothing.
  const Case cases[] = {
      {test_clock, false, kFrequency},
      {nullptr, true, kFrequency},
      {test_clock, true, 0},
      {test_clock, true, int64_t{1} << 62},
  };
  for (const Case& c : cases) {
    PresentationLifecycle recorder;
    recorder.init(c.source, c.condition, c.frequency);
    EXPECT_FALSE(recorder.enabled());
    EXPECT_EQ(recorder.cohort(), 0u);
    recorder.begin_presentation_phase(0);
    recorder.end_presentation_phase(0, kFrequency, true, 0, true);
    LifecycleEventsCopy events{};
    recorder.copy_events(events);
    EXPECT_EQ(events.copied, 0u);
  }
}

TEST_F(LifecycleTest, ExportsAreAdmittedAtMostEightTimesTwoSecondsApart) {
  // The caller passes the time and the spacing to claim_export, so the admission rule is tested
  // apart from the recorder's own clock.
  const uint64_t spacing = 2 * kFrequency;
  uint64_t now = 5 * kFrequency;
  phase(0, kFrequency);
  EXPECT_TRUE(recorder_.claim_export(now, spacing));
  // A granted claim uses up the request, so the next claim fails even before the spacing is
  // considered.
  EXPECT_FALSE(recorder_.export_requested());
  EXPECT_FALSE(recorder_.claim_export(now, spacing));  // nothing requested
  phase(0, kFrequency);
  // One tick short of two seconds. The refusal does not move the reference time, since the next
  // claim, two seconds after the first export, is granted.
  EXPECT_FALSE(recorder_.claim_export(now + spacing - 1, spacing));
  EXPECT_FALSE(recorder_.export_requested());  // a refused request is dropped
  // Seven more exports bring the total to eight. Each needs a new slow phase, because no request
  // is left over.
  for (int i = 1; i < 8; ++i) {
    now += spacing;
    phase(0, kFrequency);
    EXPECT_TRUE(recorder_.claim_export(now, spacing)) << i;
  }
  EXPECT_EQ(recorder_.exports_made(), 8u);
  phase(0, kFrequency);
  // The spacing is long past here, so it is the limit of eight that refuses.
  EXPECT_FALSE(recorder_.claim_export(now + 10 * spacing, spacing));
}

TEST(IntervalElapsed, Table) {
  struct Case {
    uint64_t earlier, later, interval;
    bool elapsed;
  };
  constexpr Case kCases[] = {
      {10, 12, 2, true},  {10, 11, 2, false},     {10, 9, 0, false},
      {0, UINT64_MAX, UINT64_MAX, true}, {5, 5, 0, true},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(interval_elapsed(c.earlier, c.later, c.interval), c.elapsed)
        << c.earlier << " " << c.later << " " << c.interval;
}

TEST_F(LifecycleTest, ExportLinesParseAsJson) {
  // This window value does not fit a signed 32-bit number, so printing it as signed would show up
  // as a negative one.
  recorder_.set_presentation_context(0xFFFFFFF0, 3, 4, 5, 6);
  phase(1, 10, 1);
  // Going through int32_t makes the status negative, and the line must show that signed value.
  phase(2, 10, static_cast<int64_t>(static_cast<int32_t>(0x88760868)));
  const LifecycleEventsCopy events = copy();

  WindowTraceRecord record{};
  record.sequence = 9;
  record.lparam = -2;
  record.result = -1;
  record.wparam = 0xFFFFFFFF;
  record.snapshot.window = 0xFFFFFFF0;
  record.snapshot.rectangle = {-1, -2, 300, 400};
  record.x = -5;
  WindowTraceCounters window{1, 1, 9, 9, 0};

  char buffer[kExportLineCapacity];
  size_t length = format_export_header(buffer, sizeof buffer, {1, 77, 5, 1, 0x10000, 1}, events,
                                       window);
  ASSERT_GT(length, 0u);
  ASSERT_EQ(buffer[length - 1], '\n');
  nlohmann::json header = nlohmann::json::parse(std::string(buffer, length));
  EXPECT_EQ(header["type"], "header");
  EXPECT_EQ(header["present_copied"], 4);
  EXPECT_EQ(header["window_last"], 9);
  EXPECT_EQ(header["frequency"], kFrequency);

  // The two phases give four events: begins at 0 and 2, ends at 1 and 3. The ends are formatted
  // here because they carry the status.
  length = format_present_line(buffer, sizeof buffer, events.events[1], 1);
  nlohmann::json limiter = nlohmann::json::parse(std::string(buffer, length));
  EXPECT_EQ(limiter["status_kind"], 4);
  EXPECT_EQ(limiter["window"], 0xFFFFFFF0u);
  length = format_present_line(buffer, sizeof buffer, events.events[3], 1);
  nlohmann::json present = nlohmann::json::parse(std::string(buffer, length));
  EXPECT_EQ(present["status"], static_cast<int32_t>(0x88760868));
  EXPECT_EQ(present["status_kind"], 1);
  EXPECT_EQ(present["paired"], 1);

  length = format_window_line(buffer, sizeof buffer, record);
  nlohmann::json line = nlohmann::json::parse(std::string(buffer, length));
  EXPECT_EQ(line["lparam"], -2);
  EXPECT_EQ(line["wparam"], 0xFFFFFFFFu);
  EXPECT_EQ(line["rectangle"][1], -2);
  EXPECT_EQ(line["position"][0], -5);

  // A line that does not fit gives length 0, so a cut JSON line cannot reach the export.
  EXPECT_EQ(format_window_line(buffer, 64, record), 0u);  // truncation is refused
}

TEST(LifecycleStatusKind, Table) {
  struct Case {
    uint8_t phase;
    uint8_t status_valid;
    uint32_t domain;
    uint32_t kind;
  };
  // Without a valid status the kind is 0. Phase 1 gives 4 in both domains. In domain 2, phase 5
  // gives 2 while phases 0 and 9 give 3; in domain 1 those two give 1.
  constexpr Case kCases[] = {
      {0, 0, 1, 0}, {1, 1, 1, 4}, {1, 1, 2, 4}, {0, 1, 2, 3},
      {9, 1, 2, 3}, {0, 1, 1, 1}, {5, 1, 2, 2}, {9, 1, 1, 1},
  };
  for (const Case& c : kCases) {
    LifecycleEvent event{};
    event.phase = c.phase;
    event.status_valid = c.status_valid;
    EXPECT_EQ(lifecycle_status_kind(event, c.domain), c.kind) << unsigned{c.phase};
  }
}

}  // namespace
}  // namespace vorla

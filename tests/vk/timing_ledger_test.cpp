// The frame timing ledger's rows and records.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/vk/timing_ledger.h"

namespace vorla::timing {
namespace {

TEST(TimingLedger, IdsWithTheSameLowByteShareARowWhichIsClearedWhenRekeyed) {
  auto ledger = std::make_unique<Ledger>();
  LedgerRow& first = ledger_row(*ledger, 5);
  first.submits = 3;
  EXPECT_EQ(&ledger_row(*ledger, 5), &first);
  EXPECT_EQ(first.submits, 3u);  // the same id keeps the row

  // 261 is 256 + 5, so it has the same low byte as 5 and takes over its row. The reference to the
  // first row now shows the new frame's data.
  LedgerRow& second = ledger_row(*ledger, 261);
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.key, 261u);
  EXPECT_EQ(second.submits, 0u);
}

TEST(TimingLedger, RecordsDeltasAgainstThePreviousRecordAndAdvancesTheId) {
  auto ledger = std::make_unique<Ledger>();
  double values[kCpuDeltaCount] = {};
  values[kDeltaSubmit] = 10.0;
  values[kDeltaPresent] = 4.0;
  // The values are running totals. With nothing recorded before, the first delta is the whole
  // total, 10.
  record_ledger_frame(*ledger, 77, values, 1000.0, false);
  const LedgerRow& first = ledger->rows[1];
  EXPECT_EQ(first.key, 1u);
  EXPECT_EQ(first.event_frame_serial, 77u);
  EXPECT_EQ(first.recorded, 1u);
  EXPECT_EQ(first.cpu_ms_since_previous, 0.0);  // no previous record
  EXPECT_EQ(first.cpu_deltas[kDeltaSubmit], 10.0);
  EXPECT_EQ(ledger->frame_id, 2u);

  values[kDeltaSubmit] = 12.5;
  values[kDeltaPresent] = 3.0;  // a total that went down gives 0, not a negative delta
  // Each delta is the new total less the previous one: 12.5 - 10 = 2.5, and the clock gives 1016 -
  // 1000 = 16.
  record_ledger_frame(*ledger, 78, values, 1016.0, true);
  const LedgerRow& second = ledger->rows[2];
  EXPECT_EQ(second.cpu_ms_since_previous, 16.0);
  EXPECT_EQ(second.cpu_deltas[kDeltaSubmit], 2.5);
  EXPECT_EQ(second.cpu_deltas[kDeltaPresent], 0.0);
  EXPECT_EQ(second.presenter_present, 1u);

  // 900 - 1016 would be negative, so the elapsed time is held at 0.
  record_ledger_frame(*ledger, 79, values, 900.0, true);  // the clock went backwards
  EXPECT_EQ(ledger->rows[3].cpu_ms_since_previous, 0.0);
}

TEST(TimingLedger, CpuTimerMillisecondsAreZeroWhenDisabled) {
  CpuTimer timer{true, 2, 3000};
  // 3000 ticks at 1000 per second make 3000 ms. A frequency of 0 gives 0 and is never divided by.
  EXPECT_EQ(timer.milliseconds(1000), 3000.0);
  EXPECT_EQ(timer.milliseconds(0), 0.0);
  timer.enabled = false;
  EXPECT_EQ(timer.milliseconds(1000), 0.0);
}

}  // namespace
}  // namespace vorla::timing

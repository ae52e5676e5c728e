/*
 * Turns running CPU totals into per-frame deltas, kept in a ring of rows where a frame id
 * displaces the one 256 before it.
 */
#include "runtime/vk/timing_ledger.h"

#include <algorithm>

namespace vorla::timing {

LedgerRow& ledger_row(Ledger& ledger, uint64_t id) {
  // The mask needs a power-of-two row count; id 257 lands in row 1.
  LedgerRow& row = ledger.rows[id & (kLedgerRows - 1)];
  if (row.key != id) {
    row = LedgerRow{};
    row.key = id;
  }
  return row;
}

void clear_gpu_timing(LedgerRow& row) {
  row.gpu_frame_ms = 0.0;
  for (size_t i = 0; i < kTimingScopeKinds; ++i) {
    row.scope_ms[i] = 0.0;
    row.scope_count[i] = 0;
    row.scope_missing[i] = 0;
  }
}

void record_ledger_frame(Ledger& ledger, uint64_t event_frame_serial, const double (&values)[kCpuDeltaCount],
                         double now_ms, bool presenter_present) {
  LedgerRow& row = ledger_row(ledger, ledger.frame_id);
  row.event_frame_serial = event_frame_serial;
  row.recorded = 1;
  row.presenter_present = presenter_present ? 1 : 0;
  row.cpu_ms_since_previous = ledger.previous_time_ms != 0.0 ? std::max(now_ms - ledger.previous_time_ms, 0.0) : 0.0;
  for (size_t i = 0; i < kCpuDeltaCount; ++i) {
    // A total that drops yields 0 but still becomes the baseline: 12, 5, 9 records 0, then 4.
    row.cpu_deltas[i] = std::max(values[i] - ledger.previous_values[i], 0.0);
    ledger.previous_values[i] = values[i];
  }
  ++ledger.frame_id;
  ledger.previous_time_ms = now_ms;
}

}  // namespace vorla::timing

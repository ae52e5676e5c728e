#pragma once
// The renderer's frame timing ledger: 256 rows keyed by a frame id, each
// gathering what one timed frame cost on the CPU and the GPU, and the CPU
// timers whose totals feed it. Plain C++: no Windows or Vulkan header.

#include <cstddef>
#include <cstdint>

#include "runtime/vk/sun_source_statistics.h"

namespace vorla::timing {

// A timed stretch of code: calls and total counter ticks.
struct CpuTimer {
  bool enabled = true;
  uint64_t calls = 0;
  uint64_t ticks = 0;

  // 0 when disabled or without a counter frequency.
  double milliseconds(uint64_t frequency) const {
    if (!enabled || frequency == 0) return 0.0;
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency);
  }
};

inline constexpr size_t kLedgerRows = 256;
inline constexpr size_t kTimingScopeKinds = 5;
inline constexpr size_t kEventWords = 36;

// The cumulative CPU values a record takes its deltas of, in row order.
enum CpuDelta : size_t {
  kDeltaRecording, kDeltaConversion, kDeltaTexturePrepare, kDeltaPipelineBuild, kDeltaSubmit,
  kDeltaFenceWait, kDeltaCallerFirst, kDeltaHead1, kDeltaHead2, kDeltaHead3, kDeltaHead4,
  kDeltaCallerSecond, kDeltaPresentAcquire, kDeltaPresentReuseWait, kDeltaPresentCopySubmit,
  kDeltaPresentCopyWait, kDeltaPresent, kDeltaPresentLimiterWait,
  kCpuDeltaCount,
};
static_assert(kCpuDeltaCount == 18);

struct LedgerRow {
  uint64_t key = 0;  // the frame id the row belongs to
  uint64_t event_frame_serial = 0;
  uint64_t first_submitted_serial = 0;
  uint64_t last_submitted_serial = 0;
  uint32_t submits = 0;
  uint32_t gpu_timed_submits = 0;
  uint32_t gpu_frame_time_missing = 0;
  uint32_t refused_scopes = 0;
  uint8_t recorded = 0;
  double gpu_frame_ms = 0.0;
  double cpu_ms_since_previous = 0.0;
  uint8_t presenter_present = 0;
  double cpu_deltas[kCpuDeltaCount] = {};
  double scope_ms[kTimingScopeKinds] = {};
  uint32_t scope_count[kTimingScopeKinds] = {};
  uint32_t scope_missing[kTimingScopeKinds] = {};
  // Filled by the timing events the IR records for the frame.
  uint8_t gpu_blocks_present = 0;
  uint8_t cpu_total_present = 0;
  uint8_t flags = 0;
  uint8_t accumulator_present = 0;
  double cpu_total_ms = 0.0;
  double accumulator_ms = 0.0;
  uint32_t event_words[kEventWords] = {};
  uint32_t event_value = 0;
  // The frame's sun caster captures: ordinary and diagnostic ones.
  SunSourceStatistics sun_capture;
  SunSourceStatistics sun_diagnostic;
};

struct Ledger {
  LedgerRow rows[kLedgerRows];
  uint64_t frame_id = 1;
  double previous_values[kCpuDeltaCount] = {};
  double previous_time_ms = 0.0;  // 0: no record yet
};

// The row of `id` (its low byte), cleared and keyed with `id` when it held
// another id.
LedgerRow& ledger_row(Ledger& ledger, uint64_t id);

// Clears the GPU frame time and the scope blocks of `row`.
void clear_gpu_timing(LedgerRow& row);

// One record of the current frame id: the deltas of `values` against the
// previous record (each at least 0), the time since it, then the next id.
void record_ledger_frame(Ledger& ledger, uint64_t event_frame_serial, const double (&values)[kCpuDeltaCount],
                         double now_ms, bool presenter_present);

}  // namespace vorla::timing

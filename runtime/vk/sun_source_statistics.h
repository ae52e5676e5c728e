#pragma once
// The statistics block of sun caster captures as the frame timing row holds
// it: plain data, filled by the sun source recorder of the effects.

#include <cstdint>

namespace vorla::timing {

// Phases of a capture; kSunPhaseOutside is outside every phase.
enum SunSourcePhaseId : uint32_t {
  kSunPhaseAdmission = 0,
  kSunPhaseSourceMemo = 1,
  kSunPhaseCacheLookup = 2,
  kSunPhaseProving = 3,
  kSunPhaseSorting = 4,
  kSunPhaseCaching = 5,
  kSunPhaseDirectValidation = 6,
  kSunPhaseBend = 7,
  kSunPhaseJoinedIndices = 8,
  kSunPhaseCorrection = 9,
  kSunPhaseOutside = 10,
};
inline constexpr uint32_t kSunPhaseCount = 11;

struct SunSourceStatistics {
  uint8_t active = 0;
  uint8_t invalid = 0;
  uint64_t captures_begun = 0;
  uint64_t captures_succeeded = 0;
  uint64_t captures_failed = 0;
  uint64_t clock_faults = 0;
  double phase_ms[kSunPhaseCount] = {};
  // The capture's batch memo.
  uint64_t memo_hits = 0;
  uint64_t memo_empty = 0;
  uint64_t memo_identity_changed = 0;
  uint64_t memo_unidentified = 0;
  uint64_t memo_layout_changed = 0;
  uint64_t memo_windows_changed = 0;
  uint64_t memo_other_changed = 0;
  // The source-proof cache's answers, as deltas of its own statistics.
  uint64_t get_calls = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t index_fetches = 0;
  uint64_t evictions = 0;
  uint64_t invalid_keys = 0;
  uint64_t rejections = 0;
  uint64_t cache_allocation_failures = 0;
  uint64_t direct_validations = 0;
  uint64_t windows_skipped_under_pressure = 0;
  // Why the cache could not take a proof.
  uint64_t pressure_on_records = 0;
  uint64_t pressure_on_bytes = 0;
  uint64_t records_pinned_outside = 0;
  uint64_t bytes_pinned_outside = 0;
  uint64_t refused_before_proof = 0;
  uint64_t peak_entries = 0;
  uint64_t peak_budget_records = 0;
  uint64_t peak_records_outside = 0;
  uint64_t peak_budget_bytes = 0;
  uint64_t peak_bytes_outside = 0;
  // Bent batches: admitted by the bound, checked position by position.
  uint64_t bend_proofs = 0;
  uint64_t bend_unproven = 0;
  uint64_t bend_positions_checked = 0;
};

}  // namespace vorla::timing

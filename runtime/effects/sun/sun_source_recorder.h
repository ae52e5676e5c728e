#pragma once
// Statistics and phase times of sun caster captures. A capture starts a
// recorder on one statistics block of the frame timing row (ordinary
// captures and diagnostic captures have a block each); the recorder charges
// the time between its clock readings to the phase that was current, and
// counts the capture succeeded or failed when it finishes. A clock that fails
// or runs backwards marks the block invalid and never changes a result.
// Plain C++: the default clock lives in a Windows source of its own.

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

// Milliseconds from a clock given its opaque user word.
using SunSourceClock = double (*)(void* user);

class SunSourceRecorder {
 public:
  // A recorder that records nothing.
  SunSourceRecorder() = default;
  // Starts recording a capture on `statistics` (null: record nothing):
  // marks the block active, counts one capture begun and starts timing
  // `phase`.
  SunSourceRecorder(SunSourceStatistics* statistics, SunSourceClock clock, void* clock_user, uint32_t phase);

  bool active() const { return statistics_ != nullptr; }
  SunSourceStatistics* statistics() const { return statistics_; }
  uint32_t phase() const { return phase_; }
  void set_phase(uint32_t phase) { phase_ = phase; }
  void set_succeeded(bool succeeded) { succeeded_ = succeeded; }

  // Charges the time since the last reading to the current phase.
  void advance();
  // Ends the capture: counts it succeeded or failed and detaches from the
  // block. Nothing once detached.
  void finish();

 private:
  SunSourceStatistics* statistics_ = nullptr;
  SunSourceClock clock_ = nullptr;
  void* clock_user_ = nullptr;
  uint32_t phase_ = kSunPhaseOutside;
  double last_time_ = 0.0;
  bool has_last_time_ = false;
  bool succeeded_ = false;
};

// Times `phase` for the life of the scope, then returns to the phase that
// was current before. Does nothing without an active recorder.
class SunSourcePhase {
 public:
  SunSourcePhase(SunSourceRecorder* recorder, uint32_t phase);
  ~SunSourcePhase();
  SunSourcePhase(const SunSourcePhase&) = delete;
  SunSourcePhase& operator=(const SunSourcePhase&) = delete;

 private:
  SunSourceRecorder* recorder_ = nullptr;
  uint32_t previous_ = kSunPhaseOutside;
};

// Milliseconds from a counter reading and its frequency: a quiet NaN for a
// frequency of 0 or less, which the recorder counts as a clock fault.
double sun_clock_ms_from(int64_t ticks, int64_t frequency);

// The default clock: the high-resolution counter in milliseconds (Windows
// builds only).
double sun_source_clock_ms(void* user);

}  // namespace vorla::timing

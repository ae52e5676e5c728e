#pragma once
// Statistics and phase times of sun caster captures. A capture starts a
// recorder on one statistics block of the frame timing row (ordinary
// captures and diagnostic captures have a block each); the recorder charges
// the time between its clock readings to the phase that was current, and
// counts the capture succeeded or failed when it finishes. A clock that fails
// or runs backwards marks the block invalid and never changes a result.
// Plain C++: the default clock lives in a Windows source of its own.

#include <cstdint>

#include "runtime/vk/sun_source_statistics.h"

namespace vorla::timing {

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

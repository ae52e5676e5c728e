/*
 * Splits a capture's time among phases by reading the clock at each change and charging the
 * difference to the phase that is ending. Phase scopes therefore advance the recorder before they
 * switch, both on entry and on exit. Finishing takes a last reading and detaches, after which
 * scopes still open do nothing.
 */
#include "runtime/effects/sun/sun_source_recorder.h"

#include <cmath>
#include <limits>

namespace vorla::timing {

SunSourceRecorder::SunSourceRecorder(SunSourceStatistics* statistics, SunSourceClock clock, void* clock_user,
                                     uint32_t phase)
    : statistics_(statistics), clock_(clock), clock_user_(clock_user) {
  if (statistics_ == nullptr) return;
  statistics_->active = 1;
  ++statistics_->captures_begun;
  // This first reading only sets the starting time and charges no phase, so phase_ can be assigned
  // after it.
  advance();
  phase_ = phase;
}

void SunSourceRecorder::advance() {
  if (statistics_ == nullptr) return;
  const double now = clock_ != nullptr ? clock_(clock_user_) : std::numeric_limits<double>::quiet_NaN();
  if (!std::isfinite(now) || (has_last_time_ && now < last_time_)) {
    ++statistics_->clock_faults;
    statistics_->invalid = 1;
    // The last good time is kept: after readings of 10 and a faulty 8, a reading of 15 charges 5
    // ms to the phase current then.
    return;
  }
  if (!has_last_time_) {
    last_time_ = now;
    has_last_time_ = true;
    return;
  }
  const double elapsed = now - last_time_;
  double& slot = statistics_->phase_ms[phase_ < kSunPhaseCount ? phase_ : kSunPhaseOutside];
  if (!std::isfinite(elapsed) || !std::isfinite(slot + elapsed)) {
    ++statistics_->clock_faults;
    statistics_->invalid = 1;
  } else {
    slot += elapsed;
  }
  last_time_ = now;
}

void SunSourceRecorder::finish() {
  if (statistics_ == nullptr) return;
  advance();
  if (succeeded_) {
    ++statistics_->captures_succeeded;
  } else {
    ++statistics_->captures_failed;
    statistics_->invalid = 1;
  }
  statistics_ = nullptr;
}

SunSourcePhase::SunSourcePhase(SunSourceRecorder* recorder, uint32_t phase) {
  if (recorder == nullptr || !recorder->active()) return;
  recorder_ = recorder;
  previous_ = recorder->phase();
  // Re-entering the current phase needs no clock reading; its time simply keeps accumulating.
  if (previous_ != phase) {
    recorder->advance();
    recorder->set_phase(phase);
  }
}

SunSourcePhase::~SunSourcePhase() {
  if (recorder_ == nullptr || !recorder_->active()) return;
  if (recorder_->phase() != previous_) {
    recorder_->advance();
    recorder_->set_phase(previous_);
  }
}

double sun_clock_ms_from(int64_t ticks, int64_t frequency) {
  if (frequency <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency);
}

}  // namespace vorla::timing

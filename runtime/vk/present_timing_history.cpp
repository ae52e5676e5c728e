/*
 * Keeps a bounded window of presentation times, sorted by actual time, and derives the display
 * rate from it. Batches feed the samples in one by one, and contradictory or widely separated
 * times empty the window first. The rate is given only while the newest sample was taken recently
 * enough.
 */
#include "runtime/vk/present_timing_history.h"

#include <algorithm>

namespace vorla::vk {

void PresentTimingHistory::restart(uint64_t generation) {
  count_ = 0;
  generation_ = generation;
  last_call_ns_ = 0;
  called_ = false;
  newest_taken_ns_ = 0;
  complete_ = false;
}

void PresentTimingHistory::add_batch(uint64_t generation, uint64_t call_ns, const TimingSample* samples,
                                     size_t count, bool complete) {
  // A call time running backwards makes the kept times incomparable, just as a new generation
  // does.
  if (generation != generation_ || (called_ && call_ns < last_call_ns_)) restart(generation);
  called_ = true;
  last_call_ns_ = call_ns;
  complete_ = complete;
  for (size_t i = 0; i < count; ++i) add(samples[i], call_ns);
}

void PresentTimingHistory::add(const TimingSample& sample, uint64_t call_ns) {
  for (size_t i = 0; i < count_; ++i) {
    if (samples_[i].id != sample.id) continue;
    if (samples_[i].actual_ns == sample.actual_ns) return;  // reported again: already kept
    count_ = 0;  // one identifier, two times: nothing kept can be trusted
    break;
  }
  if (count_ > 0 && sample.actual_ns > samples_[count_ - 1].actual_ns &&
      sample.actual_ns - samples_[count_ - 1].actual_ns > kMaxGapNs) {
    count_ = 0;
  }
  if (count_ == kCapacity) {
    // Drops the oldest sample, which also frees the slot the insertion below shifts into.
    std::move(samples_.begin() + 1, samples_.begin() + count_, samples_.begin());
    --count_;
  }
  // Keep the order by actual time; equal times keep arrival order.
  size_t at = count_;
  while (at > 0 && samples_[at - 1].actual_ns > sample.actual_ns) --at;
  std::move_backward(samples_.begin() + at, samples_.begin() + count_, samples_.begin() + count_ + 1);
  samples_[at] = sample;
  ++count_;
  // A late sample inserted before the end does not renew the window's freshness.
  if (at == count_ - 1) newest_taken_ns_ = call_ns;
}

bool PresentTimingHistory::display_rate(uint64_t now_ns, double& hz) const {
  hz = 0.0;
  if (count_ < 2) return false;
  // The first test keeps the unsigned subtraction from wrapping.
  if (now_ns < newest_taken_ns_ || now_ns - newest_taken_ns_ > kMaxGapNs) return false;
  const uint64_t span = samples_[count_ - 1].actual_ns - samples_[0].actual_ns;
  if (span == 0) return false;
  // Counts intervals, not samples: 61 samples spanning 1000000000 ns give 60 Hz.
  hz = static_cast<double>(count_ - 1) * 1e9 / static_cast<double>(span);
  return true;
}

}  // namespace vorla::vk

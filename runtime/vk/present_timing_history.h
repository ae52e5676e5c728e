#pragma once
// The display's recent present times as the driver reported them, and the
// display rate they imply. Plain arithmetic, free of Vulkan and Windows types.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorla::vk {

struct TimingSample {
  uint64_t id = 0;         // the present-timing identifier
  uint64_t actual_ns = 0;  // when the image reached the display
};

class PresentTimingHistory {
 public:
  static constexpr size_t kCapacity = 64;
  // A display gap this long means the samples no longer describe one steady run.
  static constexpr uint64_t kMaxGapNs = 2'000'000'000ull;

  // Forgets every sample and starts over for `generation`.
  void restart(uint64_t generation);

  // One batch read at `call_ns`. A new generation, a call earlier than the
  // previous one, an identifier reported with two different times or a
  // sample more than two seconds after the newest kept one start over; the
  // oldest sample leaves to make room.
  void add_batch(uint64_t generation, uint64_t call_ns, const TimingSample* samples, size_t count,
                 bool complete);

  // The display rate over the kept samples: at least two, the newest taken
  // within two seconds of `now_ns`. False without a valid rate.
  bool display_rate(uint64_t now_ns, double& hz) const;

  size_t size() const { return count_; }
  const TimingSample& at(size_t index) const { return samples_[index]; }
  uint64_t generation() const { return generation_; }
  bool last_batch_complete() const { return complete_; }

 private:
  void add(const TimingSample& sample, uint64_t call_ns);

  std::array<TimingSample, kCapacity> samples_{};  // ordered by actual time, oldest first
  size_t count_ = 0;
  uint64_t generation_ = 0;
  uint64_t last_call_ns_ = 0;
  bool called_ = false;
  uint64_t newest_taken_ns_ = 0;  // the call that brought the newest sample
  bool complete_ = false;
};

}  // namespace vorla::vk

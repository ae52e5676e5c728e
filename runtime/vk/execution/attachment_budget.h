#pragma once
// The memory and count budget of attachment images. Charges are released
// wherever their image dies (frame retirement included), so the counters are
// atomic; everything else about the budget runs on the IR consumer thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/vk/execution/timing_events.h"

namespace vorla::execution {

struct AttachmentBudget {
  static constexpr std::uint64_t kDefaultByteLimit = 268435456;  // 256 MiB
  static constexpr std::uint64_t kDefaultChargeLimit = 128;

  struct State {
    std::atomic<std::uint64_t> charged_bytes{0};
    std::atomic<std::uint64_t> live_charges{0};
    std::atomic<std::uint64_t> peak_bytes{0};
    std::atomic<std::uint64_t> peak_charges{0};
    std::atomic<std::uint64_t> charges_made{0};
    std::atomic<std::uint64_t> charges_released{0};
    std::atomic<std::uint64_t> byte_limit{kDefaultByteLimit};
    std::atomic<std::uint64_t> charge_limit{kDefaultChargeLimit};
    std::atomic<std::uint64_t> pressure_retirements{0};
    std::atomic<std::uint64_t> released_by_pressure{0};
    std::atomic<std::uint64_t> refusals{0};
  };

  // One image's share of the budget, given back when the image lets go of it.
  class Charge {
   public:
    Charge(std::shared_ptr<State> state, std::uint64_t bytes);
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    std::uint64_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t bytes_;
  };
};

// Whether a charge of `bytes` fits now. Never wraps: a charged total above the
// limit refuses instead of turning into a huge margin.
bool budget_admits(const AttachmentBudget::State& state, std::uint64_t bytes);

AttachmentBudgetSnapshot budget_snapshot(const AttachmentBudget::State& state);

// Whether retiring `reclaimable_count` images of `reclaimable_bytes` could
// make room for `bytes`: both the count and the bytes must come under their
// limits afterwards. Saturating, as above.
bool pressure_retirement_could_admit(const AttachmentBudgetSnapshot& snapshot, std::uint64_t reclaimable_count,
                                     std::uint64_t reclaimable_bytes, std::uint64_t bytes);

}  // namespace vorla::execution

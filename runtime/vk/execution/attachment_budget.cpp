/*
 * Keeps shared counts of attachment bytes and live charges in atomics. A Charge adds itself to the
 * State when built and takes the same amount off when destroyed. It tests no limit itself, and
 * budget_admits reserves nothing, so admission has to be asked before the Charge is made.
 */
#include "runtime/vk/execution/attachment_budget.h"

#include <utility>

namespace vorla::execution {
namespace {

// A failed exchange reloads the current peak. Raising 100 to 150 while another thread stores 200
// therefore stops at 200 and never lowers it.
void store_max(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

AttachmentBudget::Charge::Charge(std::shared_ptr<State> state, std::uint64_t bytes)
    : state_(std::move(state)), bytes_(bytes) {
  // fetch_add returns the old value, so adding the charge gives the exact total at that moment; a
  // separate load could miss the peak.
  const std::uint64_t charged = state_->charged_bytes.fetch_add(bytes_, std::memory_order_acq_rel) + bytes_;
  const std::uint64_t live = state_->live_charges.fetch_add(1, std::memory_order_acq_rel) + 1;
  store_max(state_->peak_bytes, charged);
  store_max(state_->peak_charges, live);
  state_->charges_made.fetch_add(1, std::memory_order_relaxed);
}

AttachmentBudget::Charge::~Charge() {
  state_->charged_bytes.fetch_sub(bytes_, std::memory_order_acq_rel);
  state_->live_charges.fetch_sub(1, std::memory_order_acq_rel);
  state_->charges_released.fetch_add(1, std::memory_order_relaxed);
}

bool budget_admits(const AttachmentBudget::State& state, std::uint64_t bytes) {
  const std::uint64_t limit = state.byte_limit.load(std::memory_order_acquire);
  if (bytes == 0 || bytes > limit) return false;
  // Subtracting is safe because larger requests were refused above. With a limit of 100 and a
  // request of 30, a charged total up to 70 passes.
  if (state.charged_bytes.load(std::memory_order_acquire) > limit - bytes) return false;
  return state.live_charges.load(std::memory_order_acquire) < state.charge_limit.load(std::memory_order_acquire);
}

// Counters are loaded one by one, so a release on another thread can fall between two of them.
AttachmentBudgetSnapshot budget_snapshot(const AttachmentBudget::State& state) {
  AttachmentBudgetSnapshot snapshot;
  snapshot.charged_bytes = state.charged_bytes.load();
  snapshot.live_charges = state.live_charges.load();
  snapshot.byte_limit = state.byte_limit.load();
  snapshot.charge_limit = state.charge_limit.load();
  snapshot.peak_bytes = state.peak_bytes.load();
  snapshot.peak_charges = state.peak_charges.load();
  snapshot.charges_made = state.charges_made.load();
  snapshot.charges_released = state.charges_released.load();
  snapshot.pressure_retirements = state.pressure_retirements.load();
  snapshot.released_by_pressure = state.released_by_pressure.load();
  snapshot.refusals = state.refusals.load();
  return snapshot;
}

bool pressure_retirement_could_admit(const AttachmentBudgetSnapshot& snapshot, std::uint64_t reclaimable_count,
                                     std::uint64_t reclaimable_bytes, std::uint64_t bytes) {
  if (reclaimable_count == 0) return false;
  // The count must end strictly below its limit to leave a place for the new charge: 128 live less
  // 1 gives 127, which passes a limit of 128.
  if (saturating_sub(snapshot.live_charges, reclaimable_count) >= snapshot.charge_limit) return false;
  return saturating_sub(snapshot.charged_bytes, reclaimable_bytes) <= saturating_sub(snapshot.byte_limit, bytes);
}

}  // namespace vorla::execution

/*
 * Holds leases for recorded draws with one shared_ptr per lease and period. New leases join the
 * last entry of periods_, close_period() gives it the sequence it waits for, and
 * release_consumed() empties finished entries from the front and passes their lists through spare_
 * back to open_period().
 */
#include "runtime/ir/stream/lease_holds.h"

#include <atomic>

#include "runtime/ir/stream/resource_lease.h"

namespace vorla::ir {

namespace {

// Period numbers are unique in the process, so a lease that two sessions
// named could never pass for held by the wrong one.
std::atomic<std::uint64_t> next_period_number{1};

}  // namespace

LeaseHolds::LeaseHolds() { open_period(); }

void LeaseHolds::open_period() {
  Period period;
  period.number = next_period_number.fetch_add(1, std::memory_order_relaxed);
  if (!spare_.empty()) {
    period.leases = std::move(spare_.back());
    spare_.pop_back();
  }
  periods_.push_back(std::move(period));
}

void LeaseHolds::hold_one(const std::shared_ptr<execution::ResourceLease>& lease) {
  Period& current = periods_.back();
  if (lease == nullptr || lease->held_in_period() == current.number) return;
  // Pushed before it is marked: if the push throws, the lease does not pass for held.
  current.leases.push_back(lease);
  lease->set_held_in_period(current.number);
}

void LeaseHolds::hold(execution::LeaseRefs leases) {
  for (const std::shared_ptr<execution::ResourceLease>* lease : leases) {
    if (lease != nullptr) hold_one(*lease);
  }
}

void LeaseHolds::hold(execution::RetainedLeases leases) {
  for (const std::shared_ptr<execution::ResourceLease>& lease : leases) hold_one(lease);
}

void LeaseHolds::close_period(std::uint64_t last_sequence) {
  if (periods_.back().leases.empty()) return;
  periods_.back().last_sequence = last_sequence;
  open_period();
}

void LeaseHolds::release_consumed(std::uint64_t consumed_sequence) {
  std::size_t done = 0;
  // Periods close in order, so the consumed ones are the oldest.
  while (done + 1 < periods_.size() && periods_[done].last_sequence <= consumed_sequence) ++done;
  if (done == 0) return;
  for (std::size_t i = 0; i < done; ++i) {
    // Clearing drops the shared counts here, on the producer's thread, and leaves the capacity for
    // reuse.
    periods_[i].leases.clear();
    spare_.push_back(std::move(periods_[i].leases));
  }
  periods_.erase(periods_.begin(), periods_.begin() + static_cast<std::ptrdiff_t>(done));
}

void LeaseHolds::release_all() {
  for (Period& period : periods_) {
    period.leases.clear();
    spare_.push_back(std::move(period.leases));
  }
  periods_.clear();
  // The fresh number makes leases marked in the old period count as not held.
  open_period();
}

std::size_t LeaseHolds::held() const {
  std::size_t count = 0;
  for (const Period& period : periods_) count += period.leases.size();
  return count;
}

}  // namespace vorla::ir

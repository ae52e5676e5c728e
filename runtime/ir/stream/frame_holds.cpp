/*
 * Keeps leases and byte rooms alive for recorded draws by grouping them in periods. Both kinds of
 * hold add to the last entry of periods_; close_period() stamps that entry with a chunk sequence
 * and opens another, and release_consumed() removes finished ones from the front. Between calls
 * periods_ is never empty, which each use of back() relies on.
 */
#include "runtime/ir/stream/frame_holds.h"

#include <atomic>

#include "runtime/ir/stream/resource_lease.h"

namespace vorla::ir {

namespace {

// Period numbers are unique in the process, so a lease that two sessions
// named could never pass for held by the wrong one.
std::atomic<std::uint64_t> next_period_number{1};

}  // namespace

FrameHolds::FrameHolds() { open_period(); }

void FrameHolds::open_period() {
  Period period;
  if (!spare_periods_.empty()) {
    period = std::move(spare_periods_.back());
    spare_periods_.pop_back();
  }
  // A reused period brings only its capacity. Its old number would make leases marked with it pass
  // for held.
  period.number = next_period_number.fetch_add(1, std::memory_order_relaxed);
  period.last_sequence = 0;
  period.bytes = 0;
  periods_.push_back(std::move(period));
}

void FrameHolds::hold_one(const std::shared_ptr<execution::ResourceLease>& lease) {
  Period& current = periods_.back();
  // The mark on the lease saves a search: three draws naming it in one period add one entry. The
  // next period has another number and holds it again.
  if (lease == nullptr || lease->held_in_period() == current.number) return;
  current.leases.push_back(lease);
  lease->set_held_in_period(current.number);
}

void FrameHolds::hold(execution::LeaseRefs leases) {
  for (const std::shared_ptr<execution::ResourceLease>* lease : leases) {
    if (lease != nullptr) hold_one(*lease);
  }
}

void FrameHolds::hold(execution::RetainedLeases leases) {
  for (const std::shared_ptr<execution::ResourceLease>& lease : leases) hold_one(lease);
}

std::uint8_t* FrameHolds::hold_bytes(std::size_t bytes) {
  Period& current = periods_.back();
  // The smallest spare that fits, else the largest, grown: rooms settle at
  // the sizes the draws need.
  const std::size_t none = spare_rooms_.size();
  // With spares of 64, 256 and 1024 bytes, a request for 200 takes the 256 and one for 2000 grows
  // the 1024.
  std::size_t fit = none;
  std::size_t largest = none;
  for (std::size_t i = 0; i < spare_rooms_.size(); ++i) {
    const std::size_t size = spare_rooms_[i].size();
    if (size >= bytes && (fit == none || size < spare_rooms_[fit].size())) fit = i;
    if (largest == none || size > spare_rooms_[largest].size()) largest = i;
  }
  const std::size_t chosen = fit != none ? fit : largest;
  Room room;
  if (chosen != none) {
    room = std::move(spare_rooms_[chosen]);
    spare_rooms_.erase(spare_rooms_.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  // Never shrunk, so a room once grown is not written again before use.
  if (room.size() < bytes) room.resize(bytes);
  current.rooms.push_back(std::move(room));
  current.bytes += bytes;
  // Stays valid when the lists around it grow, because moving a vector keeps its buffer.
  return current.rooms.back().data();
}

bool FrameHolds::period_full() const {
  const Period& current = periods_.back();
  return current.leases.size() >= kPeriodLeaseLimit || current.bytes >= kPeriodByteLimit;
}

void FrameHolds::close_period(std::uint64_t last_sequence) {
  Period& current = periods_.back();
  // An empty period has nothing to release, so it simply stays open.
  if (current.leases.empty() && current.rooms.empty()) return;
  current.last_sequence = last_sequence;
  open_period();
}

void FrameHolds::release(Period& period) {
  period.leases.clear();
  for (Room& room : period.rooms) {
    if (spare_rooms_.size() < kSpareRoomLimit) spare_rooms_.push_back(std::move(room));
  }
  // Frees the rooms that found no place among the spares.
  period.rooms.clear();
  spare_periods_.push_back(std::move(period));
}

void FrameHolds::release_consumed(std::uint64_t consumed_sequence) {
  std::size_t done = 0;
  // Periods close in order, so the consumed ones are the oldest.
  while (done + 1 < periods_.size() && periods_[done].last_sequence <= consumed_sequence) ++done;
  if (done == 0) return;
  for (std::size_t i = 0; i < done; ++i) release(periods_[i]);
  periods_.erase(periods_.begin(), periods_.begin() + static_cast<std::ptrdiff_t>(done));
}

void FrameHolds::release_all() {
  for (Period& period : periods_) release(period);
  periods_.clear();
  open_period();
}

std::size_t FrameHolds::held() const {
  std::size_t count = 0;
  // A lease held in two periods counts twice.
  for (const Period& period : periods_) count += period.leases.size();
  return count;
}

std::uint64_t FrameHolds::held_bytes() const {
  std::uint64_t bytes = 0;
  for (const Period& period : periods_) bytes += period.bytes;
  return bytes;
}

}  // namespace vorla::ir

#pragma once
// The leases a session keeps for the draws it records. A draw's packet holds
// no lease of its own: the producer holds each lease once per period (a
// frame, normally), however many draws of the period name it, and lets go
// of a period's leases together once the consumer has run the last chunk
// recorded in it. Every count is taken and dropped on the producer's thread,
// so the consumer never touches a shared count that the game thread wrote.
// Producer's thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/ir/stream/backend.h"

namespace vorla::ir {

class LeaseHolds {
 public:
  // A period holding this many leases is closed at the next chunk, so that
  // a producer that never ends a frame still lets go of what it no longer
  // names.
  static constexpr std::size_t kPeriodLeaseLimit = 4096;

  LeaseHolds();

  // Keeps each lease until the chunks of the current period have run. A
  // lease already held in the current period costs one comparison.
  void hold(execution::LeaseRefs leases);
  void hold(execution::RetainedLeases leases);
  // Ends the current period; its last packet lies in chunk `last_sequence`
  // (published or about to be).
  void close_period(std::uint64_t last_sequence);
  // Lets go of every closed period whose last chunk has run.
  void release_consumed(std::uint64_t consumed_sequence);
  // Lets go of everything, the current period included: for when every
  // chunk has run.
  void release_all();
  bool period_full() const { return periods_.back().leases.size() >= kPeriodLeaseLimit; }
  std::size_t held() const;

 private:
  struct Period {
    std::uint64_t number = 0;
    std::uint64_t last_sequence = 0;
    std::vector<std::shared_ptr<execution::ResourceLease>> leases;
  };
  void open_period();
  void hold_one(const std::shared_ptr<execution::ResourceLease>& lease);

  // Oldest first; the last is the current, open period.
  std::vector<Period> periods_;
  // Emptied lists kept for their capacity: a steady frame allocates nothing.
  std::vector<std::vector<std::shared_ptr<execution::ResourceLease>>> spare_;
  std::uint64_t next_number_ = 1;
};

}  // namespace vorla::ir

#pragma once
// What a session keeps for the draws it records until they have run: the
// leases they name, and the bytes of those too big to travel in a chunk.
// Nothing is kept per draw. Each lease is held once per period (a frame,
// normally), however many draws of the period name it, and a period's
// leases and bytes are let go of together once the consumer has run the
// last chunk recorded in it. Every count is taken and dropped on the
// producer's thread, so the consumer never touches a shared count that the
// game thread wrote; byte room is kept for the next periods, so that a
// steady frame allocates nothing and touches no fresh page. Producer's
// thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/ir/stream/backend.h"

namespace vorla::ir {

class FrameHolds {
 public:
  // A period past either limit is closed at the next chunk, so that a
  // producer that never ends a frame still lets go of what it no longer
  // names.
  static constexpr std::size_t kPeriodLeaseLimit = 4096;
  static constexpr std::uint64_t kPeriodByteLimit = 64u << 20;
  // Spare byte rooms kept beyond this are freed.
  static constexpr std::size_t kSpareRoomLimit = 16;

  FrameHolds();

  // Keeps each lease until the chunks of the current period have run. A
  // lease already held in the current period costs one comparison.
  void hold(execution::LeaseRefs leases);
  void hold(execution::RetainedLeases leases);
  // Room for `bytes` that nobody writes again until the chunks of the
  // current period have run. std::bad_alloc passes through.
  std::uint8_t* hold_bytes(std::size_t bytes);
  // Ends the current period; its last packet lies in chunk `last_sequence`
  // (published or about to be).
  void close_period(std::uint64_t last_sequence);
  // Lets go of every closed period whose last chunk has run.
  void release_consumed(std::uint64_t consumed_sequence);
  // Lets go of everything, the current period included: for when every
  // chunk has run.
  void release_all();
  bool period_full() const;
  std::size_t held() const;
  std::uint64_t held_bytes() const;

 private:
  using Room = std::vector<std::uint8_t>;
  struct Period {
    std::uint64_t number = 0;
    std::uint64_t last_sequence = 0;
    std::uint64_t bytes = 0;
    std::vector<std::shared_ptr<execution::ResourceLease>> leases;
    std::vector<Room> rooms;
  };
  void open_period();
  void hold_one(const std::shared_ptr<execution::ResourceLease>& lease);
  void release(Period& period);

  // Oldest first; the last is the current, open period.
  std::vector<Period> periods_;
  // Let-go periods and rooms, kept for their capacity.
  std::vector<Period> spare_periods_;
  std::vector<Room> spare_rooms_;
};

}  // namespace vorla::ir

#include "runtime/core/profiler/profiler_ring.h"

#include <cstring>

namespace vorla {

void ProfilerRing::clear() {
  std::memset(static_cast<void*>(events), 0, sizeof(events));
  write_index.store(0, std::memory_order_relaxed);
  read_index.store(0, std::memory_order_relaxed);
  dropped.store(0, std::memory_order_relaxed);
}

ProfilerRing::PushResult ProfilerRing::push(const ProfilerEvent& event, uint32_t generation) {
  const uint32_t write = write_index.load(std::memory_order_relaxed);
  // Acquire pairs with the reader's release of read_index: the reader is
  // done with a slot before the producer may overwrite it.
  const uint32_t read = read_index.load(std::memory_order_acquire);
  if (write - read >= kCapacity) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return PushResult::Dropped;
  }
  ProfilerEvent& slot = events[write & kMask];
  slot = event;
  slot.generation = generation;
  slot.reserved = 0;
  const uint32_t next = write + 1;
  write_index.store(next, std::memory_order_release);
  return (next & 0xFFu) == 0 ? PushResult::StoredWake : PushResult::Stored;
}

}  // namespace vorla

#pragma once
// A lock-free ring of profiler events with exactly one writing thread and one
// reading thread (the profiler worker).

#include <atomic>
#include <cstdint>

#include "runtime/core/profiler/profiler_event.h"

namespace vorla {

struct ProfilerRing {
  static constexpr uint32_t kCapacity = 8192;
  static constexpr uint32_t kMask = kCapacity - 1;
  static_assert((kCapacity & kMask) == 0, "capacity must be a power of two");

  ProfilerEvent events[kCapacity];
  // Total events written; only the producer stores it, with release order.
  alignas(64) std::atomic<uint32_t> write_index{0};
  // Total events consumed; only the worker stores it. Kept on its own cache
  // line so that the producer's stores do not bounce the reader's line.
  alignas(64) std::atomic<uint32_t> read_index{0};
  std::atomic<uint64_t> dropped{0};

  // Zeroes the indexes, the dropped count and every slot. Only while no
  // producer can reach the ring.
  void clear();

  enum class PushResult { Stored, StoredWake, Dropped };

  // Producer side: copies `event` with `generation` written into it, or
  // counts a drop when 8192 events are unread. StoredWake asks the caller to
  // wake the reader (every 256th event). Allocates nothing, takes no lock.
  PushResult push(const ProfilerEvent& event, uint32_t generation);

  // Events written but not yet consumed.
  uint32_t unread() const {
    return write_index.load(std::memory_order_acquire) -
           read_index.load(std::memory_order_relaxed);
  }
};

}  // namespace vorla

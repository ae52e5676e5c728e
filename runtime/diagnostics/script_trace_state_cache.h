#pragma once
// What the script trace last recorded of each state machine it has seen:
// an open-addressed table of fixed size, so a snapshot walk allocates
// nothing and a game with more state machines than entries only forgets the
// least recently seen ones.

#include <array>
#include <cstdint>

namespace vorla {

class FsmStateCache {
 public:
  static constexpr uint32_t kEntries = 8192;
  static constexpr uint32_t kProbes = 32;
  static_assert((kEntries & (kEntries - 1)) == 0, "the index is the hash's low bits");

  struct Entry {
    uintptr_t object;  // 0: empty
    uint32_t object_id;
    uint32_t state_hash;  // FNV-1a of the last recorded state name; 0: none yet
    uint64_t next_snapshot_ms;
    uint64_t last_use;
  };

  // The entry of `object`: its own, a reset one when the pointer now holds
  // another object id, an empty one, or the least recently used of the
  // probed run (an eviction). Stamps it as used.
  Entry& find(uintptr_t object, uint32_t object_id);

  uint64_t evictions() const { return evictions_; }
  void clear();

 private:
  std::array<Entry, kEntries> entries_{};
  uint64_t use_counter_ = 0;
  uint64_t evictions_ = 0;
};

}  // namespace vorla

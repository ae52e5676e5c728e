/*
 * Looks up a state machine's entry by hashed address, taking an empty slot or evicting the least
 * recently used one when the probed run is full.
 */
#include "runtime/diagnostics/script_trace_state_cache.h"

#include "runtime/diagnostics/script_trace_rules.h"

namespace vorla {

FsmStateCache::Entry& FsmStateCache::find(uintptr_t object, uint32_t object_id) {
  const uint32_t start = lowbias32(static_cast<uint32_t>(object)) & (kEntries - 1);
  Entry* taken = nullptr;
  Entry* oldest = nullptr;
  for (uint32_t probe = 0; probe < kProbes && taken == nullptr; ++probe) {
    // The mask wraps the run around the table's end: from 8190 the probes go 8191, 0, 1 and on.
    Entry& entry = entries_[(start + probe) & (kEntries - 1)];
    if (entry.object == object) {
      // The game freed the object and made another at the same address.
      if (entry.object_id != object_id) entry = Entry{object, object_id, 0, 0, 0};
      taken = &entry;
    } else if (entry.object == 0) {
      entry = Entry{object, object_id, 0, 0, 0};
      taken = &entry;
    } else if (oldest == nullptr || entry.last_use < oldest->last_use) {
      oldest = &entry;
    }
  }
  // `oldest` cannot be null here, since all 32 probes went to the last branch and the first of
  // them set it.
  if (taken == nullptr) {
    *oldest = Entry{object, object_id, 0, 0, 0};
    taken = oldest;
    ++evictions_;
  }
  taken->last_use = ++use_counter_;
  return *taken;
}

void FsmStateCache::clear() {
  entries_.fill(Entry{});
  use_counter_ = 0;
  evictions_ = 0;
}

}  // namespace vorla

/*
 * Decides whether a log message is written or held back as a recent repeat, using a fixed table
 * keyed by message and category.
 */
#include "runtime/core/repeat_limiter.h"

#include <cstring>

#include "runtime/core/log_records.h"

namespace vorla {

RepeatLimiter::Decision RepeatLimiter::lookup(const char* message, uint64_t now, bool force,
                                              uint64_t window, const char* category) {
  const uint64_t serial = ++serial_;
  for (uint32_t i = 0; i < in_use_; ++i) {
    Entry& entry = entries_[i];
    if (std::strcmp(entry.message, message) != 0 || std::strcmp(entry.category, category) != 0)
      continue;
    entry.last_use = serial;
    // A clock that went backwards never suppresses.
    if (force || now < entry.last_written || now - entry.last_written >= window) {
      const Decision decision{true, entry.suppressed};
      entry.last_written = now;
      entry.suppressed = 0;
      return decision;
    }
    ++entry.suppressed;
    return {false, 0};
  }

  // Text too long for a slot is written but not remembered, since a truncated copy would never
  // match it.
  if (strnlen(message, kMessageBytes) < kMessageBytes &&
      strnlen(category, kCategoryBytes) < kCategoryBytes) {
    Entry* slot = nullptr;
    if (in_use_ < kEntries) {
      slot = &entries_[in_use_++];
    } else {
      slot = &entries_[0];
      // When the table is full, the least recently used entry gives way.
      for (uint32_t i = 1; i < kEntries; ++i) {
        if (entries_[i].last_use < slot->last_use) slot = &entries_[i];
      }
      ++evictions_;
    }
    copy_truncated(slot->message, kMessageBytes, message);
    copy_truncated(slot->category, kCategoryBytes, category);
    slot->last_written = now;
    slot->last_use = serial;
    slot->suppressed = 0;
  }
  return {true, 0};
}

}  // namespace vorla

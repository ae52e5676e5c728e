/*
 * Keeps ERROR counts and the latest lines in fixed-size records that the caller owns, without
 * allocating or locking. Patterns are looked up by text and added while the table has room; recent
 * lines form a short list that shifts by one for a new text.
 */
#include "runtime/core/log_records.h"

#include <cstring>

namespace vorla {

void copy_truncated(char* destination, uint32_t capacity, const char* source) {
  if (capacity == 0) return;
  const size_t length = strnlen(source, capacity - 1);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

ErrorPatternEntry* count_error_event(ErrorLogCounters& counters, const char* pattern) {
  ++counters.error_events;
  counters.last_pattern_occurrences = 0;
  ErrorPatternEntry* entry = nullptr;
  for (uint32_t i = 0; i < counters.tracked_patterns; ++i) {
    if (std::strcmp(counters.patterns[i].pattern, pattern) == 0) {
      entry = &counters.patterns[i];
      ++entry->occurrences;
      break;
    }
  }
  if (entry == nullptr) {
    // A name of 256 bytes or more is refused because its cut copy would never compare equal to it,
    // and each call would use up another entry.
    if (counters.tracked_patterns < kTrackedErrorPatterns &&
        strnlen(pattern, kLogRecordText) < kLogRecordText) {
      entry = &counters.patterns[counters.tracked_patterns++];
      copy_truncated(entry->pattern, kLogRecordText, pattern);
      entry->last_text[0] = '\0';
      entry->occurrences = 1;
    } else {
      counters.overflow = 1;
    }
  }
  if (entry != nullptr) counters.last_pattern_occurrences = entry->occurrences;
  return entry;
}

void add_recent_log_line(RecentLogLines& store, int32_t level, const char* text) {
  RecentLogLine& newest = store.lines[0];
  // The stored text was cut at 255 bytes, so comparing no further lets a repeated 300-byte line
  // match.
  if (store.in_use > 0 && newest.level == level &&
      std::strncmp(newest.text, text, kLogRecordText - 1) == 0) {
    ++newest.repeat_count;
    return;
  }
  // Runs from the back so that no line is overwritten before it has moved: A, B, C plus D becomes
  // D, A, B.
  for (uint32_t i = kRecentLogLines - 1; i > 0; --i) store.lines[i] = store.lines[i - 1];
  newest.level = level;
  newest.repeat_count = 1;
  copy_truncated(newest.text, kLogRecordText, text);
  if (store.in_use < kRecentLogLines) ++store.in_use;
}

}  // namespace vorla

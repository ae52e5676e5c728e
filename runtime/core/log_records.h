#pragma once
// The fixed-size records behind the log's ERROR counters and its store of
// recent lines. Plain data: the log keeps one of each under its own lock and
// hands out whole copies to the diagnostic overlays.

#include <cstdint>

namespace vorla {

inline constexpr uint32_t kTrackedErrorPatterns = 64;
inline constexpr uint32_t kLogRecordText = 256;

struct ErrorPatternEntry {
  char pattern[kLogRecordText];
  char last_text[kLogRecordText];
  uint64_t occurrences;
};

struct ErrorLogCounters {
  uint64_t error_events;             // every ERROR call, written or not
  char last_error_text[kLogRecordText];
  uint32_t tracked_patterns;
  uint64_t last_pattern_occurrences; // 0 when the last call's pattern is untracked
  uint8_t overflow;                  // a pattern was left untracked
  ErrorPatternEntry patterns[kTrackedErrorPatterns];
};

// Counts one ERROR event under `pattern` and returns its tracked entry, or
// null when the table is full or the name is too long to track.
ErrorPatternEntry* count_error_event(ErrorLogCounters& counters, const char* pattern);

inline constexpr uint32_t kRecentLogLines = 3;

struct RecentLogLine {
  int32_t level;
  uint64_t repeat_count;
  char text[kLogRecordText];
};

struct RecentLogLines {
  RecentLogLine lines[kRecentLogLines];  // newest first
  uint32_t in_use;
};

// Folds a line into the store: a repeat of the newest line (same level, same
// first 255 bytes) only counts; anything else is pushed in front.
void add_recent_log_line(RecentLogLines& store, int32_t level, const char* text);

// Copies at most capacity - 1 bytes and always terminates.
void copy_truncated(char* destination, uint32_t capacity, const char* source);

}  // namespace vorla

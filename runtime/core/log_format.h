#pragma once
// Text of the log's lines and session banners, apart from where they go.

#include <cstddef>
#include <cstdint>

namespace vorla {

struct UtcTime {
  uint16_t year, month, day, hour, minute, second, millisecond;
};

inline constexpr size_t kLogMessageBytes = 2048;
inline constexpr size_t kLogPrefixBytes = 192;
inline constexpr size_t kLogLineBytes = 2304;
// Room kept for the banner when the cap decides whether a file restarts.
inline constexpr uint64_t kLogBannerReserve = 4608;
inline constexpr uint64_t kLogFileCap = 1048576;

// "[events=.. pattern_occurrences=.. suppressed=..] " for ERROR lines.
void format_error_prefix(char (&out)[kLogPrefixBytes], uint64_t events,
                         uint64_t pattern_occurrences, uint64_t suppressed);

// The whole line with its CRLF, truncated to the line buffer; returns its length.
size_t format_log_line(char (&out)[kLogLineBytes], const UtcTime& time, unsigned long pid,
                       unsigned long tid, const char* level_name, const char* prefix,
                       const char* message);

// The session banner written at the top of each log file; returns its length.
size_t format_log_banner(char (&out)[kLogBannerReserve], bool continuation,
                         const UtcTime& time, unsigned long pid, const char* executable,
                         int level);

}  // namespace vorla

/*
 * Builds the log's text in fixed buffers that the caller owns and sends it nowhere itself. An
 * ERROR prefix is made separately and handed to format_log_line, which puts it ahead of the
 * message. The line and banner functions return the byte count without the terminator, so a cut
 * text never reports more than its buffer holds.
 */
#include "runtime/core/log_format.h"

#include <cstdio>

#include "runtime/core/log.h"

namespace vorla {
namespace {

// snprintf answers the length it wanted; the buffer holds at most size - 1.
size_t written_length(int wanted, size_t capacity) {
  if (wanted < 0) return 0;
  // With capacity 2304, a wanted length of 2303 comes back unchanged, while 2400 comes back as
  // 2303.
  return static_cast<size_t>(wanted) < capacity ? static_cast<size_t>(wanted) : capacity - 1;
}

}  // namespace

const char* log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "?";
}

void format_error_prefix(char (&out)[kLogPrefixBytes], uint64_t events,
                         uint64_t pattern_occurrences, uint64_t suppressed) {
  // With three 20-digit counts this takes 103 characters, so it fits in 192 uncut; the last space
  // separates it from the message.
  std::snprintf(out, sizeof out, "[events=%llu pattern_occurrences=%llu suppressed=%llu] ",
                static_cast<unsigned long long>(events),
                static_cast<unsigned long long>(pattern_occurrences),
                static_cast<unsigned long long>(suppressed));
}

size_t format_log_line(char (&out)[kLogLineBytes], const UtcTime& time, unsigned long pid,
                       unsigned long tid, const char* level_name, const char* prefix,
                       const char* message) {
  const int wanted = std::snprintf(
      out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ pid=%lu tid=%lu [%s] %s%s\r\n",
      time.year, time.month, time.day, time.hour, time.minute, time.second, time.millisecond,
      pid, tid, level_name, prefix, message);
  size_t length = written_length(wanted, sizeof out);
  // A truncated line still ends its record.
  if (wanted > 0 && static_cast<size_t>(wanted) >= sizeof out && length >= 2) {
    // For the 2304-byte buffer length is 2303 here, so CR and LF replace bytes 2301 and 2302 and
    // the terminator at 2303 stays.
    out[length - 2] = '\r';
    out[length - 1] = '\n';
  }
  return length;
}

size_t format_log_banner(char (&out)[kLogBannerReserve], bool continuation,
                         const UtcTime& time, unsigned long pid, const char* executable,
                         int level) {
  const int wanted = std::snprintf(
      out, sizeof out,
      "\r\n==================== VORLA %s ====================\r\n"
      "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ pid=%lu [SESSION] executable=%s log_level=%d\r\n"
      "======================================================\r\n",
      continuation ? "CONTINUATION (1 MiB limit)" : "LAUNCH", time.year, time.month, time.day,
      time.hour, time.minute, time.second, time.millisecond, pid, executable, level);
  return written_length(wanted, sizeof out);
}

}  // namespace vorla

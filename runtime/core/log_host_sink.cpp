// The host build's stand-in for the Windows log: same levels and thinning
// rule, lines captured in memory and echoed to stderr.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/log_format.h"
#include "runtime/core/log_host_sink.h"

namespace vorla {
namespace {

// Guards g_lines and g_pattern_counts. It is not recursive and write_line takes it, so callers
// must have released it first.
std::mutex g_mutex;
std::vector<std::string> g_lines;
std::map<std::string, unsigned long long> g_pattern_counts;

void write_line(LogLevel level, const char* format, va_list arguments) {
  char message[kLogMessageBytes];
  std::vsnprintf(message, sizeof message, format, arguments);
  std::string line = std::string("[") + log_level_name(level) + "] " + message;
  // Echoed before the lock is taken, so lines of two threads can reach stderr in a different order
  // than g_lines.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::lock_guard lock(g_mutex);
  g_lines.push_back(std::move(line));
}

}  // namespace

void log_message(LogLevel level, const char* format, ...) {
  if (!log_level_enabled(level)) return;
  va_list arguments;
  va_start(arguments, format);
  write_line(level, format, arguments);
  va_end(arguments);
}

void log_error_thinned(const char* pattern, const char* format, ...) {
  if (!log_level_enabled(LogLevel::Error)) return;
  unsigned long long count = 0;
  {
    std::lock_guard lock(g_mutex);
    // Keyed by the text, not the pointer; a new pattern starts at 0 and becomes 1 here.
    count = ++g_pattern_counts[pattern];
  }
  // A power of two shares no bit with its predecessor: 4 & 3 is 0 and is written, 6 & 5 is 4 and
  // is dropped.
  if ((count & (count - 1)) != 0) return;
  va_list arguments;
  va_start(arguments, format);
  write_line(LogLevel::Error, format, arguments);
  va_end(arguments);
}

std::vector<std::string> host_log_lines() {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

void clear_host_log_lines() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
  // With the counts gone, the next error of a pattern is a first occurrence again.
  g_pattern_counts.clear();
}

}  // namespace vorla

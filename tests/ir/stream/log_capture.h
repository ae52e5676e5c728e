#pragma once
// Counts log lines containing a text, in both kinds of build: the host build's
// capturing sink, or the Windows log's store of recent lines.

#include <cstdint>
#include <string>

#include "runtime/core/log.h"

#if defined(_WIN32)
#include "runtime/core/log_records.h"
#include "runtime/core/log_setup.h"
#else
#include "runtime/core/log_host_sink.h"
#endif

namespace vorla::ir::stream_testing {

class LogCapture {
 public:
  LogCapture() {
#if defined(_WIN32)
    retain_log_history();
#else
    clear_host_log_lines();
#endif
  }
  ~LogCapture() {
#if defined(_WIN32)
    release_log_history();
#endif
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::uint64_t count(const std::string& text) const {
    std::uint64_t found = 0;
#if defined(_WIN32)
    RecentLogLines recent{};
    recent_log_lines_snapshot(recent);
    for (std::uint32_t i = 0; i < recent.in_use && i < kRecentLogLines; ++i) {
      if (std::string(recent.lines[i].text).find(text) != std::string::npos) {
        found += recent.lines[i].repeat_count == 0 ? 1 : recent.lines[i].repeat_count;
      }
    }
#else
    for (const std::string& line : host_log_lines()) {
      if (line.find(text) != std::string::npos) ++found;
    }
#endif
    return found;
  }
};

}  // namespace vorla::ir::stream_testing

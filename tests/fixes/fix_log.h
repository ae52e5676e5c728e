#pragma once
// The log and settings of a fix under test: logging into a scratch folder
// at the debug level with the settings file beside it, a clock that moves
// ten seconds per line (so no ERROR line is thinned as a repeat), and
// counts of a text in what was written.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "tests/support/scratch.h"

namespace vorla::testing {

// A log clock that moves ten seconds per line: no ERROR line is ever thinned
// as a repeat within a second.
inline uint64_t advancing_log_clock() {
  static uint64_t now = 0;
  return now += 10000;
}

class FixLog {
 public:
  FixLog() {
    set_log_clock_for_testing(advancing_log_clock);
    EXPECT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
    set_log_level(3);
  }
  ~FixLog() {
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
  }
  FixLog(const FixLog&) = delete;
  FixLog& operator=(const FixLog&) = delete;

  std::string text() const { return read_file(folder_ / "VORLA.log"); }
  // The settings file the fixes read their keys from.
  void write_settings(const std::string& text) const { write_file(folder_ / "VORLA.ini", text); }
  // Occurrences of `line` in the log, from byte `from` on.
  size_t count(const std::string& line, size_t from = 0) const {
    const std::string all = text();
    size_t found = 0;
    for (size_t at = all.find(line, std::min(from, all.size())); at != std::string::npos;
         at = all.find(line, at + 1))
      ++found;
    return found;
  }
  size_t size() const { return text().size(); }

 private:
  ScratchFolder folder_;
};

}  // namespace vorla::testing

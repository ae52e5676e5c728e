// The runtime's log and settings in a scratch folder, read back by the
// artwork tests.
#pragma once

#include <string>

#include "runtime/core/log_setup.h"
#include "tests/support/scratch.h"

namespace vorla::artwork::test {

// Sends the runtime's log and settings to a private folder while it lives. Copying is barred
// because a second destructor would reset the logging early.
class ScratchLog {
 public:
  ScratchLog() {
    vorla::testing::write_file(folder_ / "VORLA.ini", "");
    configure_logging((folder_ / "VORLA.ini").wstring().c_str(), (folder_ / "VORLA.log").wstring().c_str(),
                      nullptr);
    set_log_level(3);
  }
  // The body runs before folder_ is destroyed, so logging is reconfigured while the folder still
  // exists.
  ~ScratchLog() { configure_logging(nullptr, nullptr, nullptr); }
  ScratchLog(const ScratchLog&) = delete;
  ScratchLog& operator=(const ScratchLog&) = delete;

  void settings(const std::string& text) { vorla::testing::write_file(folder_ / "VORLA.ini", text); }
  std::filesystem::path folder() const { return folder_.path(); }
  std::string text() const { return vorla::testing::read_file(folder_ / "VORLA.log"); }
  // Reads the file afresh on each call. Matches may overlap: "aa" occurs twice in "aaa".
  size_t count(const std::string& needle) const {
    const std::string all = text();
    size_t count = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++count;
    return count;
  }

 private:
  vorla::testing::ScratchFolder folder_;
};

}  // namespace vorla::artwork::test

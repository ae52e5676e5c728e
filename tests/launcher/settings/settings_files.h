#pragma once
// What the settings tests share: a scratch folder holding the configuration
// file and the log, configured as the runtime's own, with the log read back.

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/scratch.h"

namespace vorla::testing {

class SettingsFiles {
 public:
  // Logging at `level` into the folder's VORLA.log, the folder's VORLA.ini
  // as the configuration file.
  explicit SettingsFiles(int level = 3);
  ~SettingsFiles();
  SettingsFiles(const SettingsFiles&) = delete;
  SettingsFiles& operator=(const SettingsFiles&) = delete;

  std::filesystem::path ini() const { return folder_ / "VORLA.ini"; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  void write_ini(const std::string& text) const;
  std::string read_ini() const;
  std::string log() const;
  // How often `text` occurs in the log.
  size_t count(const std::string& text) const;

 private:
  ScratchFolder folder_;
};

}  // namespace vorla::testing

/*
 * Points the process's logging at a scratch folder for as long as the object lives, then puts it
 * back to a fixed state. The readers open the files afresh at each call and give an empty string
 * for a file that does not exist.
 */
#include "tests/launcher/settings/settings_files.h"

#include <gtest/gtest.h>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"

namespace vorla::testing {
namespace {

// Ten seconds a line: no line is ever a repeat within a second.
uint64_t advancing_clock() {
  static uint64_t now = 0;
  return now += 10000;
}

}  // namespace

SettingsFiles::SettingsFiles(int level) {
  set_log_clock_for_testing(advancing_clock);
  EXPECT_TRUE(configure_logging(ini().wstring().c_str(), (folder_ / "VORLA.log").wstring().c_str(), nullptr));
  set_log_level_no_save(level);
}

SettingsFiles::~SettingsFiles() {
  // Has to happen here: folder_ is destroyed only after this body has run.
  configure_logging(nullptr, nullptr, nullptr);
  set_log_clock_for_testing(nullptr);
  set_log_level_no_save(2);
}

void SettingsFiles::write_ini(const std::string& text) const { write_file(ini(), text); }

std::string SettingsFiles::read_ini() const {
  return std::filesystem::exists(ini()) ? read_file(ini()) : std::string();
}

std::string SettingsFiles::log() const {
  const auto path = folder_ / "VORLA.log";
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

size_t SettingsFiles::count(const std::string& text) const {
  const std::string all = log();
  size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

}  // namespace vorla::testing

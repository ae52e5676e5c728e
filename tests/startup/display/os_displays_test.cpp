// The system's display list read from Wine's one Xvfb screen.

#include "runtime/startup/display/os_displays.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "tests/ir/stream/log_capture.h"

namespace vorla::startup {
namespace {

// Reads the display list from the running system, so the expected sizes come from GetSystemMetrics
// and the first test needs exactly one screen. The log level is 3 while the list is read, because
// the summary line is checked, and goes to 2 afterwards. The same list is then turned into choices
// twice, without modes and with them.
TEST(OsDisplays, OneScreenIsDisplayOneOnlyAndPrimary) {
  ASSERT_TRUE(set_log_level_no_save(3));
  ir::stream_testing::LogCapture log;
  const MonitorList list = enumerate_os_monitors();
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.metadata_failures, 0u);
  EXPECT_EQ(list.allocation_failed, 0u);
  EXPECT_EQ(list.primary_device_name, list.entries[0].device_name);
  EXPECT_EQ(list.entries[0].right - list.entries[0].left, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(log.count("Launcher OS display enumeration complete: returned=1 monitors=1 primary=1 "
                      "metadata_failures=0 allocation_failed=0 win32_valid=0"),
            1u);
  set_log_level_no_save(2);

  const std::vector<OsDisplayRecord> plain = build_os_display_choices(list, false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].label, L"Display 1 (Only)");
  EXPECT_TRUE(plain[0].modes.empty());
  EXPECT_EQ(plain[0].current_mode, (DisplayModeRecord{0, 0, 32, 0}));

  const std::vector<OsDisplayRecord> with_modes = build_os_display_choices(list, true);
  ASSERT_EQ(with_modes.size(), 1u);
  const OsDisplayRecord& choice = with_modes[0];
  EXPECT_EQ(choice.current_mode.width, static_cast<uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(choice.current_mode.height, static_cast<uint32_t>(GetSystemMetrics(SM_CYSCREEN)));
  ASSERT_FALSE(choice.modes.empty());
  for (const DisplayModeRecord& mode : choice.modes) {
    EXPECT_TRUE(mode.bits_per_pixel == 16 || mode.bits_per_pixel == 32);
    // Counting each mode in its own list must give 1, which proves there are no duplicates.
    EXPECT_EQ(std::count(choice.modes.begin(), choice.modes.end(), mode), 1);
  }
}

TEST(OsDisplays, NoSavedChoiceYetStartsOnThePrimary) {
  const MonitorList list = enumerate_os_monitors();
  // With no saved choice both pairs of flags lead to the primary, named just as the enumeration
  // gave it.
  EXPECT_EQ(choose_startup_display(list, true, true), list.primary_device_name);
  EXPECT_EQ(choose_startup_display(list, false, false), list.primary_device_name);
}

}  // namespace
}  // namespace vorla::startup

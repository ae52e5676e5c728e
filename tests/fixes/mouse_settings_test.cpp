// The raw mouse's keys as the settings file holds them.

#include <gtest/gtest.h>

#include <string>

#include "runtime/fixes/mouse_settings.h"
#include "tests/fixes/fix_log.h"

namespace vorla::fixes {
namespace {

// Writes an [Input] section, reads it through read_mouse_settings and checks both the values and
// the log. If DPI or percent is out of range, both return to their defaults, so 1600 DPI with 0
// percent gives 800 and 100.
constexpr char kInvalid[] = "Invalid mouse DPI/sensitivity; using 800 DPI and 100 percent";

TEST(MouseSettings, ValuesOutsideTheirRangesFallBackTogether) {
  struct Case {
    const char* keys;
    MouseSettings expected;
    bool invalid;
  };
  // Missing keys take their defaults without a log line, and a RawMouse of 7 is read as 1.
  const Case cases[] = {
      {"", {0, 800, 100, 1}, false},
      {"RawMouse=1\r\nMouseDPI=1600\r\nMouseSensitivityPercent=250\r\nLockMouseAxes=0\r\n", {1, 1600, 250, 0}, false},
      {"RawMouse=7\r\nMouseDPI=100\r\nMouseSensitivityPercent=1000\r\n", {1, 100, 1000, 1}, false},
      {"MouseDPI=99\r\nMouseSensitivityPercent=250\r\n", {0, 800, 100, 1}, true},
      {"MouseDPI=64001\r\n", {0, 800, 100, 1}, true},
      {"MouseDPI=1600\r\nMouseSensitivityPercent=0\r\n", {0, 800, 100, 1}, true},
      {"MouseSensitivityPercent=1001\r\n", {0, 800, 100, 1}, true},
      {"MouseDPI=-800\r\n", {0, 800, 100, 1}, true},
  };
  testing::FixLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    log.write_settings(std::string("[Input]\r\n") + c.keys);
    // The log is shared by the cases, so only lines added from here on are counted for this one.
    const size_t from = log.size();
    MouseSettings settings;
    read_mouse_settings(settings);
    EXPECT_EQ(settings.enabled, c.expected.enabled);
    EXPECT_EQ(settings.dpi, c.expected.dpi);
    EXPECT_EQ(settings.sensitivity_percent, c.expected.sensitivity_percent);
    EXPECT_EQ(settings.lock_axes, c.expected.lock_axes);
    EXPECT_TRUE(mouse_settings_valid(settings));
    EXPECT_EQ(log.count(kInvalid, from), c.invalid ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vorla::fixes

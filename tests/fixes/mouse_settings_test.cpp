// The raw mouse input settings read from a scratch configuration file.

#include <gtest/gtest.h>

#include "runtime/core/log_setup.h"
#include "runtime/fixes/mouse_settings.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

TEST(MouseSettings, ValidRanges) {
  struct Case {
    uint32_t dpi;
    uint32_t sensitivity;
    bool valid;
  };
  const Case cases[] = {{100, 1, true},      {64000, 1000, true}, {99, 100, false},
                        {64001, 100, false}, {800, 0, false},     {800, 1001, false}};
  for (const Case& c : cases) {
    MouseSettings settings;
    settings.dpi = c.dpi;
    settings.sensitivity = c.sensitivity;
    EXPECT_EQ(mouse_settings_valid(settings), c.valid) << c.dpi << " " << c.sensitivity;
  }
}

TEST(MouseSettings, AnInvalidPairFallsBackTogether) {
  testing::ScratchFolder folder;
  ASSERT_TRUE(configure_logging((folder / "VORLA.ini").wstring().c_str(), (folder / "VORLA.log").wstring().c_str(),
                                nullptr));
  testing::write_file(folder / "VORLA.ini",
                      "[Input]\r\nRawMouse=1\r\nMouseDPI=1600\r\nMouseSensitivityPercent=0\r\nLockMouseAxes=0\r\n");
  const MouseSettings settings = read_mouse_settings();
  EXPECT_EQ(settings.enabled, 1);
  EXPECT_EQ(settings.dpi, 800u);
  EXPECT_EQ(settings.sensitivity, 100u);
  EXPECT_EQ(settings.lock_axes, 0);
  EXPECT_NE(testing::read_file(folder / "VORLA.log").find("Invalid mouse DPI/sensitivity; using 800 DPI and 100 percent"),
            std::string::npos);
  configure_logging(nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace vorla

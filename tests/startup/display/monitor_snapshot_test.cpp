// The monitor snapshot over a factory whose adapters sit on Wine's real
// display, and the ANSI conversion of its labels.

#include "runtime/startup/display/monitor_snapshot.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "runtime/core/log_setup.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/support/scratch.h"

namespace vorla::startup {
namespace {

TEST(NarrowFromWide, AnsiCodePageWithReplacementAndNoTerminator) {
  EXPECT_EQ(narrow_from_wide(L"#1 - Monitor"), "#1 - Monitor");
  EXPECT_EQ(narrow_from_wide(L""), "");
  const std::string replaced = narrow_from_wide(L"A\u4E2DB");
  EXPECT_EQ(replaced.size(), 3u) << "one replacement character, no terminator";
  EXPECT_EQ(replaced.front(), 'A');
  EXPECT_EQ(replaced.back(), 'B');
}

TEST(MonitorSnapshot, OneDistinctLabelPerAdapterEachLogged) {
  testing::ScratchFolder folder;
  ASSERT_TRUE(configure_logging((folder / "VORLA.ini").wstring().c_str(),
                                (folder / "VORLA.log").wstring().c_str(),
                                folder.path().wstring().c_str()));
  const HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoW(primary, &info));
  const std::wstring gdi_name = info.szDevice;
  ASSERT_EQ(gdi_name.rfind(L"\\\\.\\DISPLAY", 0), 0u);
  const std::string number = narrow_from_wide(gdi_name.substr(11));

  vorla::testing::FakeFactory factory;
  factory.adapter_count = 3;
  factory.monitors = {primary, primary};  // the third adapter has no monitor
  const std::vector<MonitorSnapshotEntry> snapshot = build_monitor_snapshot(&factory);
  ASSERT_EQ(snapshot.size(), 3u);

  EXPECT_EQ(snapshot[0].gdi_name, gdi_name);
  EXPECT_FALSE(snapshot[0].monitor_label.empty());
  const std::string first = snapshot[0].adapter_label;
  EXPECT_EQ(first, "#" + number + " - " + narrow_from_wide(snapshot[0].monitor_label));
  EXPECT_EQ(snapshot[1].adapter_label, first + " [D3D 1]") << "same monitor twice";
  EXPECT_TRUE(snapshot[2].gdi_name.empty());
  EXPECT_EQ(snapshot[2].adapter_label, " [D3D 2]");

  configure_logging(nullptr, nullptr, nullptr);
  const std::string log = vorla::testing::read_file(folder / "VORLA.log");
  const std::string gdi = narrow_from_wide(gdi_name);
  for (const std::string& line :
       {"monitor adapter=0 label='" + first + "' gdi='" + gdi + "' modes=40",
        "monitor adapter=1 label='" + first + " [D3D 1]' gdi='" + gdi + "' modes=41",
        std::string("monitor adapter=2 label=' [D3D 2]' gdi='' modes=42")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(MonitorSnapshot, NoAdaptersGiveAnEmptySnapshot) {
  vorla::testing::FakeFactory factory;
  factory.adapter_count = 0;
  EXPECT_TRUE(build_monitor_snapshot(&factory).empty());
}

}  // namespace
}  // namespace vorla::startup

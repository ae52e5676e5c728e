// The monitor snapshot over a factory whose adapters sit on Wine's real
// display, and the ANSI conversion of its labels.

#include "runtime/startup/display/monitor_snapshot.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/startup/display/monitor_snapshot_testing.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/support/scratch.h"

namespace vorla::startup {
namespace {

// Covers the wide-to-ANSI conversion, the per-adapter monitor snapshot and the lookup of
// display-configuration names. The snapshot test runs on the real primary monitor behind a fake
// factory, so its expected strings are built from what Windows reports. The configuration tests
// swap the system calls for kScriptedCalls, which take their answers from g_script and count the
// calls in it. Each of them resets g_script before it runs the code under test and passes null at
// its end to uninstall the table.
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
  // rfind from position 0 is a starts-with test. The prefix is 11 characters long, so substr(11)
  // below leaves the display number, "1" for DISPLAY1.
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
  // Adapters 0 and 1 share a monitor and would get equal labels; the adapter index in the suffix
  // keeps them distinct. Adapter 2 has no label to start from, so its suffix stands alone, leading
  // space included.
  EXPECT_EQ(snapshot[1].adapter_label, first + " [D3D 1]") << "same monitor twice";
  EXPECT_TRUE(snapshot[2].gdi_name.empty());
  EXPECT_EQ(snapshot[2].adapter_label, " [D3D 2]");

  configure_logging(nullptr, nullptr, nullptr);
  const std::string log = vorla::testing::read_file(folder / "VORLA.log");
  const std::string gdi = narrow_from_wide(gdi_name);
  // The last element is wrapped in std::string because a braced list in a range-for needs one
  // element type. The mode counts 40, 41 and 42 differ per adapter, so a line that mixed up two
  // adapters would not match.
  for (const std::string& line :
       {"monitor adapter=0 label='" + first + "' gdi='" + gdi + "' modes=40",
        "monitor adapter=1 label='" + first + " [D3D 1]' gdi='" + gdi + "' modes=41",
        std::string("monitor adapter=2 label=' [D3D 2]' gdi='' modes=42")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Scripted answers of the display configuration: the sizing result, then
// one query result per attempt (the last repeats).
struct DisplayConfigScript {
  LONG sizing = ERROR_SUCCESS;
  // Must hold at least one result: the scripted query uses size() - 1, which would wrap on an
  // empty list.
  std::vector<LONG> queries = {ERROR_SUCCESS};
  int sizings_made = 0;
  int queries_made = 0;
};
DisplayConfigScript g_script;

// Both calls report zero paths and modes, so even a successful query yields no names; the cases
// below differ in their call counts and log text.
const DisplayConfigCalls kScriptedCalls = {
    [](UINT32, UINT32* paths, UINT32* modes) {
      ++g_script.sizings_made;
      *paths = 0;
      *modes = 0;
      return g_script.sizing;
    },
    [](UINT32, UINT32* path_count, DISPLAYCONFIG_PATH_INFO*, UINT32* mode_count,
       DISPLAYCONFIG_MODE_INFO*, DISPLAYCONFIG_TOPOLOGY_ID*) {
      // With two results, attempts 0, 1 and 2 read entries 0, 1 and 1.
      const size_t at = std::min<size_t>(g_script.queries_made, g_script.queries.size() - 1);
      ++g_script.queries_made;
      *path_count = 0;
      *mode_count = 0;
      return g_script.queries[at];
    },
};

TEST(DisplayConfigNames, FailuresAndTopologyChangesLeaveGdiNames) {
  struct Case {
    const char* name;
    LONG sizing;
    std::vector<LONG> queries;
    int expected_queries;
    const char* line;  // an ERROR line's text; null: no error line
  };
  // A failed sizing stops before any query, and ERROR_ACCESS_DENIED ends the lookup at once.
  // ERROR_INSUFFICIENT_BUFFER means the sizes no longer fit, so the query is tried again, up to
  // three times in all.
  const Case cases[] = {
      {"sizing fails", ERROR_INVALID_PARAMETER, {ERROR_SUCCESS}, 0,
       "DisplayConfig sizing failed: 87"},
      {"query fails", ERROR_SUCCESS, {ERROR_ACCESS_DENIED}, 1,
       "DisplayConfig query failed: 5"},
      {"topology settles", ERROR_SUCCESS, {ERROR_INSUFFICIENT_BUFFER, ERROR_SUCCESS}, 2, nullptr},
      {"topology keeps changing", ERROR_SUCCESS, {ERROR_INSUFFICIENT_BUFFER}, 3,
       "Display topology changed repeatedly; using GDI monitor names"},
  };
  set_display_config_calls_for_testing(&kScriptedCalls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchFolder folder;
    ASSERT_TRUE(configure_logging((folder / "VORLA.ini").wstring().c_str(),
                                  (folder / "VORLA.log").wstring().c_str(),
                                  folder.path().wstring().c_str()));
    g_script = DisplayConfigScript{c.sizing, c.queries};
    EXPECT_TRUE(query_display_config_names().empty());
    EXPECT_EQ(g_script.queries_made, c.expected_queries);
    configure_logging(nullptr, nullptr, nullptr);
    const std::string log = std::filesystem::exists(folder / "VORLA.log")
                                ? vorla::testing::read_file(folder / "VORLA.log")
                                : std::string();
    if (c.line != nullptr) {
      const size_t found = log.find(c.line);
      ASSERT_NE(found, std::string::npos) << log;
      // On the first line rfind gives npos, and npos + 1 wraps to 0, the start of the log.
      // Searching from there up to the message ties [ERROR] to this very line.
      const size_t line_start = log.rfind('\n', found) + 1;
      EXPECT_NE(log.substr(line_start, found - line_start).find("[ERROR]"), std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    }
  }
  set_display_config_calls_for_testing(nullptr);
}

TEST(MonitorSnapshot, NoAdaptersGiveAnEmptySnapshotAfterOneConfigurationQuery) {
  set_display_config_calls_for_testing(&kScriptedCalls);
  // Clears the counts an earlier test left, so the checks below see this build alone.
  g_script = DisplayConfigScript{};
  vorla::testing::FakeFactory factory;
  factory.adapter_count = 0;
  EXPECT_TRUE(build_monitor_snapshot(&factory).empty());
  EXPECT_EQ(g_script.sizings_made, 1);
  EXPECT_EQ(g_script.queries_made, 1);
  set_display_config_calls_for_testing(nullptr);
}

}  // namespace
}  // namespace vorla::startup

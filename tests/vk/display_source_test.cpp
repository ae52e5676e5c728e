#include "runtime/vk/display_source.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "tests/support/scratch.h"

namespace vorla::vk {
namespace {

using testing::ScratchFolder;
using testing::read_file;
using testing::write_file;

// One path of the fake topology. The adapter's low LUID part and the source id together are the
// identity by which the name is later asked for; the high part is reported as 0.
struct StandInPath {
  uint32_t luid_low;
  uint32_t source_id;
  bool active;
  std::wstring name;
};

// The topology the stand-in calls report.
struct Topology {
  std::vector<StandInPath> paths;
  int changes = 0;  // queries answered ERROR_INSUFFICIENT_BUFFER before a good one
  long sizing_error = ERROR_SUCCESS;
  long name_error = ERROR_SUCCESS;
  int queries = 0;
};
Topology g_topology;

long stand_in_sizes(uint32_t, uint32_t* paths, uint32_t* modes) {
  *paths = static_cast<uint32_t>(g_topology.paths.size());
  *modes = *paths * 2;
  // The counts are filled in even when an error is returned, so the caller has to go by the result
  // and not by the counts.
  return g_topology.sizing_error;
}

long stand_in_query(uint32_t, uint32_t* paths, void* path_array, uint32_t*, void*, void*) {
  ++g_topology.queries;
  // A refused query is counted but writes no output, like a topology that grew between sizing and
  // querying. Each refusal uses up one change, so a later attempt succeeds.
  if (g_topology.changes > 0) {
    --g_topology.changes;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* out = static_cast<DISPLAYCONFIG_PATH_INFO*>(path_array);
  // Writes one element per path, so the caller's array must have at least the count that
  // stand_in_sizes gave.
  for (size_t i = 0; i < g_topology.paths.size(); ++i) {
    out[i] = {};
    out[i].flags = g_topology.paths[i].active ? DISPLAYCONFIG_PATH_ACTIVE : 0;
    out[i].sourceInfo.adapterId.LowPart = g_topology.paths[i].luid_low;
    out[i].sourceInfo.adapterId.HighPart = 0;
    out[i].sourceInfo.id = g_topology.paths[i].source_id;
  }
  *paths = static_cast<uint32_t>(g_topology.paths.size());
  return ERROR_SUCCESS;
}

long stand_in_source_name(void* request) {
  if (g_topology.name_error != ERROR_SUCCESS) return g_topology.name_error;
  // A source's name belongs to its identity: the first path of that adapter and source.
  auto* name = static_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(request);
  for (const StandInPath& path : g_topology.paths) {
    if (path.luid_low == name->header.adapterId.LowPart && path.source_id == name->header.id) {
      // A shorter name is padded with zeros. One of CCHDEVICENAME - 1 characters or more leaves
      // the last element as the caller set it, so the terminator then depends on a zeroed request.
      wcsncpy(name->viewGdiDeviceName, path.name.c_str(), CCHDEVICENAME - 1);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

// Passed as the last argument of resolve_display_source; leaving it out selects the default calls.
const DisplayConfigCalls kStandIn{&stand_in_sizes, &stand_in_query, &stand_in_source_name};

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DisplaySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 4: identical ERROR lines in quick succession are not thinned.
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=4\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
    monitor_ = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFOEXW info{};
    // GetMonitorInfoW uses the size to tell the extended structure, which has the device name,
    // from the basic one, so it must be set first.
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetMonitorInfoW(monitor_, &info));
    name_ = info.szDevice;
    ASSERT_FALSE(name_.empty());
    g_topology = Topology{};
  }
  // Runs before the members are destroyed, so logging is detached from the scratch folder while
  // that folder still exists.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  std::string log() const {
    // A log that was not written yet reads as empty text, so counting lines in it gives 0 instead
    // of failing.
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log") : std::string();
  }
  // Lowercase: the match ignores case.
  std::wstring other_case() const {
    std::wstring lowered = name_;
    for (wchar_t& c : lowered) c = static_cast<wchar_t>(towlower(c));
    return lowered;
  }

  ScratchFolder folder_;
  HMONITOR monitor_ = nullptr;
  std::wstring name_;
};

TEST_F(DisplaySourceTest, ClonePathsOnOneSourceResolveAndAreCounted) {
  // The first and third paths share adapter 7 and source 1, as when one desktop is cloned to two
  // outputs. They are one source, so the result is unambiguous and the log says paths=2.
  g_topology.paths = {{7, 1, true, name_}, {9, 2, true, L"\\\\.\\ELSEWHERE"}, {7, 1, true, name_}};
  AdapterLuid luid{};
  ASSERT_TRUE(resolve_display_source(monitor_, luid, kStandIn)) << log();
  EXPECT_EQ(luid.low, 7u);
  EXPECT_EQ(count_of(log(), "identity=DisplayConfig source_id=1 paths=2"), 1u) << log();
}

TEST_F(DisplaySourceTest, OneAdapterWithTwoSourcesOfOneNameIsAmbiguous) {
  // Both paths would give the same LUID, yet the lookup has to fail: two different sources claim
  // the name, which differs only in case.
  g_topology.paths = {{7, 1, true, name_}, {7, 2, true, other_case()}};
  AdapterLuid luid{};
  EXPECT_FALSE(resolve_display_source(monitor_, luid, kStandIn));
  EXPECT_EQ(count_of(log(), "Vulkan monitor lookup: ambiguous active source="), 1u) << log();
}

TEST_F(DisplaySourceTest, TheActiveMatchingPathGivesItsAdapter) {
  // The first path has another name and the second is inactive, which leaves adapter 7, matched
  // despite the different case.
  g_topology.paths = {{9, 2, true, L"\\\\.\\ELSEWHERE"}, {11, 3, false, name_}, {7, 33, true, other_case()}};
  AdapterLuid luid{};
  ASSERT_TRUE(resolve_display_source(monitor_, luid, kStandIn)) << log();
  EXPECT_EQ(luid.low, 7u);
  EXPECT_EQ(luid.high, 0);
  EXPECT_EQ(count_of(log(), "identity=DisplayConfig source_id=33 paths=1"), 1u) << log();
  // Candidate lines are written for the paths that do not qualify as well, hence three.
  EXPECT_EQ(count_of(log(), "Vulkan monitor candidate: requested="), 3u);
}

TEST_F(DisplaySourceTest, TwoAdaptersForOneNameAreAmbiguous) {
  g_topology.paths = {{7, 0, true, name_}, {8, 0, true, other_case()}};
  AdapterLuid luid{};
  EXPECT_FALSE(resolve_display_source(monitor_, luid, kStandIn));
  EXPECT_EQ(count_of(log(), "Vulkan monitor lookup: ambiguous active source="), 1u) << log();
}

TEST_F(DisplaySourceTest, TopologyChangesAreRetriedThreeTimes) {
  struct Case {
    int changes;
    bool resolved;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.changes);
    // The log is removed for each case so that the counts below start from zero.
    std::filesystem::remove(folder_ / "VORLA.log");
    g_topology = Topology{};
    g_topology.paths = {{7, 0, true, name_}};
    g_topology.changes = c.changes;
    AdapterLuid luid{};
    EXPECT_EQ(resolve_display_source(monitor_, luid, kStandIn), c.resolved);
    EXPECT_EQ(count_of(log(), "Vulkan monitor lookup: topology changed attempt="), static_cast<size_t>(c.changes));
    EXPECT_EQ(count_of(log(), "Vulkan monitor lookup: topology unstable after three attempts"), c.resolved ? 0u : 1u);
    // Two changes need three queries and still resolve. Three changes use up all three attempts,
    // so min(3 + 1, 3) gives 3 queries and no result.
    EXPECT_EQ(g_topology.queries, std::min(c.changes + 1, 3));
  }
}

TEST_F(DisplaySourceTest, FailuresOfTheTopologyCallsAndAbsentSources) {
  struct Case {
    const char* line;
    // A plain function pointer is enough because the lambdas below capture nothing; the monitor's
    // name is handed in as an argument.
    void (*arrange)(Topology&, const std::wstring&);
  };
  const Case cases[] = {
      {"Vulkan monitor lookup: topology sizing failed win32=87",
       [](Topology& t, const std::wstring& n) { t.paths = {{7, 0, true, n}}; t.sizing_error = ERROR_INVALID_PARAMETER; }},
      {"Vulkan monitor lookup: empty active topology", [](Topology&, const std::wstring&) {}},
      {"Vulkan monitor lookup: source name failed path=0 win32=31",
       [](Topology& t, const std::wstring& n) { t.paths = {{7, 0, true, n}}; t.name_error = ERROR_GEN_FAILURE; }},
      {"Vulkan monitor lookup: source absent from active topology source=",
       [](Topology& t, const std::wstring& n) { t.paths = {{7, 0, false, n}, {8, 0, true, L"\\\\.\\ELSEWHERE"}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove(folder_ / "VORLA.log");
    // Without this reset the sizing error of the first case would carry over into the later ones.
    // The empty topology case relies on it entirely, as its arrange step does nothing.
    g_topology = Topology{};
    c.arrange(g_topology, name_);
    AdapterLuid luid{};
    EXPECT_FALSE(resolve_display_source(monitor_, luid, kStandIn));
    EXPECT_EQ(count_of(log(), c.line), 1u) << log();
  }
}

TEST_F(DisplaySourceTest, TheMachinesOwnTopologyResolvesItsPrimaryMonitor) {
  AdapterLuid luid{};
  EXPECT_TRUE(resolve_display_source(monitor_, luid)) << log();
}

}  // namespace
}  // namespace vorla::vk

// The labelling rules of the monitor snapshot: names gathered per GDI
// device, the label's two forms, and the fallbacks that keep labels
// non-empty and distinct.

#include "runtime/startup/display/monitor_labels.h"

#include <gtest/gtest.h>

namespace vorla::startup {
namespace {

TEST(MonitorLabel, FriendlyNamesOfTheDeviceJoinedInPathOrder) {
  const std::vector<DisplayConfigName> names = {
      {L"\\\\.\\DISPLAY1", L"Alpha"},
      {L"\\\\.\\DISPLAY2", L"Other"},
      {L"\\\\.\\display1", L"Beta"},  // a clone on the same source, other case
  };
  struct Case {
    const wchar_t* gdi_name;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"\\\\.\\DISPLAY1", L"Alpha / Beta"},
      {L"\\\\.\\DISPLAY2", L"Other"},
      {L"\\\\.\\DISPLAY3", L"\\\\.\\DISPLAY3"},  // no path: the GDI name
      {L"", L""},                                // unreadable monitor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monitor_label_for(c.gdi_name, names), c.expected) << c.expected;
  }
  EXPECT_EQ(monitor_label_for(L"\\\\.\\DISPLAY1", {}), L"\\\\.\\DISPLAY1")
      << "an unreadable display configuration leaves the GDI name";
}

TEST(MonitorLabel, DisplayNumberFormOnlyForTheExactPrefixAndDigits) {
  struct Case {
    const wchar_t* gdi_name;
    const wchar_t* monitor_label;
    uint32_t ordinal;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"\\\\.\\DISPLAY2", L"F", 0, L"#2 - F"},
      {L"\\\\.\\DISPLAY12", L"\\\\.\\DISPLAY12", 3, L"#12 - \\\\.\\DISPLAY12"},
      {L"\\\\.\\DISPLAY2x", L"F", 1, L"F [D3D 1]"},  // a non-digit in the number
      {L"\\\\.\\DISPLAY", L"F", 1, L"F [D3D 1]"},    // no number at all
      {L"\\\\.\\display2", L"F", 4, L"F [D3D 4]"},   // the prefix is compared exactly
      {L"\\\\?\\DISPLAY2", L"F", 5, L"F [D3D 5]"},
      {L"", L"", 2, L" [D3D 2]"},  // unreadable monitor keeps the leading blank
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wide_adapter_label(c.gdi_name, c.monitor_label, c.ordinal), c.expected)
        << c.expected;
  }
}

TEST(MonitorLabel, EmptyLabelsFallBackAndRepeatsGetTheirOrdinal) {
  std::vector<MonitorSnapshotEntry> snapshot;
  auto add = [&](std::string narrow, uint32_t ordinal) {
    snapshot.push_back({L"", L"", distinct_adapter_label(std::move(narrow), ordinal, snapshot)});
    return snapshot.back().adapter_label;
  };
  EXPECT_EQ(add("#1 - A", 0), "#1 - A");
  EXPECT_EQ(add("#1 - A", 1), "#1 - A [D3D 1]");
  EXPECT_EQ(add("#1 - A", 2), "#1 - A [D3D 2]") << "each later repeat gets its own ordinal";
  EXPECT_EQ(add("", 3), "[D3D 3]") << "a conversion that gave nothing";
  EXPECT_EQ(add("#2 - B", 4), "#2 - B");
  EXPECT_EQ(snapshot.front().adapter_label, "#1 - A") << "the first keeps its label";
}

}  // namespace
}  // namespace vorla::startup

// Labels, order and the start display of the system's display list, over
// monitor lists made up for each layout.

#include "runtime/startup/display/os_display_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/launcher/language/interface_texts.h"
#include "tests/ir/stream/log_capture.h"

namespace vorla::startup {
namespace {

// Checks the labels, the sort order, the saved-display choice and the mode filter over monitors
// that exist in the tests alone. This helper places a 1920 by 1080 monitor at a given corner. The
// layouts go through label_os_displays, which gives each one a number and a position, and
// shown_display_label turns a record into the text for one language. Labels are compared in the
// reported order, not in the order of the positions.
MonitorEntry monitor(const wchar_t* name, int32_t left, int32_t top) {
  return MonitorEntry{name, left, top, left + 1920, top + 1080};
}

// Returns the labels in the order of the entries, and checks on the way that labelling alone fills
// in no modes: each record has an empty mode list and a current mode of 0 by 0 at 32 bits.
std::vector<std::wstring> labels_of(const std::vector<MonitorEntry>& entries) {
  MonitorList list;
  list.entries = entries;
  std::vector<std::wstring> labels;
  for (const OsDisplayRecord& choice : label_os_displays(list)) {
    EXPECT_EQ(choice.current_mode, (DisplayModeRecord{0, 0, 32, 0}));
    EXPECT_TRUE(choice.modes.empty());
    labels.push_back(choice.label);
  }
  return labels;
}

TEST(OsDisplayLabels, NumberAndPositionPerLayout) {
  struct Case {
    const char* layout;
    std::vector<MonitorEntry> entries;
    std::vector<std::wstring> expected;  // in the reported order
  };
  // The number comes from the digits after the last Y of the device name, the position from
  // sorting by place on the desktop. In the three-in-a-row case the left edges 1920, -1920 and 0
  // make displays 3, 1 and 2 Right, Left and Center, and the labels stay in that reported order. A
  // name with no digits, the number 0 or a letter after the digits takes its sorted place: MONITOR
  // at 1920 lies between 0 and 3840, so it becomes 2.
  const Case cases[] = {
      {"one", {monitor(L"\\\\.\\DISPLAY1", 0, 0)}, {L"Display 1 (Only)"}},
      {"side by side",
       {monitor(L"\\\\.\\DISPLAY2", 0, 0), monitor(L"\\\\.\\DISPLAY1", 1920, 0)},
       {L"Display 2 (Left)", L"Display 1 (Right)"}},
      {"reported right to left",
       {monitor(L"\\\\.\\DISPLAY1", 1920, 0), monitor(L"\\\\.\\DISPLAY2", 0, 0)},
       {L"Display 1 (Right)", L"Display 2 (Left)"}},
      {"stacked",
       {monitor(L"\\\\.\\DISPLAY1", 0, 1080), monitor(L"\\\\.\\DISPLAY2", 0, 0)},
       {L"Display 1 (Bottom)", L"Display 2 (Top)"}},
      {"stacked above the origin",
       {monitor(L"\\\\.\\DISPLAY1", 0, 0), monitor(L"\\\\.\\DISPLAY2", 0, -1080)},
       {L"Display 1 (Bottom)", L"Display 2 (Top)"}},
      {"three in a row",
       {monitor(L"\\\\.\\DISPLAY3", 1920, 0), monitor(L"\\\\.\\DISPLAY1", -1920, 0),
        monitor(L"\\\\.\\DISPLAY2", 0, 0)},
       {L"Display 3 (Right)", L"Display 1 (Left)", L"Display 2 (Center)"}},
      {"names without a usable number take the sorted position",
       {monitor(L"MONITOR", 1920, 0), monitor(L"\\\\.\\DISPLAY0", 0, 0),
        monitor(L"\\\\.\\DISPLAY7x", 3840, 0)},
       {L"Display 2 (Center)", L"Display 1 (Left)", L"Display 3 (Right)"}},
      {"the last Y counts",
       {monitor(L"\\\\.\\DISPLAY1\\Y12", 0, 0)},
       {L"Display 12 (Only)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels_of(c.entries), c.expected) << c.layout;
  }
  EXPECT_TRUE(labels_of({}).empty());
}

// The label in English is the record's own; what it says reads in Russian
// too, and a record that says nothing keeps its label in both languages.
TEST(OsDisplayLabels, EveryPositionReadsInBothInterfaceLanguages) {
  struct Case {
    const char* layout;
    std::vector<MonitorEntry> entries;
    std::vector<std::wstring> russian;  // in the reported order
  };
  const Case cases[] = {
      {"one", {monitor(L"\\\\.\\DISPLAY1", 0, 0)}, {L"Монитор 1 (единственный)"}},
      {"three in a row",
       {monitor(L"\\\\.\\DISPLAY3", 1920, 0), monitor(L"\\\\.\\DISPLAY1", -1920, 0),
        monitor(L"\\\\.\\DISPLAY2", 0, 0)},
       {L"Монитор 3 (справа)", L"Монитор 1 (слева)", L"Монитор 2 (по центру)"}},
      {"stacked",
       {monitor(L"\\\\.\\DISPLAY1", 0, 1080), monitor(L"\\\\.\\DISPLAY2", 0, 0)},
       {L"Монитор 1 (снизу)", L"Монитор 2 (сверху)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    MonitorList list;
    list.entries = c.entries;
    std::vector<std::wstring> russian;
    for (const OsDisplayRecord& choice : label_os_displays(list)) {
      EXPECT_EQ(shown_display_label(choice, ::vorla::launcher::kLanguageEnglish), choice.label);
      EXPECT_EQ(shown_display_label(choice, 7), choice.label);  // any other language reads as English
      russian.push_back(shown_display_label(choice, ::vorla::launcher::kLanguageRussian));
    }
    EXPECT_EQ(russian, c.russian);
  }
  // A record built by hand has no number or position to translate, so its label is passed through.
  OsDisplayRecord unnumbered;
  unnumbered.label = L"Display";
  EXPECT_EQ(shown_display_label(unnumbered, ::vorla::launcher::kLanguageRussian), L"Display");
  EXPECT_EQ(os_display_label(4, DisplayPosition::kRight, ::vorla::launcher::kLanguageEnglish),
            L"Display 4 (Right)");
}

// The first two checks set an earlier key against the later ones: left 0 beats left 1 despite the
// other's top of -5, and top -1 beats top 0 despite the higher name.
TEST(OsDisplayLabels, OrderIsLeftThenTopThenOrdinalName) {
  const MonitorEntry a = monitor(L"\\\\.\\DISPLAY1", 0, 0);
  EXPECT_TRUE(os_monitor_less(a, monitor(L"\\\\.\\DISPLAY0", 1, -5)));
  EXPECT_TRUE(os_monitor_less(monitor(L"\\\\.\\DISPLAY9", 0, -1), a));
  EXPECT_TRUE(os_monitor_less(monitor(L"\\\\.\\DISPLAY", 0, 0), a)) << "a prefix comes first";
  EXPECT_TRUE(os_monitor_less(monitor(L"\\\\.\\DISPLAY1", 0, 0), monitor(L"\\\\.\\display1", 0, 0)))
      << "case-sensitive: upper-case letters have the smaller code units";
  EXPECT_TRUE(os_monitor_less(a, monitor(L"\\\\.\\DISPLAY1\u00E9", 0, 0)));
  // Sorting needs a strict order, so an entry must not come before itself.
  EXPECT_FALSE(os_monitor_less(a, a));
}

TEST(OsDisplayChoice, SavedDisplayFoundIgnoringCaseElseByMode) {
  MonitorList list;
  list.entries = {monitor(L"\\\\.\\DISPLAY1", 0, 0), monitor(L"\\\\.\\DISPLAY2", 1920, 0)};
  list.primary_device_name = L"\\\\.\\DISPLAY1";

  ir::stream_testing::LogCapture log;
  const auto retained = "Launcher saved display is unavailable; current primary retained";
  const auto required = "Launcher saved display is unavailable; explicit display selection required";
  EXPECT_EQ(choose_display_from_saved(list, L"", false), L"\\\\.\\DISPLAY1");
  // Matching ignores case, and the result has the list's spelling rather than the saved one.
  EXPECT_EQ(choose_display_from_saved(list, L"\\\\.\\display2", false), L"\\\\.\\DISPLAY2");
  EXPECT_EQ(choose_display_from_saved(list, L"\\\\.\\DISPLAY2", true), L"\\\\.\\DISPLAY2");
  EXPECT_EQ(log.count(retained) + log.count(required), 0u);

  // DISPLAY5 is not in the list. With false the choice falls back to the primary; with true the
  // saved name comes back unchanged and the other message is logged, so a caller can receive a
  // name that no listed monitor has.
  EXPECT_EQ(choose_display_from_saved(list, L"\\\\.\\DISPLAY5", false), L"\\\\.\\DISPLAY1");
  EXPECT_EQ(log.count(retained), 1u);
  EXPECT_EQ(choose_display_from_saved(list, L"\\\\.\\DISPLAY5", true), L"\\\\.\\DISPLAY5");
  EXPECT_EQ(log.count(required), 1u);

  list.primary_device_name.clear();
  EXPECT_EQ(choose_display_from_saved(list, L"", false), L"") << "empty stands for the primary";
}

TEST(OsDisplayChoice, ModesKeptOnlyWhenUsableAndNew) {
  std::vector<DisplayModeRecord> modes;
  // Ten modes go in and four stay. The repeat of 1920 by 1080 at 60 goes, while 75 counts as a new
  // mode. Depths 24 and 8 and a zero width or height are refused. A refresh rate of 0 is kept, and
  // so is 10000, but 10001 is not.
  const DisplayModeRecord offered[] = {
      {1920, 1080, 32, 60}, {1920, 1080, 32, 60}, {1920, 1080, 32, 75}, {800, 600, 16, 0},
      {800, 600, 24, 60},   {0, 600, 32, 60},     {800, 0, 32, 60},     {640, 480, 32, 10000},
      {640, 480, 32, 10001}, {640, 480, 8, 60},
  };
  for (const DisplayModeRecord& mode : offered) add_display_choice_mode(modes, mode);
  const std::vector<DisplayModeRecord> expected = {
      {1920, 1080, 32, 60}, {1920, 1080, 32, 75}, {800, 600, 16, 0}, {640, 480, 32, 10000}};
  EXPECT_EQ(modes, expected);

  // Depth 24 is refused even when nothing else is offered, so the list can end up empty.
  std::vector<DisplayModeRecord> only_24;
  add_display_choice_mode(only_24, {1024, 768, 24, 60});
  add_display_choice_mode(only_24, {1280, 720, 24, 60});
  EXPECT_TRUE(only_24.empty());
}

}  // namespace
}  // namespace vorla::startup

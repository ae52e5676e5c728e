// The display labels: the number in a device name, the long label and the
// position words, on tables of monitor rectangles.

#include "runtime/launcher/modern/display_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorla::launcher {
namespace {

// The digits are read after the last upper-case Y, so "YY7" gives 7, while "display3" with its
// lower-case y gives 0, as does a name with no Y or with no digits. Text behind the digits is
// ignored: "DISPLAY5x" gives 5. 4294967295 is the largest value a uint32_t holds; one more gives 0
// instead of wrapping.
TEST(DisplayLabels, NumberFollowsTheLastUpperCaseY) {
  struct Case {
    const wchar_t* name;
    uint32_t number;
  };
  for (const Case& c : {Case{L"\\\\.\\DISPLAY2", 2}, Case{L"\\\\.\\DISPLAY12", 12}, Case{L"YY7", 7},
                        Case{L"\\\\.\\display3", 0}, Case{L"\\\\.\\MONITOR1", 0}, Case{L"DISPLAY", 0},
                        Case{L"", 0}, Case{L"DISPLAY4294967295", 4294967295u}, Case{L"DISPLAY4294967296", 0},
                        Case{L"DISPLAY5x", 5}}) {
    EXPECT_EQ(display_number_from_device_name(c.name), c.number) << std::wstring(c.name).c_str();
  }
}

TEST(DisplayLabels, LongLabelMarksOnlyThePrimary) {
  EXPECT_EQ(display_choice_label(2, L"DELL U2720Q", 2560, 1440, false),
            L"#2 \u2014 DELL U2720Q \u2014 2560\u00D71440");
  EXPECT_EQ(display_choice_label(1, L"Wine Monitor", 1280, 720, true),
            L"#1 \u2014 Wine Monitor \u2014 1280\u00D7720 (Primary)");
  EXPECT_EQ(display_choice_label(0, L"\\\\.\\MONITOR", 0, 0, false), L"#0 \u2014 \\\\.\\MONITOR \u2014 0\u00D70");
}

// Equal sizes leave only the corner to tell monitors apart. The label starts as a dummy, so a case
// passes only when it has been overwritten.
DisplayChoice at(uint32_t number, int32_t left, int32_t top) {
  DisplayChoice choice;
  choice.display_number = number;
  choice.left = left;
  choice.top = top;
  choice.right = left + 1920;
  choice.bottom = top + 1080;
  choice.label = L"long label";
  return choice;
}

// The words follow the coordinates, not the order of the list or the numbers: display 3 at x 3840
// is second in its list and still "Right". In the last case x -1920 lies left of 0, and the 200
// pixels of vertical offset do not turn the words into Top and Bottom.
TEST(DisplayLabels, PositionWordsFollowTheMonitorRectangles) {
  struct Case {
    const char* layout;
    std::vector<DisplayChoice> choices;
    std::vector<std::wstring> labels;  // in the choices' own order
  };
  const std::vector<Case> cases = {
      {"one", {at(1, 0, 0)}, {L"Display 1 (Only)"}},
      {"two side by side, right one first", {at(2, 1920, 0), at(1, 0, 0)}, {L"Display 2 (Right)", L"Display 1 (Left)"}},
      {"three side by side", {at(1, 0, 0), at(3, 3840, 0), at(2, 1920, 0)},
       {L"Display 1 (Left)", L"Display 3 (Right)", L"Display 2 (Center)"}},
      {"two stacked", {at(1, 0, 1080), at(2, 0, 0)}, {L"Display 1 (Bottom)", L"Display 2 (Top)"}},
      {"three stacked", {at(1, 0, 0), at(2, 0, 1080), at(3, 0, 2160)},
       {L"Display 1 (Top)", L"Display 2 (Center)", L"Display 3 (Bottom)"}},
      {"left of the primary at a negative edge", {at(1, 0, 0), at(2, -1920, 200)},
       {L"Display 1 (Right)", L"Display 2 (Left)"}},
  };
  // Copied by value, because the labels are written into the choices and the table is const.
  for (Case c : cases) {
    label_choices_by_position(c.choices);
    ASSERT_EQ(c.choices.size(), c.labels.size());
    for (size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(c.choices[i].label, c.labels[i]) << c.layout << " " << i;
  }
  std::vector<DisplayChoice> none;
  label_choices_by_position(none);
  EXPECT_TRUE(none.empty());
}

// The hash must be the very first character and a digit must follow it. A number too large for 32
// bits is refused, not cut down.
TEST(DisplayLabels, RowTextNamesADisplayOnlyAfterAHash) {
  struct Case {
    const wchar_t* text;
    bool named;
    uint32_t number;
  };
  for (const Case& c : {Case{L"#3", true, 3}, Case{L"#12 \u2014 Monitor \u2014 1920\u00D71080", true, 12},
                        Case{L"Display 2 (Left)", false, 0}, Case{L"#", false, 0}, Case{L" #3", false, 0},
                        Case{L"#x", false, 0}, Case{L"", false, 0}, Case{L"#99999999999", false, 0}}) {
    uint32_t number = 0;
    EXPECT_EQ(parse_display_row_number(c.text, number), c.named) << std::wstring(c.text).c_str();
    if (c.named) {
      EXPECT_EQ(number, c.number);
    }
  }
}

}  // namespace
}  // namespace vorla::launcher

// The settings window's value editing rules.

#include "runtime/launcher/startup/host_editing.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorla::launcher::startup::host {
namespace {

// Tests the editing rules as pure functions on strings, rows and numbers: typing into a value
// field, parsing the text, stepping a number, cycling through choices and turning the wheel. Typed
// text passes through accept_edit_character, then parse_edit_value, then value_fits_row for range
// and step. The two constants are the ends of the signed 64-bit range, where careless arithmetic
// would overflow.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::wstring typed(std::wstring_view characters, int64_t minimum) {
  std::wstring text;
  // The result is ignored on purpose: a refused character leaves the text as it was, so "12a"
  // gives "12".
  for (wchar_t c : characters) accept_edit_character(text, c, minimum);
  return text;
}

TEST(HostEditing, TypedCharacters) {
  EXPECT_EQ(typed(L"12a", 0), L"12");
  // A minus sign is taken only as the first character and only when the minimum is negative.
  EXPECT_EQ(typed(L"-5", 0), L"5");
  EXPECT_EQ(typed(L"-5-", -10), L"-5");
  EXPECT_EQ(typed(L"--5", -10), L"-5");
  EXPECT_EQ(typed(L"123\b4", 0), L"124");
  EXPECT_EQ(typed(L"\b", 0), L"");
  // Twenty characters are enough for the longest 64-bit value, a minus sign and 19 digits.
  EXPECT_EQ(typed(std::wstring(21, L'7'), 0), std::wstring(20, L'7'));
  std::wstring text;
  EXPECT_FALSE(accept_edit_character(text, L'a', 0));
  EXPECT_FALSE(accept_edit_character(text, L'-', 0));
  EXPECT_TRUE(accept_edit_character(text, L'-', -1));
}

TEST(HostEditing, ParsedValues) {
  EXPECT_EQ(parse_edit_value(L"10"), 10);
  EXPECT_EQ(parse_edit_value(L"-9223372036854775808"), kMin);
  EXPECT_EQ(parse_edit_value(L"9223372036854775807"), kMax);
  EXPECT_FALSE(parse_edit_value(L"9223372036854775808").has_value());
  EXPECT_FALSE(parse_edit_value(L"-9223372036854775809").has_value());
  EXPECT_FALSE(parse_edit_value(L"").has_value());
  EXPECT_FALSE(parse_edit_value(L"-").has_value());
  EXPECT_FALSE(parse_edit_value(L"1-2").has_value());

  // Range and step, as the commit checks them.
  SnapshotRow row;
  row.control = kNumber;
  row.minimum = 0;
  row.maximum = 10;
  row.step = 5;
  // 7 lies within 0 to 10 but is no multiple of 5 above the minimum.
  EXPECT_FALSE(value_fits_row(row, *parse_edit_value(L"7")));
  EXPECT_TRUE(value_fits_row(row, *parse_edit_value(L"10")));
}

TEST(HostEditing, SteppersNeverPassTheirBounds) {
  SnapshotRow row;
  row.control = kStepper;
  row.minimum = 0;
  row.maximum = 10;
  row.step = 5;
  row.value = 10;
  EXPECT_EQ(stepped_value(row, 1), 10);
  EXPECT_EQ(stepped_value(row, -1), 5);
  row.value = 3;
  // A step that would cross the bound leaves the value alone; 3 - 5 does not become 0.
  EXPECT_EQ(stepped_value(row, -1), 3);

  // The whole signed range: the distances do not overflow.
  row.minimum = kMin;
  row.maximum = kMax;
  row.step = kMax;
  row.value = kMin;
  // The smallest value plus kMax is -1, although the distance between the bounds, 2^64 - 1, does
  // not fit a signed integer.
  EXPECT_EQ(stepped_value(row, 1), -1);
  row.value = 0;
  EXPECT_EQ(stepped_value(row, 1), kMax);
  EXPECT_EQ(stepped_value(row, -1), -kMax);
  row.value = kMax;
  EXPECT_EQ(stepped_value(row, 1), kMax);
}

TEST(HostEditing, CyclingSkipsUnavailableChoices) {
  SnapshotRow row;
  row.value_kind = 1;
  row.control = kCyclingChoice;
  row.choices = {{1, L"a", L"", 1}, {2, L"b", L"", 0}, {3, L"c", L"", 1}};
  row.selected_key = 1;
  EXPECT_EQ(next_available_choice(row, 1), 3u);
  EXPECT_EQ(next_available_choice(row, -1), 3u);
  row.selected_key = 3;
  EXPECT_EQ(next_available_choice(row, 1), 1u);
  // Key 0 means nothing is selected: going forward starts at the first available choice, going
  // back at the last.
  row.selected_key = 0;
  EXPECT_EQ(next_available_choice(row, 1), 1u);
  EXPECT_EQ(next_available_choice(row, -1), 3u);
  for (SnapshotChoice& choice : row.choices) choice.available = 0;
  EXPECT_FALSE(next_available_choice(row, 1).has_value());
}

TEST(HostEditing, TheWheelStaysWithinTheList) {
  EXPECT_EQ(wheel_dropdown_first(0, -1, 20), 3u);
  // One notch moves three choices; 11 + 3 is cut to 12, the last start that still fills the eight
  // visible places of 20.
  EXPECT_EQ(wheel_dropdown_first(11, -1, 20), 12u);
  EXPECT_EQ(wheel_dropdown_first(2, 1, 20), 0u);
  EXPECT_EQ(wheel_dropdown_first(0, -5, 6), 0u);
  EXPECT_EQ(wheel_scroll(0, -2, 208), 104);
  // A notch scrolls 52 units, so 252 is cut to the largest scroll of 208.
  EXPECT_EQ(wheel_scroll(200, -1, 208), 208);
  EXPECT_EQ(wheel_scroll(40, 1, 208), 0);
}

}  // namespace
}  // namespace vorla::launcher::startup::host

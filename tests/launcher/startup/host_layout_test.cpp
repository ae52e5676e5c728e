// The settings window's geometry and texts as pure rules.

#include "runtime/launcher/startup/host_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vorla::launcher::startup::host {
namespace {

// Tests the window's geometry and displayed texts without opening a window. Small builders make
// rows, the tests collect them in a Snapshot, and visible_rows turns a page into indices that the
// rectangle functions take together with the snapshot. Positions in those functions count within
// the visible list, not within the snapshot. Rectangles are left, top, right, bottom in design
// units; host_scale gives the factor that to_pixels applies to them.
SnapshotRow row_on(uint8_t page, bool pinned = false) {
  SnapshotRow row;
  row.page = page;
  row.pinned = pinned ? 1 : 0;
  row.enabled = 1;
  return row;
}

// Keys run from 1 to count and all choices are available. The selected key is not checked, so
// callers can pass 0 for no selection or a key past count for a stale one.
SnapshotRow row_with_choices(size_t count, uint64_t selected) {
  SnapshotRow row = row_on(1);
  row.value_kind = 1;
  for (size_t i = 0; i < count; ++i) row.choices.push_back({i + 1, L"c" + std::to_wstring(i + 1), L"", 1});
  row.selected_key = selected;
  return row;
}

TEST(HostLayout, TheDesignScalesToFitBothWays) {
  struct Case {
    int32_t width, height;
    float scale;
  };
  // The smaller of width / 1000 and height / 700 decides, with a floor of 0.1: 1500 x 700 gives
  // min(1.5, 1) = 1, and 50 x 50 would give 0.05 but is raised.
  const Case cases[] = {{1500, 700, 1.0f}, {1000, 350, 0.5f}, {50, 50, 0.1f}, {2000, 1400, 2.0f}};
  for (const Case& c : cases) {
    ASSERT_TRUE(host_scale(c.width, c.height).has_value());
    EXPECT_FLOAT_EQ(*host_scale(c.width, c.height), c.scale) << c.width << "x" << c.height;
  }
  EXPECT_FALSE(host_scale(0, 700).has_value());
  EXPECT_FALSE(host_scale(1000, -1).has_value());

  // Each edge rounds on its own, halves away from zero.
  EXPECT_EQ(design_rect(1.5f, 1, -1, 2, 2), (Rect{2, -2, 5, 2}));
  // The right edge is 215 x 0.5 = 107.5 and rounds to 108.
  EXPECT_EQ(to_pixels(Rect{16, 150, 215, 194}, 0.5f), (Rect{8, 75, 108, 97}));
}

TEST(HostLayout, TenRowsWithAHintAndAnInformationPanel) {
  Snapshot snapshot;
  for (int i = 0; i < 10; ++i) snapshot.rows.push_back(row_on(2));
  snapshot.rows[3].description = L"about row 3";
  // Pinned rows show on other pages too: this one belongs to page 0 but is the eleventh visible
  // row of page 2, while the next, unpinned on page 1, is left out.
  snapshot.rows.push_back(row_on(0, true));
  snapshot.rows.push_back(row_on(1));
  const std::vector<size_t> visible = visible_rows(&snapshot, 2);
  ASSERT_EQ(visible.size(), 11u);
  EXPECT_TRUE(visible_rows(nullptr, 2).empty());

  ASSERT_TRUE(info_panel_shown(snapshot, visible));
  const int32_t viewport = list_viewport_height(true, false, 2);
  EXPECT_EQ(viewport, 306);
  EXPECT_EQ(list_viewport_height(true, true, 2), 358);
  EXPECT_EQ(list_viewport_height(false, false, 4), 358);
  EXPECT_EQ(list_viewport_height(false, false, 1), 422);
  EXPECT_EQ(list_clip_rect(viewport), (Rect{246, 150, 954, 456}));

  // Ten rows of 46 with nine gaps of 6 take 514 units; less the viewport of 306, that leaves 208
  // to scroll.
  const int32_t largest = largest_scroll(10, viewport);
  EXPECT_EQ(largest, 208);
  EXPECT_EQ(scroll_thumb_offset(viewport, 0, largest), 0);
  EXPECT_EQ(scroll_thumb_offset(viewport, largest, largest), 226);
  // Three rows take 150 units and fit, so the result is 0 and not negative.
  EXPECT_EQ(largest_scroll(3, viewport), 0);

  // Rows start at 150 and lie 52 apart, hence 202 for the second; scrolling by 52 brings it to the
  // top.
  EXPECT_EQ(row_rect(snapshot, visible, 1, 0), (Rect{254, 202, 946, 248}));
  EXPECT_EQ(row_rect(snapshot, visible, 1, 52), (Rect{254, 150, 946, 196}));
  EXPECT_EQ(row_rect(snapshot, visible, 10, 52), (Rect{28, 650, 192, 682}));  // the pinned row stays
  EXPECT_EQ(tab_rect(5), (Rect{16, 420, 215, 464}));
}

TEST(HostLayout, DropDownListsOpenWithinTheList) {
  Snapshot snapshot;
  // Only the ninth row has more choices than a list shows at once; eight of its 20 appear, at 32
  // units each plus 4 for the frame.
  for (int i = 0; i < 9; ++i) snapshot.rows.push_back(row_with_choices(i == 8 ? 20 : 3, 1));
  snapshot.rows.push_back(row_with_choices(3, 1));
  snapshot.rows.back().pinned = 1;
  const std::vector<size_t> visible = visible_rows(&snapshot, 1);

  // The ninth row ends at 600 with the list scrolled by 12; the first at
  // 120 when scrolled by 76.
  EXPECT_EQ(host_dropdown_rect(snapshot, visible, 8, 1.0f, 12), (Rect{507, 400, 946, 400 + 8 * 32 + 4}));
  // The row has scrolled above the viewport, so its list starts at the viewport's top, 150,
  // instead of at 120.
  EXPECT_EQ(host_dropdown_rect(snapshot, visible, 0, 1.0f, 76), (Rect{507, 150, 946, 150 + 3 * 32 + 4}));
  // The row ends at 248 and its list opens right there. The result stays in design units even at
  // scale 0.5.
  EXPECT_EQ(host_dropdown_rect(snapshot, visible, 1, 0.5f, 0), (Rect{507, 248, 946, 348}));
  // The pinned row sits at the bottom, from 650 to 682, so its list opens upwards and ends at the
  // row's top.
  EXPECT_EQ(host_dropdown_rect(snapshot, visible, 9, 1.0f, 0), (Rect{28, 646 - 96, 192, 650}));
  EXPECT_FALSE(host_dropdown_rect(snapshot, visible, -1, 1.0f, 0).has_value());
}

TEST(HostLayout, ADropDownOpensAroundItsSelection) {
  // The selection takes the fourth place where it can: index 11 gives a start of 8. For key 19
  // that would be 15, which is cut to 20 - 8 = 12.
  EXPECT_EQ(first_dropdown_choice(row_with_choices(20, 12)), 8u);   // shows 9 to 16
  EXPECT_EQ(first_dropdown_choice(row_with_choices(20, 19)), 12u);  // shows 13 to 20
  EXPECT_EQ(first_dropdown_choice(row_with_choices(20, 0)), 0u);
  EXPECT_EQ(first_dropdown_choice(row_with_choices(5, 5)), 0u);
}

TEST(HostLayout, RowValueTexts) {
  SnapshotRow chosen = row_with_choices(3, 2);
  SnapshotRow unselected = row_with_choices(3, 0);
  // Key 9 matches none of the keys 1 to 3.
  SnapshotRow stale = row_with_choices(3, 9);
  SnapshotRow disabled = row_with_choices(3, 0);
  disabled.enabled = 0;
  // Copied from the stale row, to show that the row's own value text wins over the window's
  // message.
  SnapshotRow texted = stale;
  texted.value_text = L"4x (unavailable)";
  SnapshotRow on = row_on(1);
  on.control = kSwitch;
  on.value = 1;
  SnapshotRow off = on;
  off.value = 0;
  SnapshotRow button = row_on(1);
  button.control = kButton;
  SnapshotRow number = row_on(1);
  number.control = kNumber;
  // The smallest value has no positive counterpart, so printing it by negating first would
  // overflow.
  number.value = std::numeric_limits<int64_t>::min();

  // The texts the window supplies itself follow the language; the
  // snapshot's own texts and numbers do not.
  const struct {
    uint32_t language;
    const wchar_t* select;
    const wchar_t* unavailable;
    const wchar_t* on;
    const wchar_t* off;
  } languages[] = {
      {0, L"Select...", L"Unavailable selection", L"On", L"Off"},
      {1, L"Выберите...", L"Недоступный вариант", L"Вкл.", L"Выкл."},
  };
  for (const auto& l : languages) {
    SCOPED_TRACE(l.language);
    EXPECT_EQ(row_value_text(chosen, l.language), L"c2");
    EXPECT_EQ(row_value_text(unselected, l.language), l.select);
    EXPECT_EQ(row_value_text(stale, l.language), l.unavailable);
    EXPECT_EQ(row_value_text(disabled, l.language), l.unavailable);
    EXPECT_EQ(row_value_text(texted, l.language), L"4x (unavailable)");
    EXPECT_EQ(row_value_text(on, l.language), l.on);
    EXPECT_EQ(row_value_text(off, l.language), l.off);
    EXPECT_EQ(row_value_text(button, l.language), L"");
    EXPECT_EQ(row_value_text(number, l.language), L"-9223372036854775808");
  }
}

TEST(HostLayout, TheStatusLineTakesTheFirstText) {
  Presentation presentation;
  presentation.default_hint = L"default";
  presentation.page_hints[1] = L"hint 1";
  Snapshot snapshot;
  snapshot.play_blocked_text = L"blocked";
  EXPECT_EQ(status_line_text(L"own", &snapshot, 0, presentation), L"own");
  EXPECT_EQ(status_line_text(L"", &snapshot, 0, presentation), L"blocked");
  // The blocked text appeared on page 0 only; page 1 passes over it to its own hint, and page 2,
  // having none, falls back to the default.
  EXPECT_EQ(status_line_text(L"", &snapshot, 1, presentation), L"hint 1");
  EXPECT_EQ(status_line_text(L"", &snapshot, 2, presentation), L"default");
  EXPECT_EQ(status_line_text(L"", nullptr, 0, presentation), L"default");
  snapshot.notice = L"notice";
  // With both set, the notice comes before the blocked text.
  EXPECT_EQ(status_line_text(L"", &snapshot, 0, presentation), L"notice");
}

}  // namespace
}  // namespace vorla::launcher::startup::host

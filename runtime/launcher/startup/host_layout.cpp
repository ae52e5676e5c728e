/*
 * Places the parts of the settings window in design units, converts them to pixels and picks the
 * texts that rows and the status line show. A snapshot and page first give the visible row
 * indices, which the row, info panel and drop-down functions then take together with that same
 * snapshot. The viewport height, which depends on the info panel and status line, feeds the clip
 * rectangle, scroll limit and thumb position. Nothing is cached here, so callers must pass
 * matching values each time.
 */
#include "runtime/launcher/startup/host_layout.h"

#include <algorithm>
#include <cmath>

#include "runtime/launcher/language/interface_texts.h"
#include "runtime/launcher/startup/host_texts.h"

namespace vorla::launcher::startup::host {
namespace {

constexpr int32_t kListTop = 150;
constexpr int32_t kDropdownItemHeight = 32;
// Interface texts of a switch's two states.
constexpr size_t kOffText = 46;
constexpr size_t kOnText = 47;

bool shows_info(const SnapshotRow& row) { return !row.description.empty() || !row.unavailable_text.empty(); }

}  // namespace

int32_t to_pixels(int32_t units, float scale) {
  return static_cast<int32_t>(std::lround(static_cast<double>(units) * static_cast<double>(scale)));
}

Rect to_pixels(const Rect& design, float scale) {
  return {to_pixels(design.left, scale), to_pixels(design.top, scale), to_pixels(design.right, scale),
          to_pixels(design.bottom, scale)};
}

Rect design_rect(float scale, int32_t x, int32_t y, int32_t width, int32_t height) {
  // Edges are rounded, not sizes, so touching rectangles share a pixel edge. At scale 1.5, units 1
  // to 2 become pixels 2 to 3 and units 2 to 3 become 3 to 5.
  return to_pixels(Rect{x, y, x + width, y + height}, scale);
}

std::optional<float> host_scale(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  const float scale = std::min(static_cast<float>(height) / kDesignHeight, static_cast<float>(width) / kDesignWidth);
  return std::max(scale, kSmallestScale);
}

std::vector<size_t> visible_rows(const Snapshot* snapshot, uint32_t page) {
  std::vector<size_t> visible;
  // No snapshot means no rows, so the result can be used without a further check.
  if (!snapshot) return visible;
  for (size_t i = 0; i < snapshot->rows.size(); ++i)
    if (snapshot->rows[i].pinned || snapshot->rows[i].page == page) visible.push_back(i);
  return visible;
}

Rect tab_rect(size_t tab) {
  // Tabs are 44 high with a gap of 10; tab 2 spans 258 to 302.
  const int32_t offset = 54 * static_cast<int32_t>(tab);
  return {16, kListTop + offset, 215, 194 + offset};
}

// `index` is a position in `visible`, not in the snapshot's rows, and must be below its size.
// Pinned and unpinned rows are counted apart, so neither kind leaves gaps in the other.
Rect row_rect(const Snapshot& snapshot, const std::vector<size_t>& visible, size_t index, int32_t scroll) {
  const bool pinned = snapshot.rows[visible[index]].pinned != 0;
  int32_t earlier = 0;
  for (size_t i = 0; i < index; ++i)
    if ((snapshot.rows[visible[i]].pinned != 0) == pinned) ++earlier;
  // Pinned rows stack upwards from the bottom and ignore the scroll position.
  if (pinned) return {28, 650 - 38 * earlier, 192, 682 - 38 * earlier};
  // The third unpinned row at scroll 52 starts at 150 + 104 - 52 = 202. Rows scrolled out of view
  // still get a rectangle, outside the list's clip.
  return {254, kListTop + kRowPitch * earlier - scroll, 946, 196 + kRowPitch * earlier - scroll};
}

bool info_panel_shown(const Snapshot& snapshot, const std::vector<size_t>& visible) {
  return std::any_of(visible.begin(), visible.end(), [&](size_t i) { return shows_info(snapshot.rows[i]); });
}

int32_t list_viewport_height(bool info_panel, bool status_line_empty, uint32_t page) {
  if (info_panel) return status_line_empty ? 358 : 306;
  // Page 4 keeps the shorter list even without an info panel.
  return page == 4 ? 358 : 422;
}

Rect list_clip_rect(int32_t viewport_height) { return {246, kListTop, 954, kListTop + viewport_height}; }

int32_t largest_scroll(size_t unpinned_rows, int32_t viewport_height) {
  // The 6 is the gap below the last row, which needs no scrolling. Ten rows in a height of 358
  // give 520 - 358 - 6 = 156, where the last row ends exactly at the viewport's bottom, 508.
  return std::max<int32_t>(0, kRowPitch * static_cast<int32_t>(unpinned_rows) - viewport_height - 6);
}

int32_t scroll_thumb_offset(int32_t viewport_height, int32_t scroll, int32_t largest) {
  // The travel is 80 less than the viewport; height 358 at scroll 78 of 156 gives 139. Multiplying
  // first keeps the integer division from losing the fraction.
  return largest > 0 ? (viewport_height - 80) * scroll / largest : 0;
}

std::optional<Rect> host_dropdown_rect(const Snapshot& snapshot, const std::vector<size_t>& visible, int32_t open_row,
                                       float scale, int32_t scroll) {
  if (open_row < 0 || static_cast<size_t>(open_row) >= visible.size()) return std::nullopt;
  const SnapshotRow& row = snapshot.rows[visible[static_cast<size_t>(open_row)]];
  const int32_t shown = static_cast<int32_t>(std::min(row.choices.size(), kDropdownItems));
  const int32_t height = kDropdownItemHeight * shown;
  // A pinned row's list opens upwards and ends at 650, the top of the lowest pinned row, whichever
  // pinned row is open.
  if (row.pinned) return Rect{28, 646 - height, 192, 650};
  // The row's pixel bottom back in design units, so that the list meets the
  // row as drawn.
  const int32_t bottom_pixels = to_pixels(row_rect(snapshot, visible, static_cast<size_t>(open_row), scroll), scale).bottom;
  // The clamp holds the list in place when its row is scrolled away. From 400, eight items end at
  // 400 + 256 + 4 = 660, within the design's 700.
  const int32_t top =
      std::clamp(static_cast<int32_t>(std::lround(bottom_pixels / static_cast<double>(scale))), kListTop, 400);
  return Rect{507, top, 946, top + height + 4};
}

size_t first_dropdown_choice(const SnapshotRow& row) {
  size_t selected = 0;
  for (size_t i = 0; i < row.choices.size(); ++i)
    if (row.choices[i].key == row.selected_key) {
      selected = i;
      break;
    }
  // The same limit as for the wheel: with 20 choices and number 18 selected the list starts at 12,
  // not 15.
  const size_t last_first = row.choices.size() > kDropdownItems ? row.choices.size() - kDropdownItems : 0;
  return std::min(selected > 3 ? selected - 3 : 0, last_first);
}

std::wstring row_value_text(const SnapshotRow& row, uint32_t language) {
  // A text supplied with the row overrides everything derived below.
  if (!row.value_text.empty()) return row.value_text;
  if (row.value_kind == 1) {
    if (const SnapshotChoice* choice = find_choice(row, row.selected_key)) return choice->label;
    // The selected key matches no choice: key 0 on an enabled row asks for a selection, and other
    // cases are shown as unavailable.
    return host_text(row.enabled && row.selected_key == 0 ? HostText::kSelect : HostText::kUnavailableSelection,
                     language);
  }
  switch (row.control) {
    case kSwitch:
    case kOnSwitch:
      return interface_text(language, row.value != 0 ? kOnText : kOffText);
    case kButton:
    case kInformation:
      return {};
    default:
      return std::to_wstring(row.value);
  }
}

std::wstring status_line_text(const std::wstring& status_text, const Snapshot* snapshot, uint32_t page,
                              const Presentation& presentation) {
  if (!status_text.empty()) return status_text;
  if (snapshot && !snapshot->notice.empty()) return snapshot->notice;
  // A blocked Play without a reason text falls through to the hints.
  if (page == 0 && snapshot && !play_allowed(*snapshot) && !snapshot->play_blocked_text.empty())
    return snapshot->play_blocked_text;
  // The page is checked before it indexes the hints; a page beyond the last gets the default hint.
  if (page < kHostPages && !presentation.page_hints[page].empty()) return presentation.page_hints[page];
  return presentation.default_hint;
}

}  // namespace vorla::launcher::startup::host

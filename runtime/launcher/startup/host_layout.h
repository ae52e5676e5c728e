#pragma once
// The geometry of the settings window: a design of 1000 x 700 units scaled
// uniformly to the client area, the places of tabs, rows, the scrolling
// list and the drop-down list, and the texts a row or the status line shows.
// Painting and hit testing both use these. Free of platform headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/launcher/startup/host_presentation.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher::startup::host {

inline constexpr int32_t kDesignWidth = 1000;
inline constexpr int32_t kDesignHeight = 700;
inline constexpr float kSmallestScale = 0.1f;
inline constexpr int32_t kRowPitch = 52;
inline constexpr size_t kDropdownItems = 8;

// Design units or pixels, (left, top, right, bottom).
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Design units to pixels: each edge multiplied and rounded, halves away from zero.
int32_t to_pixels(int32_t units, float scale);
Rect to_pixels(const Rect& design, float scale);
Rect design_rect(float scale, int32_t x, int32_t y, int32_t width, int32_t height);

// The scale of a client area (the design fits both ways), at least 0.1;
// none for a client area without width or height.
std::optional<float> host_scale(int32_t width, int32_t height);

// Indices into the snapshot's rows: the pinned ones and those of `page`.
std::vector<size_t> visible_rows(const Snapshot* snapshot, uint32_t page);

Rect tab_rect(size_t tab);
// The design rectangle of visible row `index`; unpinned rows move with `scroll`.
Rect row_rect(const Snapshot& snapshot, const std::vector<size_t>& visible, size_t index, int32_t scroll);

// Whether some visible row has a description or an unavailable text.
bool info_panel_shown(const Snapshot& snapshot, const std::vector<size_t>& visible);
int32_t list_viewport_height(bool info_panel, bool status_line_empty, uint32_t page);
Rect list_clip_rect(int32_t viewport_height);
// The largest scroll position of `unpinned_rows` rows in the viewport.
int32_t largest_scroll(size_t unpinned_rows, int32_t viewport_height);
// Where the scroll bar's thumb starts below the list's top.
int32_t scroll_thumb_offset(int32_t viewport_height, int32_t scroll, int32_t largest);

// The open drop-down list of visible row `open_row` (none for -1).
std::optional<Rect> host_dropdown_rect(const Snapshot& snapshot, const std::vector<size_t>& visible, int32_t open_row,
                                       float scale, int32_t scroll);
// The first choice a drop-down shows when it opens: three above the
// selected one where the list allows.
size_t first_dropdown_choice(const SnapshotRow& row);

// The value a row shows; the texts the window supplies itself are in
// `language` (0 English, 1 Russian).
std::wstring row_value_text(const SnapshotRow& row, uint32_t language);
// The host's own status, the snapshot's notice, on page 0 why Play is not
// allowed, the page's hint, the default hint: the first that is not empty.
std::wstring status_line_text(const std::wstring& status_text, const Snapshot* snapshot, uint32_t page,
                              const Presentation& presentation);

}  // namespace vorla::launcher::startup::host

// One frame of the settings window, painted completely from the host state
// and the snapshot into the canvas. Rectangles are design units converted to
// pixels at the current scale; colours are GDI colour references.

#include <cmath>
#include <string>

#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/startup/cpu_host_state.h"

namespace vorla::launcher::startup::host {
namespace {

// Draws the window back to front: background, side panel and tabs, the scrolling list inside a
// clip, pinned rows, scroll bar, texts and buttons, the press pulse and finally an open dropdown.
// paint_cpu_host runs the frame, and the helpers draw through a Painter that scales design units
// and eases the hover weights. Rows are addressed by position in the visible list, so row weights,
// row rectangles and the dropdown index must all refer to that same list.
constexpr uint32_t kSidePanel = 0x110E0C;
constexpr uint32_t kDivider = 0x322C29;
constexpr uint32_t kAccent = 0x3742D7;
constexpr uint32_t kDisabledText = 0x6F6862;
constexpr uint32_t kValueText = 0xD4E7EE;
constexpr uint32_t kQuietText = 0xA0988F;
constexpr uint32_t kSeparator = 0x38322D;

// Indexes State::fonts_, so the order must match kFontSlots, where the faces and sizes are set.
enum HostFont : size_t { kText = 0, kTitle = 1, kSmall = 2, kHeading = 3, kSecondary = 4 };

// Lives for one frame and holds only references. Methods taking a design rectangle scale it
// themselves; fill_pixels expects pixels, so a converted rectangle must not go back through fill.
class Painter {
 public:
  Painter(State& state, LauncherCanvas& canvas) : state_(state), canvas_(canvas) {}

  Rect px(const Rect& design) const { return to_pixels(design, state_.scale_); }
  int32_t px(int32_t units) const { return to_pixels(units, state_.scale_); }

  void fill(const Rect& design, uint32_t colour) { fill_pixels(px(design), colour); }
  void fill_pixels(const Rect& r, uint32_t colour) { canvas_.fill_rect(r.left, r.top, r.right, r.bottom, colour); }
  void gradient(const Rect& design) {
    const Rect r = px(design);
    canvas_.fill_gradient(r.left, r.top, r.right, r.bottom);
  }
  void text(const std::wstring& value, const Rect& design, size_t slot, uint32_t colour, uint32_t format) {
    const Rect r = px(design);
    canvas_.draw_fitted_text(state_.fitted_fonts_, state_.fonts_[slot], r.left, r.top, r.right, r.bottom, value, colour,
                             format);
  }
  float weight(int32_t control) const {
    return eased(state_.weights_.controls[static_cast<size_t>(control)]);
  }
  float row_weight(size_t index) const {
    // A position past the stored weights counts as not hovered instead of reading out of bounds.
    return index < state_.weights_.rows.size() ? eased(state_.weights_.rows[index]) : 0.0f;
  }

 private:
  State& state_;
  LauncherCanvas& canvas_;
};

// The reference stays good for a whole frame because host_tick replaces the presentation on the
// same thread that paints.
const Presentation& texts(const State& state) { return state.configuration_.presentation; }

void paint_frame_chrome(State& state, Painter& p) {
  const Presentation& t = texts(state);
  const uint32_t page = state.page_.load();
  p.fill({0, 0, 214, 700}, kSidePanel);
  p.fill({214, 0, 215, 700}, kDivider);
  p.text(t.title, {23, 28, 204, 68}, kTitle, 0xDDE9EC, kTextSingleLeft);
  p.text(t.subtitle, {24, 69, 205, 93}, kSmall, 0x918B84, kTextSingleLeft);
  // The tab index doubles as a control weight index, so kHostPages must not grow past kExitControl
  // (6).
  for (size_t i = 0; i < kHostPages; ++i) {
    const float e = p.weight(static_cast<int32_t>(i));
    // Tabs repeat every 54 units: the third (i = 2) starts at 258, its text box ends at 302 and
    // its accent bar runs from 266 to 294.
    const int32_t top = 150 + 54 * static_cast<int32_t>(i);
    const bool current = i == page;
    if (current) {
      p.gradient(tab_rect(i));
      p.fill({16, top + 8, 19, top + 36}, kAccent);
    }
    const int32_t d = static_cast<int32_t>(3 * e);
    const uint32_t base = current ? 0xE8F1F4 : 0x9C9690;
    // The low byte is red. For an idle tab, 0x9C9690 splits into 144, 150, 156; the deltas 111,
    // 98, 75 then bring full hover to 255, 248, 231, the same end colour as for the current tab.
    const int red = base & 0xFF, green = (base >> 8) & 0xFF, blue = (base >> 16) & 0xFF;
    p.text(t.tab_labels[i], {32 + d, top, 196 + d, top + 44}, kText,
           animated_colour(red, green, blue, 0xFF - red, 0xF8 - green, 0xE7 - blue, e), kTextSingleLeft);
  }
  const float credit = p.weight(kCreditControl);
  p.text(t.credit_caption, kCreditRect, kSmall, animated_colour(98, 106, 113, 157, 142, 118, credit), kTextWrapped);
  p.text(t.tab_labels[page], {252, 25, 904, 93}, kHeading, 0xE3F1F6, kTextSingleLeft);
  p.text(t.page_subtitles[page], {254, 95, 884, 125}, kSecondary, 0x989089, kTextSingleLeft);
  p.text(L"\u00D7", kCloseRect, kText, animated_colour(181, 187, 192, 64, -89, -107, p.weight(kCloseControl)),
         kTextSingleCentre);
  p.text(L"\u2014", kMinimiseRect, kText, animated_colour(181, 187, 192, 74, 61, 39, p.weight(kMinimiseControl)),
         kTextSingleCentre);
}

// The label follows the row's left edge, but switches and values sit at fixed design x positions,
// so only the row's top and bottom move them.
void paint_list_row(State& state, Painter& p, const SnapshotRow& row, const Rect& design, float e, bool edited) {
  const int32_t left = design.left, top = design.top, right = design.right, bottom = design.bottom;
  if (row.control == kInformation) {
    p.text(row.label, {left + 15, top, right - 47, bottom}, kSmall, kQuietText, kTextSingleLeft);
    const Rect line = p.px(design);
    // The separator is measured in pixels from the row's scaled bottom edge, so it stays on that
    // edge at each scale; at 1.5 it is 2 pixels thick.
    p.fill_pixels({line.left, line.bottom - static_cast<int32_t>(std::lround(state.scale_)), line.right, line.bottom},
                  kSeparator);
    return;
  }
  p.fill(design, animated_colour(28, 31, 36, 15, 17, 19, e));
  // Without this threshold the one-pixel minimum below would leave a marker on resting rows.
  if (e > 0.01f) {
    const Rect r = p.px(design);
    // The marker widens, lengthens and changes from the row's own colour to kAccent with the
    // weight. At e = 0.5 and scale 1.5 the width is 3 * 0.5 cut to 1, times 1.5, rounded to 2
    // pixels, and the inset is 6 design units at each end.
    const int32_t width = std::max(1, static_cast<int32_t>(std::lround(static_cast<int32_t>(3 * e) * state.scale_)));
    const int32_t inset = p.px(static_cast<int32_t>((1 - e) * 12));
    p.fill_pixels({r.left, r.top + inset, r.left + width, r.bottom - inset}, animated_colour(28, 31, 36, 187, 35, 19, e));
  }
  const uint32_t label_colour = row.enabled ? 0xDFDFDD : kDisabledText;
  p.text(row.label, {left + 15 + static_cast<int32_t>(6 * e), top, left + (row.control == kSwitch ? 595 : 405), bottom},
         kText, label_colour, kTextSingleLeft);
  if (row.control == kSwitch || row.control == kOnSwitch) {
    p.fill({879, top + 13, 927, top + 33}, row.value != 0 ? 0x333DC1 : 0x4D4641);
    // The 17-unit knob keeps a 3-unit margin inside the 879 to 927 track on whichever side it
    // rests. A disabled row greys only the knob, so the track still shows the value.
    const Rect knob = row.value != 0 ? Rect{907, top + 16, 924, top + 30} : Rect{882, top + 16, 899, top + 30};
    p.fill(knob, row.enabled ? 0xE1EDF2 : 0x878787);
    return;
  }
  if (row.control != kDropDown && row.control != kStepper && row.control != kNumber && row.control != kCyclingChoice)
    return;
  // While a number is being typed, the row shows the unsent text instead of the snapshot's value.
  std::wstring value = edited ? state.edit_text_ : row_value_text(row, current_ui_language());
  if (row.control == kCyclingChoice) value += L"  >";
  const uint32_t colour = row.enabled ? kValueText : kDisabledText;
  // A stepper splits the 667 to 926 value column into 40 units for minus, 179 for the value and 40
  // for plus.
  if (row.control == kStepper) {
    p.text(L"-", {667, top, 707, bottom}, kText, colour, kTextSingleCentre);
    p.text(value, {707, top, 886, bottom}, kText, colour, kTextSingleCentre);
    p.text(L"+", {886, top, 926, bottom}, kText, colour, kTextSingleCentre);
  } else {
    p.text(value, {667, top, 926, bottom}, kText, colour, kTextSingleRight);
  }
}

}  // namespace

std::vector<size_t> current_rows(const State& state) {
  // The snapshot may still be null here. The loops in paint_cpu_host index it without a check, so
  // they depend on an empty result in that case.
  return visible_rows(state.snapshot_.get(), state.page_.load());
}

// The info panel and the status line both take part in the list height, so a change to either text
// can change the clip and the scroll range.
int32_t current_viewport_height(const State& state, const std::vector<size_t>& visible) {
  const bool info = state.snapshot_ && info_panel_shown(*state.snapshot_, visible);
  const std::wstring status =
      status_line_text(state.status_text_, state.snapshot_.get(), state.page_.load(), texts(state));
  return list_viewport_height(info, status.empty(), state.page_.load());
}

void paint_cpu_host(State& state, HDC target) {
  LauncherCanvas canvas(state.gdi_);
  canvas.begin(state.window_, target);
  Painter p(state, canvas);
  RECT client{};
  GetClientRect(state.window_, &client);
  canvas.fill_gradient(0, 0, client.right, client.bottom);
  paint_frame_chrome(state, p);

  const Presentation& t = texts(state);
  const Snapshot* snapshot = state.snapshot_.get();
  const std::vector<size_t> visible = current_rows(state);
  // Existing weights are kept and added rows start at zero, so each visible position has a weight
  // before row_weight reads it.
  state.weights_.rows.resize(visible.size(), 0.0f);
  const int32_t viewport = current_viewport_height(state, visible);
  const Rect clip = p.px(list_clip_rect(viewport));
  canvas.push_clip(clip.left, clip.top, clip.right, clip.bottom);
  if (visible.empty()) {
    // The snapshot's own notice wins; the waiting text covers both a missing snapshot and an empty
    // list without a notice.
    const std::wstring& message = snapshot && !snapshot->notice.empty() ? snapshot->notice : t.waiting_text;
    p.text(message, {254, 150, 936, 150 + viewport}, kSecondary, kQuietText, kTextWrapped);
  }
  size_t unpinned = 0;
  for (size_t i = 0; i < visible.size(); ++i) {
    const SnapshotRow& row = snapshot->rows[visible[i]];
    if (row.pinned) continue;
    // Counted before the clip test, because the scroll range depends on rows outside the viewport
    // too.
    ++unpinned;
    const Rect design = row_rect(*snapshot, visible, i, state.scroll_);
    const Rect pixels = p.px(design);
    if (pixels.bottom < clip.top || pixels.top > clip.bottom) continue;
    // Group and id together identify the row, so editing follows it even when its position in the
    // list changes.
    const bool edited =
        state.editing_ && state.edited_.group == row.group && state.edited_.id == row.id && row.control == kNumber;
    paint_list_row(state, p, row, design, p.row_weight(i), edited);
    if (edited) {
      const Rect focus = p.px(Rect{667, design.top + 5, 926, design.bottom - 5});
      canvas.draw_focus_rect(focus.left, focus.top, focus.right, focus.bottom);
    }
  }
  // Pinned rows are drawn after the clip is removed, so the list viewport cannot cut them off.
  canvas.pop_clip();

  for (size_t i = 0; i < visible.size(); ++i) {
    const SnapshotRow& row = snapshot->rows[visible[i]];
    if (!row.pinned) continue;
    const Rect design = row_rect(*snapshot, visible, i, state.scroll_);
    p.fill(design, animated_colour(28, 31, 36, 15, 17, 19, p.row_weight(i)));
    p.text(row_value_text(row, current_ui_language()), {design.left + 8, design.top, design.right - 28, design.bottom},
           kSmall, row.enabled ? kValueText : kDisabledText, kTextSingleLeft);
    p.text(L"\u25BE", {design.right - 26, design.top, design.right - 4, design.bottom}, kSmall, kQuietText,
           kTextSingleCentre);
  }

  const int32_t largest = largest_scroll(unpinned, viewport);
  if (largest > 0) {
    p.fill({957, 150, 959, 150 + viewport}, kSeparator);
    const int32_t offset = scroll_thumb_offset(viewport, state.scroll_, largest);
    // The thumb is a fixed 80 units tall however many rows there are; only its offset changes.
    p.fill({957, 150 + offset, 959, 230 + offset}, 0xA29D97);
  }
  if (snapshot && info_panel_shown(*snapshot, visible))
    p.text(state.info_text_, {254, viewport + 162, 936, viewport + 270}, kSecondary, 0xAFA7A0, kTextWrapped);
  const std::wstring status = status_line_text(state.status_text_, snapshot, state.page_.load(), t);
  if (!status.empty()) p.text(status, {254, 580, 936, 628}, kSecondary, kQuietText, kTextWrapped);

  const bool play = snapshot && play_allowed(*snapshot);
  const float play_e = p.weight(kPlayControl);
  p.fill(kPlayRect, play ? animated_colour(188, 50, 43, 34, 19, 13, play_e) : 0x2B2B43);
  // Copied because the upper-casing works in place and must not alter the stored label.
  std::wstring caption = t.play_label;
  // The system's case mapping knows every script the captions use.
  if (!caption.empty()) CharUpperBuffW(caption.data(), static_cast<DWORD>(caption.size()));
  p.text(caption, kPlayRect, kText, play ? 0xE9F6FF : 0x878C97, kTextSingleCentre);
  p.text(t.exit_label, kExitRect, kText, animated_colour(159, 166, 173, 96, 82, 58, p.weight(kExitControl)),
         kTextSingleCentre);

  if (state.weights_.press_pulse > 0.0f) {
    const int32_t thickness = std::max(1, static_cast<int32_t>(std::lround(2 * state.scale_)));
    const uint32_t colour = animated_colour(28, 31, 36, 212, 76, 48, eased(state.weights_.press_pulse));
    // pressed_rect_ is already in pixels, so it bypasses the design scaling.
    const Rect& r = state.pressed_rect_;
    p.fill_pixels({r.left, r.top, r.right, r.top + thickness}, colour);
    p.fill_pixels({r.left, r.bottom - thickness, r.right, r.bottom}, colour);
  }

  // Drawn last so that the open list covers rows, texts and buttons.
  if (snapshot) {
    const std::optional<Rect> list =
        host_dropdown_rect(*snapshot, visible, state.open_dropdown_, state.scale_, state.scroll_);
    if (list) {
      // This lookup relies on host_dropdown_rect returning nothing when open_dropdown_ is -1 or
      // outside the visible list.
      const SnapshotRow& row = snapshot->rows[visible[static_cast<size_t>(state.open_dropdown_)]];
      p.fill(*list, 0x473F39);
      // Slots use weights 10 upwards and the credit has 18, so kDropdownItems can be at most 8.
      // The second test stops a short or scrolled list at its last choice.
      for (size_t k = 0; k < kDropdownItems && state.dropdown_first_ + k < row.choices.size(); ++k) {
        const SnapshotChoice& choice = row.choices[state.dropdown_first_ + k];
        const int32_t top = list->top + 32 * static_cast<int32_t>(k);
        // With a step of 32, slot 0 covers top + 2 to top + 34 and slot 1 starts exactly there, so
        // items touch without overlapping.
        const Rect item{list->left + 3, top + 2, list->right - 3, top + 34};
        const float e = choice.available ? p.weight(kFirstDropdownControl + static_cast<int32_t>(k)) : 0.0f;
        if (choice.key == row.selected_key) {
          p.gradient(item);
        } else {
          // At weight zero this equals the list background 0x473F39 (57, 63, 71), so an idle item
          // shows no box.
          p.fill(item, animated_colour(57, 63, 71, 80, 9, -7, e));
        }
        p.text(choice.label, item, row.pinned ? kSmall : kText,
               choice.available ? animated_colour(242, 238, 227, 13, 10, 4, e) : 0x817A73, kTextSingleLeft);
      }
    }
  }
  state.paints_.fetch_add(1);
  canvas.end();
}

}  // namespace vorla::launcher::startup::host

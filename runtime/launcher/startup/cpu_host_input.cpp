// The settings window's behaviour towards the user: the window procedure,
// hit testing with eased hover feedback, clicks, number typing and the
// wheel. The window never changes a setting itself: every change leaves as
// an action for the owner, whose answer arrives with the next snapshot.

#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>

#include "runtime/core/log.h"
#include "runtime/launcher/startup/cpu_host_state.h"
#if defined(VORLA_TEST_SEAMS)
#include "runtime/launcher/startup/cpu_host_testing.h"
#endif
#include "runtime/launcher/startup/host_editing.h"

namespace vorla::launcher::startup::host {
namespace {

#if defined(VORLA_TEST_SEAMS)
// Sent rather than posted by the helpers at the end, so the pointer in lparam stays valid until
// the window's thread has answered.
constexpr UINT kReadInteractionMessage = WM_APP + 0x156;
constexpr UINT kSetAllocatorsMessage = WM_APP + 0x157;
#endif
// Horizontal bounds in design units, before scaling; click_row compares them with the mouse
// position. kStepperMiddle splits the value area into a lowering and a raising half.
constexpr int32_t kSwitchLeft = 879, kSwitchRight = 927;
constexpr int32_t kValueLeft = 667, kValueRight = 926, kStepperMiddle = 797;

// Right and bottom edges are excluded, so two rectangles sharing an edge can't both claim a pixel.
bool inside(const Rect& pixels, int32_t x, int32_t y) {
  return pixels.left <= x && x < pixels.right && pixels.top <= y && y < pixels.bottom;
}

// Tests pixel positions against design rectangles. It copies the scale when built, so an instance
// must not outlive a change of scale.
class Hit {
 public:
  explicit Hit(const State& state) : scale_(state.scale_) {}
  bool on(const Rect& design, int32_t x, int32_t y) const { return inside(to_pixels(design, scale_), x, y); }

 private:
  float scale_;
};

// window_ is null again after WM_NCDESTROY, and a null handle would make InvalidateRect redraw all
// windows.
void invalidate(State& state) {
  if (state.window_) InvalidateRect(state.window_, nullptr, FALSE);
}

// `index` counts visible rows, and `visible` maps it to the place in the snapshot; a snapshot must
// be present.
const SnapshotRow& row_at(const State& state, const std::vector<size_t>& visible, size_t index) {
  return state.snapshot_->rows[visible[index]];
}

// The visible row under the point: a pinned one, or one inside the list.
int32_t row_under(const State& state, const std::vector<size_t>& visible, int32_t x, int32_t y) {
  if (!state.snapshot_) return -1;
  const Hit hit(state);
  const Rect clip = list_clip_rect(current_viewport_height(state, visible));
  for (size_t i = 0; i < visible.size(); ++i) {
    const SnapshotRow& row = row_at(state, visible, i);
    // A scrolled row can lie partly beyond the list's viewport; that part must not take the
    // pointer. Pinned rows don't scroll and skip this test.
    if (!row.pinned && !hit.on(clip, x, y)) continue;
    if (hit.on(row_rect(*state.snapshot_, visible, i, state.scroll_), x, y)) return static_cast<int32_t>(i);
  }
  return -1;
}

const std::wstring& row_info(const SnapshotRow& row) { return row.enabled ? row.description : row.unavailable_text; }

// The item of the open drop-down list at pixel row `y`, counted from its
// first shown choice (negative above the first item).
int32_t dropdown_item_at(const State& state, const Rect& list, int32_t y) {
  const Rect pixels = to_pixels(list, state.scale_);
  // At scale 1 with the list's top at pixel 100, y = 140 gives (140 - 2 - 100) / 32 = 1, the
  // second shown choice. The lower bound of 1 prevents a division by zero at a tiny scale.
  return (y - to_pixels(2, state.scale_) - pixels.top) / std::max(1, to_pixels(32, state.scale_));
}

// Pinned rows take no part in scrolling, so the scroll range is computed from the others alone.
size_t unpinned_rows(const State& state, const std::vector<size_t>& visible) {
  size_t count = 0;
  for (size_t index : visible) count += state.snapshot_->rows[index].pinned ? 0 : 1;
  return count;
}

void start_hover_animation(State& state) {
  // A tick of 0 means that no animation runs. A running one keeps its tick, or a new hover would
  // swallow the time since the last step.
  if (state.last_animation_tick_ == 0) state.last_animation_tick_ = GetTickCount64();
  if (!SetTimer(state.window_, kAnimationTimer, kAnimationMilliseconds, nullptr)) {
    if (!state.animation_failure_logged_) {
      state.animation_failure_logged_ = true;
      log_message(LogLevel::Error, "Launcher CPU hover animation unavailable: win32=%lu immediate_feedback=1",
                  GetLastError());
    }
    // Jump to the targets at once.
    step_hover_weights(state.weights_, state.hovered_row_, state.hovered_control_, kHoverMilliseconds);
    state.weights_.press_pulse = 0.0f;
    state.last_animation_tick_ = 0;
  }
  invalidate(state);
}

void step_hover_animation(State& state) {
  const uint64_t now = GetTickCount64();
  // Steps by the time really elapsed, so a late timer message makes a larger step instead of a
  // slower animation.
  const uint64_t elapsed = now - state.last_animation_tick_;
  state.last_animation_tick_ = now;
  // The number of visible rows can change with a snapshot or page; new entries start without
  // highlight.
  state.weights_.rows.resize(current_rows(state).size(), 0.0f);
  // True means the weights have settled: the timer stops, and tick 0 lets the next hover start
  // afresh.
  if (step_hover_weights(state.weights_, state.hovered_row_, state.hovered_control_, elapsed)) {
    KillTimer(state.window_, kAnimationTimer);
    state.last_animation_tick_ = 0;
  }
  invalidate(state);
}

// The pulse is set before the animation starts, because start_hover_animation clears it again when
// no timer is to be had. The rectangle is kept in pixels, at the scale of the moment of the press.
void press_feedback(State& state, const Rect& design) {
  state.weights_.press_pulse = 1.0f;
  state.pressed_rect_ = to_pixels(design, state.scale_);
  start_hover_animation(state);
}

// Works out the hovered row and control anew from the point and compares them with the previous
// ones. WM_MOUSELEAVE passes (-1, -1), which leaves both at -1 and so fades the highlight out.
void hover_at(State& state, int32_t x, int32_t y) {
  const int32_t previous_row = state.hovered_row_;
  const int32_t previous_control = state.hovered_control_;
  state.hovered_row_ = -1;
  state.hovered_control_ = -1;
  if (x >= 0 || y >= 0) {
    const Hit hit(state);
    const std::vector<size_t> visible = current_rows(state);
    // While a list is open, tabs, buttons and rows don't react to the pointer; the list's own
    // items alone can be hovered.
    if (state.open_dropdown_ < 0) {
      // Tabs use their page index as control number, and the loop ends at the first hit.
      for (size_t i = 0; i < kHostPages && state.hovered_control_ < 0; ++i)
        if (hit.on(tab_rect(i), x, y)) state.hovered_control_ = static_cast<int32_t>(i);
      const struct {
        Rect rect;
        int32_t control;
      } buttons[] = {{kExitRect, kExitControl}, {kPlayRect, kPlayControl}, {kMinimiseRect, kMinimiseControl},
                     {kCloseRect, kCloseControl}, {kCreditRect, kCreditControl}};
      for (const auto& button : buttons) {
        if (state.hovered_control_ >= 0) break;
        if (button.control == kCreditControl && state.configuration_.presentation.credit_target.empty()) continue;
        if (hit.on(button.rect, x, y)) state.hovered_control_ = button.control;
      }
      state.hovered_row_ = row_under(state, visible, x, y);
      // Between rows the last description stays in place instead of flickering away.
      if (state.hovered_row_ >= 0)
        state.info_text_ = row_info(row_at(state, visible, static_cast<size_t>(state.hovered_row_)));
    } else if (state.snapshot_) {
      const std::optional<Rect> list =
          host_dropdown_rect(*state.snapshot_, visible, state.open_dropdown_, state.scale_, state.scroll_);
      if (list && hit.on(*list, x, y)) {
        const int32_t item = dropdown_item_at(state, *list, y);
        const SnapshotRow& row = row_at(state, visible, static_cast<size_t>(state.open_dropdown_));
        // The list may show fewer choices than it has places for: with dropdown_first_ 5 and 7
        // choices, items 0 and 1 are valid and item 2 is not.
        if (item >= 0 && item < static_cast<int32_t>(kDropdownItems) &&
            state.dropdown_first_ + static_cast<size_t>(item) < row.choices.size())
          state.hovered_control_ = kFirstDropdownControl + item;
      }
    }
  }
  // Moving within the same row or control changes neither index, so it starts no timer and causes
  // no repaint.
  if (state.hovered_row_ != previous_row || state.hovered_control_ != previous_control) start_hover_animation(state);
}

// Answers whether the row may be used. A disabled row puts its own reason, or a general text when
// it has none, into the status line.
bool select_row(State& state, const SnapshotRow& row) {
  if (row.enabled) return true;
  state.status_text_ = row.unavailable_text.empty() ? host_text(HostText::kSettingUnavailable) : row.unavailable_text;
  state.feedback_.fetch_add(1);
  invalidate(state);
  return false;
}

uint8_t submit_value_action(State& state, const SnapshotRow& row, uint8_t value_kind, int64_t value,
                            uint64_t choice_key) {
  // Row 6 of group 0 leaves under an action kind of its own, though its value travels like that of
  // other rows.
  const uint8_t kind = row.group == 0 && row.id == 6 ? kSetLanguage : kSetValue;
  return submit_host_action(state, kind, &row, value_kind, value, choice_key);
}

// Turns a press on a row into an action. `direction` is 1 for forward and -1 for backward, and
// matters for choices, steppers and numbers; nothing in the row itself is changed here.
void activate_row(State& state, const SnapshotRow& row, int direction) {
  if (!select_row(state, row) || row.control == kInformation) return;
  if (row.control == kButton) {
    submit_host_action(state, kPress, &row, 0, 0, 0);
    return;
  }
  // Goes by the kind of value rather than the control, so any row with choices that gets here
  // moves to its next available one.
  if (row.value_kind == 1 && !row.choices.empty()) {
    const std::optional<uint64_t> key = next_available_choice(row, direction);
    if (key) {
      submit_value_action(state, row, 1, 0, *key);
    } else {
      state.status_text_ = host_text(HostText::kNoSupportedValues);
      state.feedback_.fetch_add(1);
      invalidate(state);
    }
    return;
  }
  if (row.control == kSwitch) {
    // A switch flips: 0 sends 1, and any other value sends 0.
    submit_value_action(state, row, 0, row.value == 0 ? 1 : 0, 0);
  } else if (row.control == kOnSwitch) {
    // Sends 1 whatever the present value is, so a press can't turn such a row off.
    submit_value_action(state, row, 0, 1, 0);
  } else if (row.control == kStepper || row.control == kNumber) {
    submit_value_action(state, row, 0, stepped_value(row, direction), 0);
  }
}

// Throws the typed text away but leaves the focus on the row; drop_focus removes both.
void stop_editing(State& state) {
  state.editing_ = false;
  state.edit_text_.clear();
}

// Answers whether the caller may go on: true when nothing is being edited, when the value was
// accepted, or when the edited row can no longer take one. On false the edit stays open with its
// text, so that the user can correct it.
bool commit_edit(State& state) {
  if (!state.editing_) return true;
  // Looked up by group and id, since a newer snapshot may have replaced the row that typing began
  // on.
  const SnapshotRow* row =
      state.snapshot_ ? find_row(*state.snapshot_, state.edited_.group, state.edited_.id) : nullptr;
  if (!row || !row->enabled || row->control != kNumber) {
    state.editing_ = false;
    return true;
  }
  const std::optional<int64_t> value = parse_edit_value(state.edit_text_);
  if (!value || !value_fits_row(*row, *value)) {
    state.status_text_ = host_text(HostText::kEnterValueInRange);
    state.feedback_.fetch_add(1);
    invalidate(state);
    return false;
  }
  // The text is given up after acceptance alone; otherwise a second attempt would find it gone.
  if (submit_value_action(state, *row, 0, *value, 0) != kAccepted) return false;
  stop_editing(state);
  return true;
}

// Hover, open list and scroll position refer to the old page's visible rows and would point at
// wrong ones on the new page. An edit still open is discarded here, so a caller who wants it kept
// calls commit_edit first.
void switch_page(State& state, uint32_t page) {
  state.page_.store(page);
  drop_focus(state);
  state.open_dropdown_ = -1;
  state.hovered_row_ = -1;
  state.hovered_control_ = -1;
  state.scroll_ = 0;
  state.info_text_.clear();
  state.status_text_.clear();
  state.weights_.rows.clear();
  invalidate(state);
}

// Withdraws a remembered play request before closing. DestroyWindow delivers WM_DESTROY before it
// returns, and that ends the message loop.
void close_window(State& state) {
  state.play_requested_ = false;
  state.close_requested_.exchange(1);
  DestroyWindow(state.window_);
}

void click_dropdown(State& state, const std::vector<size_t>& visible, int32_t x, int32_t y) {
  const SnapshotRow& row = row_at(state, visible, static_cast<size_t>(state.open_dropdown_));
  const std::optional<Rect> list =
      host_dropdown_rect(*state.snapshot_, visible, state.open_dropdown_, state.scale_, state.scroll_);
  const Hit hit(state);
  // A click beside the open list just closes it and is used up; it doesn't also press what lies
  // there.
  if (!list || !hit.on(*list, x, y)) {
    state.open_dropdown_ = -1;
    invalidate(state);
    return;
  }
  const int32_t item = dropdown_item_at(state, *list, y);
  // The clamp keeps a negative item from wrapping to a huge index in the cast; the next line then
  // turns such an item away.
  const size_t index = state.dropdown_first_ + static_cast<size_t>(std::max(item, 0));
  if (item < 0 || index >= row.choices.size()) return;
  const SnapshotChoice& choice = row.choices[index];
  // The list stays open, so another choice can be picked right away.
  if (!choice.available) {
    state.status_text_ = host_text(HostText::kValueUnavailable);
    state.feedback_.fetch_add(1);
    invalidate(state);
    return;
  }
  // Closes the list on acceptance alone; after a refusal the choices remain for another try.
  if (submit_value_action(state, row, 1, 0, choice.key) == kAccepted) state.open_dropdown_ = -1;
}

void click_row(State& state, const std::vector<size_t>& visible, int32_t index, int32_t x, int32_t y) {
  const SnapshotRow& row = row_at(state, visible, static_cast<size_t>(index));
  if (row.control == kInformation) return;
  // A click on the row being edited keeps its text. A click on another row first commits the open
  // edit, and an invalid number there blocks the click.
  const bool has_focus = state.focused_ && state.focus_.group == row.group && state.focus_.id == row.id;
  if (!has_focus && !commit_edit(state)) return;
  if (row.control == kNumber) {
    // commit_edit can answer true and still leave old text behind, when the edited row has
    // vanished; it is cleared before this row takes the focus.
    if (!has_focus) stop_editing(state);
    state.focused_ = true;
    state.focus_ = {row.group, row.id};
  } else {
    drop_focus(state);
  }
  state.info_text_ = row_info(row);
  const Rect design = row_rect(*state.snapshot_, visible, static_cast<size_t>(index), state.scroll_);
  press_feedback(state, design);
  switch (row.control) {
    case kSwitch:
    case kOnSwitch:
      // Just the switch itself reacts, not the whole row: with the row's top at 200 it spans 213
      // to 233 in design units.
      if (Hit(state).on(Rect{kSwitchLeft, design.top + 13, kSwitchRight, design.top + 33}, x, y))
        activate_row(state, row, 1);
      break;
    case kDropDown:
      // select_row comes first, so a disabled row gives its reason even when it has no choices.
      if (select_row(state, row) && !row.choices.empty()) {
        state.open_dropdown_ = index;
        state.dropdown_first_ = first_dropdown_choice(row);
        // The hovered number stood for a tab or button; with the list open, such numbers are read
        // as list items.
        state.hovered_control_ = -1;
      }
      break;
    case kStepper:
      // At scale 1, x = 700 steps down, x = 800 steps up, and x = 600 lies left of the value area
      // and does nothing.
      if (x >= to_pixels(kValueLeft, state.scale_) && x < to_pixels(kValueRight, state.scale_))
        activate_row(state, row, x < to_pixels(kStepperMiddle, state.scale_) ? -1 : 1);
      break;
    case kButton:
    case kCyclingChoice:
      activate_row(state, row, 1);
      break;
    default:
      break;
  }
  invalidate(state);
}

// Hands the click to the first part that claims it. Tabs, play and rows commit an open edit before
// they act; the close and exit buttons discard it.
void click_at(State& state, int32_t x, int32_t y) {
  SetFocus(state.window_);
  const std::vector<size_t> visible = current_rows(state);
  // An open list is asked first, as it covers other controls that would otherwise take the click.
  if (state.open_dropdown_ >= 0 && state.snapshot_) {
    click_dropdown(state, visible, x, y);
    return;
  }
  const Hit hit(state);
  if (hit.on(kCloseRect, x, y)) {
    close_window(state);
    return;
  }
  if (hit.on(kMinimiseRect, x, y)) {
    ShowWindow(state.window_, SW_MINIMIZE);
    return;
  }
  for (size_t i = 0; i < kHostPages; ++i) {
    if (!hit.on(tab_rect(i), x, y)) continue;
    // A number out of range keeps the user on the page, with the message in the status line; the
    // press is still shown.
    if (commit_edit(state)) switch_page(state, static_cast<uint32_t>(i));
    press_feedback(state, tab_rect(i));
    return;
  }
  if (hit.on(kPlayRect, x, y)) {
    press_feedback(state, kPlayRect);
    if (!commit_edit(state)) return;
    drop_focus(state);
    // With pending_serial_ at 0 and play not allowed, or no snapshot, the press goes out as a
    // kPlay action at once. Otherwise it is remembered, and host_tick runs now instead of at the
    // next timer message.
    if (state.pending_serial_ == 0 && (!state.snapshot_ || !play_allowed(*state.snapshot_))) {
      submit_host_action(state, kPlay, nullptr, 0, 0, 0);
    } else {
      state.play_requested_ = true;
      host_tick(state);
    }
    return;
  }
  if (hit.on(kExitRect, x, y)) {
    press_feedback(state, kExitRect);
    drop_focus(state);
    close_window(state);
    return;
  }
  if (!state.configuration_.presentation.credit_target.empty() && hit.on(kCreditRect, x, y)) {
    press_feedback(state, kCreditRect);
    const auto result = reinterpret_cast<intptr_t>(ShellExecuteW(
        state.window_, L"open", state.configuration_.presentation.credit_target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success by a value above 32; lower ones are error codes.
    if (result <= 32)
      log_message(LogLevel::Error, "Launcher credit URL could not be opened: code=%lld", static_cast<long long>(result));
    return;
  }
  const int32_t index = row_under(state, visible, x, y);
  if (index >= 0) {
    click_row(state, visible, index, x, y);
    return;
  }
  // A click on empty space finishes an edit; an invalid number keeps the focus and the text.
  if (commit_edit(state)) drop_focus(state);
}

// The focused row, when it may take typed characters now.
const SnapshotRow* typing_row(const State& state) {
  if (state.open_dropdown_ >= 0 || !state.focused_ || !state.snapshot_) return nullptr;
  const SnapshotRow* row = find_row(*state.snapshot_, state.focus_.group, state.focus_.id);
  if (!row || row->control != kNumber || !row->enabled) return nullptr;
  // A row of another page is out of sight and must not collect characters; a pinned one is exempt
  // from the page test.
  if (!row->pinned && row->page != state.page_.load()) return nullptr;
  return row;
}

void type_character(State& state, wchar_t character) {
  const SnapshotRow* row = typing_row(state);
  if (!row) return;
  // Digits and backspace pass, and a minus where the row allows negative values: with a minimum of
  // 0 it is ignored and doesn't even begin an edit.
  const bool accepted = (character >= L'0' && character <= L'9') || character == L'\b' ||
                        (character == L'-' && row->minimum < 0);
  if (!accepted) return;
  // The first character starts from empty text, so typing replaces the shown value instead of
  // extending it. edited_ then holds the row that commit_edit will look for.
  if (!state.editing_) {
    state.editing_ = true;
    state.edit_text_.clear();
    state.edited_ = state.focus_;
  }
  accept_edit_character(state.edit_text_, character, row->minimum);
  state.status_text_.clear();
  invalidate(state);
}

void wheel(State& state, int delta) {
  // WHEEL_DELTA is 120: a delta of 240 gives 2 steps, -120 gives -1, and 60 gives 0 and is
  // ignored.
  const int steps = delta / WHEEL_DELTA;
  if (steps == 0) return;
  const std::vector<size_t> visible = current_rows(state);
  // An open list takes the wheel and moves its first shown choice; the page behind it stays where
  // it is.
  if (state.open_dropdown_ >= 0 && state.snapshot_) {
    const SnapshotRow& row = row_at(state, visible, static_cast<size_t>(state.open_dropdown_));
    state.dropdown_first_ = wheel_dropdown_first(state.dropdown_first_, steps, row.choices.size());
  } else {
    const int32_t largest = largest_scroll(unpinned_rows(state, visible), current_viewport_height(state, visible));
    state.scroll_ = wheel_scroll(state.scroll_, steps, largest);
  }
  invalidate(state);
}

void dpi_changed(State& state, WPARAM wparam, const RECT* suggested) {
  // Falls back to 96, the standard DPI, when the message carries none. dpi_ serves this thread,
  // published_dpi_ the status that other threads read.
  const uint32_t dpi = HIWORD(wparam) != 0 ? HIWORD(wparam) : 96;
  state.dpi_ = dpi;
  state.published_dpi_.store(dpi);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  // Gives null when the suggested rectangle touches no monitor; the window then takes that
  // rectangle unchanged, without fitting to a work area.
  HMONITOR handle = suggested ? MonitorFromRect(suggested, MONITOR_DEFAULTTONULL) : nullptr;
  if (handle && GetMonitorInfoW(handle, &monitor)) {
    place_on_work_area(state, monitor.rcWork, suggested->left, suggested->top);
  } else if (suggested) {
    SetWindowPos(state.window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOACTIVATE | SWP_NOZORDER);
  }
  // Comes after the move, so that the scale follows from the window's new size.
  update_scale(state);
  invalidate(state);
}

#if defined(VORLA_TEST_SEAMS)
// Runs on the window's own thread while the test waits in SendMessageW, so the fields can be
// copied without a lock.
void read_interaction(State& state, HostInteraction& out) {
  out.status_line = status_line_text(state.status_text_, state.snapshot_.get(), state.page_.load(),
                                     state.configuration_.presentation);
  out.edit_text = state.edit_text_;
  out.info_text = state.info_text_;
  out.title = state.configuration_.presentation.title;
  out.focused = state.focused_;
  out.editing = state.editing_;
  out.open_dropdown = state.open_dropdown_;
  out.dropdown_first = state.dropdown_first_;
  out.scroll = state.scroll_;
  out.scale = state.scale_;
  out.play_requested = state.play_requested_;
  out.animating = state.last_animation_tick_ != 0;
}
#endif

// Answers the messages on the window's thread. Exceptions may leave it; cpu_host_window_proc
// catches them.
LRESULT handle(State& state, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      if (!SetTimer(window, kTickTimer, kTickMilliseconds, nullptr)) {
        fail_host(state, 8, GetLastError());
        // -1 makes the system abandon the window's creation; without the tick timer host_tick
        // would not run regularly.
        return -1;
      }
      return 0;
    case WM_DESTROY:
      KillTimer(window, kTickTimer);
      KillTimer(window, kAnimationTimer);
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      // A minimised window has no useful client size, so scale and scroll position are kept for
      // its return.
      if (wparam != SIZE_MINIMIZED) {
        update_scale(state);
        clamp_scroll(state);
      }
      invalidate(state);
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      invalidate(state);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC target = BeginPaint(window, &paint);
      // EndPaint must follow BeginPaint even when painting throws; otherwise the area stays
      // invalid and the paint state open.
      try {
        if (target) paint_cpu_host(state, target);
      } catch (...) {
        EndPaint(window, &paint);
        throw;
      }
      EndPaint(window, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:
      paint_cpu_host(state, reinterpret_cast<HDC>(wparam));
      // GDI may batch drawing calls; they must be carried out before the sender reads its device
      // context.
      flush_gdi(state, "capture handoff");
      return 0;
    case WM_CLOSE:
      close_window(state);
      return 0;
    case WM_ERASEBKGND:
      // Reports the background as erased, which avoids a flash before WM_PAINT draws over it.
      return 1;
    case WM_NCHITTEST: {
      POINT at{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      ScreenToClient(window, &at);
      // The upper strip, 55 high and 890 wide in design units, counts as caption, so the system
      // moves the window when it is dragged. Points to its right stay client area and reach
      // click_at.
      const bool caption = at.y >= 0 && at.y < to_pixels(55, state.scale_) && at.x >= 0 &&
                           at.x < to_pixels(890, state.scale_);
      return caption ? HTCAPTION : HTCLIENT;
    }
    case WM_SETCURSOR:
      if (LOWORD(lparam) == HTCLIENT && state.hovered_control_ == kCreditControl) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return 1;
      }
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = POINT{640, 448};
      return 0;
    case WM_GETDLGCODE:
      // Asks a dialog-style message loop to pass characters on while a number row can take them.
      return typing_row(state) ? DLGC_WANTCHARS : 0;
    case WM_KEYDOWN:
      // Enter and Escape may also arrive as WM_CHAR, where type_character ignores both.
      if (state.editing_ && state.focused_) {
        if (wparam == VK_RETURN) {
          commit_edit(state);
        } else if (wparam == VK_ESCAPE) {
          stop_editing(state);
          state.status_text_.clear();
          invalidate(state);
        }
      }
      return 0;
    case WM_CHAR:
      type_character(state, static_cast<wchar_t>(wparam));
      return 0;
    case WM_TIMER:
      if (wparam == kTickTimer) host_tick(state);
      if (wparam == kAnimationTimer) step_hover_animation(state);
      return 0;
    case WM_MOUSEMOVE: {
      hover_at(state, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
      // Leave tracking ends with each WM_MOUSELEAVE, so it is requested again with every move.
      TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
      TrackMouseEvent(&track);
      return 0;
    }
    case WM_MOUSELEAVE:
      hover_at(state, -1, -1);
      return 0;
    case WM_LBUTTONDOWN:
      click_at(state, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
      return 0;
    case WM_MOUSEWHEEL:
      wheel(state, GET_WHEEL_DELTA_WPARAM(wparam));
      return 0;
    case WM_DPICHANGED:
      dpi_changed(state, wparam, reinterpret_cast<const RECT*>(lparam));
      return 0;
#if defined(VORLA_TEST_SEAMS)
    case kReadInteractionMessage:
      read_interaction(state, *reinterpret_cast<HostInteraction*>(lparam));
      return 1;
    case kSetAllocatorsMessage:
      state.gdi_ = *reinterpret_cast<const CanvasAllocators*>(lparam);
      return 1;
#endif
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

// Brings the scroll position back into range after the window or the rows changed: 300 with a
// largest value of 120 becomes 120.
void clamp_scroll(State& state) {
  const std::vector<size_t> visible = current_rows(state);
  const int32_t largest = largest_scroll(unpinned_rows(state, visible), current_viewport_height(state, visible));
  state.scroll_ = std::max(0, std::min(state.scroll_, largest));
}

void drop_focus(State& state) {
  state.focused_ = false;
  stop_editing(state);
}

LRESULT CALLBACK cpu_host_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The first message to carry the State pointer; it is stored in the window for later calls.
  // Messages that come earlier find none and get the default handling.
  if (message == WM_NCCREATE) {
    auto* state = static_cast<State*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    state->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  }
  auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!state) return DefWindowProcW(window, message, wparam, lparam);
  state->messages_.fetch_add(1);
  // The last message of a window: the link is cut in both directions, so nothing reaches the state
  // through a dead handle.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    state->window_ = nullptr;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // A C++ exception must not travel through the system's frames that called this procedure, so it
  // ends here as a failed host and a closing window.
  try {
    return handle(*state, window, message, wparam, lparam);
  } catch (...) {
    fail_host(*state, 10, 8);
    state->close_requested_.exchange(1);
    // During WM_DESTROY the window is already going down, and a second call would begin that
    // again.
    if (message != WM_DESTROY) DestroyWindow(window);
    return 0;
  }
}

#if defined(VORLA_TEST_SEAMS)
HWND host_window_for_testing(const Window& window) {
  const uint32_t thread = window.status().thread_id;
  if (thread == 0) return nullptr;
  // The window class name holds process and thread id, so several hosts can be told apart.
  const std::wstring name =
      L"VORLA.Launcher.CpuHost." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(thread);
  return FindWindowW(name.c_str(), nullptr);
}

bool read_host_interaction_for_testing(const Window& window, HostInteraction& out) {
  HWND host = host_window_for_testing(window);
  // The answer 1 comes from the handler itself; a window already without its state would give the
  // default 0.
  return host && SendMessageW(host, kReadInteractionMessage, 0, reinterpret_cast<LPARAM>(&out)) == 1;
}

bool set_host_canvas_allocators_for_testing(const Window& window, const CanvasAllocators& allocators) {
  HWND host = host_window_for_testing(window);
  return host && SendMessageW(host, kSetAllocatorsMessage, 0, reinterpret_cast<LPARAM>(&allocators)) == 1;
}
#endif

}  // namespace vorla::launcher::startup::host

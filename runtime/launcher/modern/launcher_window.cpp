// The modern launcher's window procedure, the page switch and the hidden
// lists it keeps in step with the game's dialog.

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runtime/core/log.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_binding.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

// Drives the launcher window from Windows messages. The window procedure finds its LauncherContext
// through the window's user data and hands input to helpers, which change focus, scroll, dropdown,
// page or scale in that context and then mostly ask for a repaint. Choices made here go to Windows
// controls and are announced through notifications, and play, cancel and setup requests go to the
// game's dialogs. The refresh functions work the other way, rebuilding the launcher's combo boxes
// from the host and the game's lists. Hit tests mix two coordinate systems: page rows are in
// device pixels, fixed elements in design units.
constexpr int kVsyncList = 27908;


// Null until WM_NCCREATE has stored the pointer and again after WM_NCDESTROY has cleared it, so
// callers must check the result.
LauncherContext* context_of(HWND window) {
  return reinterpret_cast<LauncherContext*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Right and bottom edges are excluded, so two rows that share an edge never both match one pixel.
bool inside(const PageRow& row, POINT pixel) {
  return pixel.x >= row.left && pixel.x < row.right && pixel.y >= row.top && pixel.y < row.bottom;
}

void flash(LauncherContext& context, LONG left, LONG top, LONG right, LONG bottom) {
  start_press_flash(context, RECT{left, top, right, bottom});
}

// The outer max settles short lists: with three items fewer than kMostDropdownItems the upper
// limit is -3, and the result is still 0.
int clamp_first_item(const LauncherContext& context, int first) {
  return std::max(0, std::min(first, static_cast<int>(context.dropdown_texts.size()) - kMostDropdownItems));
}

// Needs open_dropdown to be a valid row index, since it is used without a check. An item outside
// the list, or one that is not available, is ignored.
void choose_dropdown_item(LauncherContext& context, int item) {
  const PageRow& row = context.page_rows[static_cast<size_t>(context.open_dropdown)];
  const HWND control = row.control;
  if (item >= 0 && static_cast<size_t>(item) < context.dropdown_texts.size() &&
      option_row_available(context, control, item)) {
    select_combo_row_and_notify(control, item);
    handle_launcher_control_change(context, control);
  }
}

// Tests run from the most specific claim to the least: an open dropdown takes the click wherever
// it lands, then sidebar rows, the fixed elements and finally the list rows. Each match returns,
// so moving a block changes which element wins.
void click(LauncherContext& context, POINT pixel) {
  SetFocus(context.own_window);
  // Dividing by the scale gives design units: at a scale of 1.5, pixel 300 becomes 200. The
  // original pixel is kept for the page rows.
  const int x = static_cast<int>(pixel.x / context.dpi_scale);
  const int y = static_cast<int>(pixel.y / context.dpi_scale);
  if (context.open_dropdown >= 0) {
    const RECT r = dropdown_rect(context);
    // Items are 32 units high below a 2 unit border. A click 70 units below the top gives (70 - 2)
    // / 32 = 2, and with dropdown_first at 4 that is item 6.
    if (x >= r.left + 3 && x < r.right && y >= r.top + 2 && y < r.bottom - 2)
      choose_dropdown_item(context, (y - r.top - 2) / 32 + context.dropdown_first);
    // Any click closes the list, so one outside it dismisses the list without reaching what lies
    // beneath.
    context.open_dropdown = -1;
    repaint_launcher(context);
    return;
  }
  for (size_t i = 0; i < context.page_rows.size(); ++i) {
    if (context.page_rows[i].sidebar && inside(context.page_rows[i], pixel)) {
      activate_page_row(context, static_cast<int32_t>(i));
      return;
    }
  }
  const LauncherHostDescription& host = launcher_host_description();
  if (host.credit_link && x >= 28 && x <= 191 && y >= 614 && y <= 641) {
    flash(context, 28, 614, 192, 654);
    const auto result =
        reinterpret_cast<intptr_t>(ShellExecuteW(context.own_window, L"open", host.credit_link, nullptr, nullptr,
                                                 SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32; smaller values are error codes.
    if (result <= 32)
      log_message(LogLevel::Error, "Launcher credit URL could not be opened: code=%lld", static_cast<long long>(result));
    return;
  }
  // Must come before the minimise test, because x above 945 also satisfies x above 900.
  if (y < 52 && x > 945) {
    // Goes through this window's own WM_CLOSE handler, which asks a dialog to cancel instead of
    // destroying the window.
    SendMessageW(context.own_window, WM_CLOSE, 0, 0);
    return;
  }
  if (y < 52 && x > 900) {
    ShowWindow(context.own_window, SW_MINIMIZE);
    return;
  }
  const int pages = launcher_page_count();
  // Tabs repeat every 54 units from 150. A click at y = 260 gives (260 - 150) / 54 = 2, and the
  // flash then covers 258 to 302.
  if (x < 214 && y >= 150 && y < 150 + 54 * pages) {
    const int page = std::min((y - 150) / 54, pages - 1);
    select_launcher_page(context, page);
    flash(context, 16, 150 + 54 * page, 215, 194 + 54 * page);
    return;
  }
  if (y >= 632 && y <= 679 && x >= 565) {
    // The split is at 758 alone, so the gap between the two flash rectangles, 740 to 757, counts
    // as the left button.
    const bool primary = x >= 758;
    if (primary)
      flash(context, 758, 632, 946, 674);
    else
      flash(context, 565, 632, 740, 674);
    forward_launcher_play(context, primary);
    return;
  }
  context.focus_cues = 0;
  // Row rectangles move with scrolling, so this keeps a row from taking a click outside the list's
  // viewport.
  if (y < 150 || y >= 150 + content_viewport_height(context)) return;
  for (size_t i = 0; i < context.page_rows.size(); ++i) {
    const PageRow& row = context.page_rows[i];
    if (row.sidebar || row.kind == kRowStatic || !inside(row, pixel)) continue;
    // Focus and the tooltip text are set before the switch test below, so a click anywhere on a
    // row selects it even if nothing is toggled.
    context.focused_row = static_cast<int32_t>(i);
    const wchar_t* tooltip = row_tooltip_text(row);
    context.status_text = tooltip ? tooltip : L"";
    if (row.kind == kRowCheckBox || row.kind == kRowOption) {
      // Check box and option rows change only when the switch itself is hit. Its rectangle is
      // fixed horizontally and follows the row's top vertically.
      const RECT toggle{to_device(context, 879), to_device(context, 13) + row.top, to_device(context, 927),
                        to_device(context, 33) + row.top};
      if (!PtInRect(&toggle, pixel)) {
        repaint_launcher(context);
        return;
      }
    }
    activate_page_row(context, static_cast<int32_t>(i));
    return;
  }
}

// Places the focused row 200 below the top of the list where the scroll range allows. Clearing
// typing makes the next digit start a new number instead of extending the old one.
void scroll_to_focus(LauncherContext& context) {
  context.typing = 0;
  context.open_dropdown = -1;
  context.scroll_offset = std::clamp(context.focused_row * kRowPitch - 200, 0, largest_list_scroll(context));
}

void move_focus(LauncherContext& context, int direction) {
  const int count = static_cast<int>(context.page_rows.size());
  if (count == 0) return;
  int row = context.focused_row;
  for (int tried = 0; tried < count; ++tried) {
    // Adding count before the second remainder wraps negative values: with five rows, moving up
    // from row 0 gives (-1 + 5) % 5 = 4. If every row is static, the loop ends after count steps,
    // back where it began.
    row = ((row + direction) % count + count) % count;
    if (context.page_rows[static_cast<size_t>(row)].kind != kRowStatic) break;
  }
  context.focused_row = row;
  scroll_to_focus(context);
}

// Applies the new choice at once instead of waiting for confirmation. The caller must have checked
// open_dropdown. Starting the view at row - 3 leaves three items visible above the selection,
// except near the ends of the list.
void step_dropdown(LauncherContext& context, int direction) {
  const HWND control = context.page_rows[static_cast<size_t>(context.open_dropdown)].control;
  const int row = step_combo_row(control, direction);
  select_combo_row_and_notify(control, row);
  handle_launcher_control_change(context, control);
  context.dropdown_first = clamp_first_item(context, row - 3);
}

// Gives null when the index has no row, for example on an empty page where focused_row is still 0.
const PageRow* focused_row(const LauncherContext& context) {
  const int32_t row = context.focused_row;
  return row >= 0 && static_cast<size_t>(row) < context.page_rows.size() ? &context.page_rows[static_cast<size_t>(row)]
                                                                        : nullptr;
}

// Returns true for each key it deals with, even when nothing changes, so that the window procedure
// does not pass it on to the default handling.
bool key_down(LauncherContext& context, WPARAM key) {
  context.focus_cues = 1;
  const bool control_key = GetKeyState(VK_CONTROL) < 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  // The upper bound matters because step_dropdown indexes page_rows without checking.
  const bool open = context.open_dropdown >= 0 &&
                    static_cast<size_t>(context.open_dropdown) < context.page_rows.size();
  switch (key) {
    case VK_UP:
    case VK_DOWN:
      if (open)
        step_dropdown(context, key == VK_UP ? -1 : 1);
      else
        move_focus(context, key == VK_UP ? -1 : 1);
      break;
    case VK_RETURN:
      // Closing is enough here, since the arrow keys have already selected the item and sent its
      // notification.
      if (open)
        context.open_dropdown = -1;
      else if (control_key)
        forward_launcher_play(context, true);
      else
        activate_page_row(context, context.focused_row);
      break;
    case VK_SPACE:
      if (open)
        context.open_dropdown = -1;
      else
        activate_page_row(context, context.focused_row);
      break;
    case VK_TAB:
      if (control_key) {
        const int pages = launcher_page_count();
        // Same wrap as in move_focus: with four pages, Ctrl+Shift+Tab on page 0 gives (-1 + 4) % 4
        // = 3.
        select_launcher_page(context, ((context.current_page + (shift ? -1 : 1)) % pages + pages) % pages);
      } else {
        move_focus(context, shift ? -1 : 1);
      }
      break;
    case VK_ESCAPE:
      // Escape undoes one level at a time: first the dropdown, then the settings dialog on pages 1
      // and 2 if it exists, otherwise back to page 0.
      if (open)
        context.open_dropdown = -1;
      else if (context.original_settings_dialog && (context.current_page == 1 || context.current_page == 2))
        forward_launcher_play(context, false);
      else
        select_launcher_page(context, 0);
      break;
    case VK_LEFT:
    case VK_RIGHT: {
      const PageRow* row = focused_row(context);
      const int direction = key == VK_LEFT ? -1 : 1;
      if (!row || !row->control || !IsWindowEnabled(row->control)) break;
      if (row->kind == kRowSlider) {
        step_track_bar(context, row->control, direction);
      } else if (row->kind == kRowChoice || row->kind == kRowStepped) {
        const HWND control = row->control;
        // An empty list has no row to step to, so selection is skipped, but the change handler
        // still runs.
        if (SendMessageW(control, CB_GETCOUNT, 0, 0) > 0) select_combo_row_and_notify(control, step_combo_row(control, direction));
        handle_launcher_control_change(context, control);
      }
      break;
    }
    default:
      return false;
  }
  repaint_launcher(context);
  return true;
}

// Accepts digits and backspace for an enabled number row; false sends the character to the default
// handling. The first key replaces the old value: with 1920 shown, typing 8 gives 8 and then 0
// gives 80. A backspace as first key empties the field. Digits are dropped once the text holds
// five characters.
bool typed(LauncherContext& context, wchar_t character) {
  const PageRow* row = focused_row(context);
  const bool digit = character >= L'0' && character <= L'9';
  if (!row || row->kind != kRowNumber || !row->control || !IsWindowEnabled(row->control) ||
      (!digit && character != L'\b'))
    return false;
  std::wstring text = read_window_text_plain(row->control);
  if (!context.typing) {
    text.clear();
    context.typing = 1;
  }
  if (character == L'\b') {
    if (!text.empty()) text.pop_back();
  } else if (text.size() < 5) {
    text.push_back(character);
  }
  SetWindowTextW(row->control, text.c_str());
  repaint_launcher(context);
  return true;
}

// A positive delta means the wheel turned away from the user, so it is subtracted to move towards
// the top. One notch moves an open dropdown by three items, or the page by one row.
void wheel(LauncherContext& context, int delta) {
  context.press_pulse.intensity = 0;
  const int notches = delta / WHEEL_DELTA;
  if (context.open_dropdown >= 0)
    context.dropdown_first = clamp_first_item(context, context.dropdown_first - 3 * notches);
  else
    context.scroll_offset = std::clamp(context.scroll_offset - kRowPitch * notches, 0, largest_list_scroll(context));
  repaint_launcher(context);
}

// Stops exactly at the target and never overshoots it, whatever the step.
float towards(float value, float target, float step) {
  return value < target ? std::min(target, value + step) : std::max(target, value - step);
}

void animate(LauncherContext& context) {
  const uint64_t now = GetTickCount64();
  // The step follows elapsed time, not the number of timer ticks: 15 ms gives 0.1, so a full hover
  // fade takes 150 ms. After a long pause the cap finishes it in one step.
  const float step = std::min(1.0f, static_cast<float>(now - context.animation_clock) / 150.0f);
  context.animation_clock = now;
  bool settled = true;
  for (size_t i = 0; i < context.page_rows.size(); ++i) {
    const float target = static_cast<int32_t>(i) == context.hovered_row ? 1.0f : 0.0f;
    float& value = context.page_rows[i].hover;
    value = towards(value, target, step);
    settled = settled && std::fabs(value - target) <= 0.001f;
  }
  for (size_t i = 0; i < context.hover_animation.size(); ++i) {
    const float target = static_cast<int32_t>(i) == context.hot_element ? 1.0f : 0.0f;
    float& value = context.hover_animation[i];
    value = towards(value, target, step);
    settled = settled && std::fabs(value - target) <= 0.001f;
  }
  // Fades at 0.6 of the hover speed, about 250 ms from full strength. The max yields an exact
  // zero, which the equality test below depends on.
  context.press_pulse.intensity = std::max(0.0f, context.press_pulse.intensity - step * 0.6f);
  repaint_launcher(context);
  // The timer runs until every hover value has reached its target and the flash is gone, so an
  // idle window does not keep repainting.
  if (settled && context.press_pulse.intensity == 0) {
    KillTimer(context.own_window, 1);
    context.animation_clock = 0;
  }
}

void dpi_changed(LauncherContext& context, WPARAM wparam, const RECT& suggested) {
  context.press_pulse.intensity = 0;
  // The high word carries the new DPI, and 96 is a scale of 1: 144 gives 1.5. If the monitor
  // cannot be queried, this value is used without fitting it to the work area.
  float scale = static_cast<float>(HIWORD(wparam)) / 96.0f;
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (GetMonitorInfoW(MonitorFromRect(&suggested, MONITOR_DEFAULTTONEAREST), &info))
    scale = fit_launcher_scale(scale, info.rcWork);
  // Stored before SetWindowPos, which can send WM_SIZE before it returns; resized() then compares
  // against the new scale and not the old one.
  context.dpi_scale = scale;
  create_launcher_fonts(context);
  // Takes the position Windows suggests, but computes the size from the design size so that it
  // matches the fitted scale.
  SetWindowPos(context.own_window, nullptr, suggested.left, suggested.top,
               static_cast<int>(std::lround(kDesignWidth * scale)), static_cast<int>(std::lround(kDesignHeight * scale)),
               SWP_NOZORDER | SWP_NOACTIVATE);
  repaint_launcher(context);
}

void resized(LauncherContext& context, WPARAM kind, LPARAM size) {
  const int width = LOWORD(size);
  const int height = HIWORD(size);
  // A minimised window reports no usable size. Going on would set the scale to zero, and the hit
  // tests divide by it.
  if (kind == SIZE_MINIMIZED || width == 0 || height == 0) return;
  // The smaller ratio wins so the whole design fits: 0.9 of the height and 0.8 of the width gives
  // 0.8. Tiny differences are ignored below, which saves rebuilding the fonts.
  const float scale = std::min(static_cast<float>(height) / kDesignHeight, static_cast<float>(width) / kDesignWidth);
  if (std::fabs(scale - context.dpi_scale) <= 0.001f) return;
  context.dpi_scale = scale;
  create_launcher_fonts(context);
  repaint_launcher(context);
}

POINT point_of(LPARAM lparam) {
  // The casts to short keep the sign. Screen coordinates are negative on a monitor left of or
  // above the primary one, and 0xFFF6 must become -10, not 65526.
  return POINT{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
}

}  // namespace

LRESULT CALLBACK modern_launcher_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* context = static_cast<LauncherContext*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    // Stores the creation parameter for context_of. Messages that arrive before this get the
    // default handling.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
    if (context) context->own_window = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  LauncherContext* context = context_of(window);
  if (!context) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_SIZE:
      resized(*context, wparam, lparam);
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      repaint_launcher(*context);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      const HDC target = BeginPaint(window, &paint);
      paint_modern_launcher(*context, target);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:
      paint_modern_launcher(*context, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is already erased, so Windows does not fill it before each paint and
      // cause flicker.
      return 1;
    case WM_CLOSE:
      // The window does not destroy itself here. Cancel goes to the settings dialog if there is
      // one, otherwise to the game dialog, and cancel_posted is set in the first case alone.
      if (context->original_settings_dialog) {
        context->cancel_posted = 1;
        PostMessageW(context->original_settings_dialog, WM_COMMAND, IDCANCEL, 0);
      } else if (context->game_dialog) {
        PostMessageW(context->game_dialog, WM_COMMAND, IDCANCEL, 0);
      }
      return 0;
    case WM_SETCURSOR:
      if (LOWORD(lparam) == HTCLIENT && context->hot_element == 18) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        // A nonzero result stops further processing, which would otherwise put the normal cursor
        // back.
        return 1;
      }
      break;
    case WM_NCHITTEST: {
      POINT point = point_of(lparam);
      // Hit-test positions arrive in screen coordinates, unlike those of mouse clicks.
      ScreenToClient(window, &point);
      const int x = static_cast<int>(point.x / context->dpi_scale);
      const int y = static_cast<int>(point.y / context->dpi_scale);
      // Reporting a caption lets Windows drag the window by its top strip. The strip ends at 890
      // so that the minimise and close areas, which begin past 900, still receive ordinary clicks.
      return y < 55 && x < 890 ? HTCAPTION : HTCLIENT;
    }
    case WM_GETDLGCODE:
      // Without this, a dialog-style message loop would keep Tab, Enter, Escape and the arrow keys
      // for itself and key_down would not see them.
      return DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
      if (key_down(*context, wparam)) return 0;
      break;
    case WM_CHAR:
      if (typed(*context, static_cast<wchar_t>(wparam))) return 0;
      break;
    case WM_TIMER:
      if (wparam == 1) animate(*context);
      return 0;
    case WM_MOUSEMOVE: {
      context->focus_cues = 0;
      const POINT point = point_of(lparam);
      update_launcher_hover(*context, &point);
      // A leave request is used up once WM_MOUSELEAVE has been sent, so it is renewed on every
      // move. Without it the last hover highlight would stay on.
      TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window, 0};
      TrackMouseEvent(&track);
      return 0;
    }
    case WM_MOUSELEAVE:
      update_launcher_hover(*context, nullptr);
      return 0;
    case WM_LBUTTONDOWN:
      click(*context, point_of(lparam));
      return 0;
    case WM_MOUSEWHEEL:
      wheel(*context, GET_WHEEL_DELTA_WPARAM(wparam));
      return 0;
    case WM_DPICHANGED:
      dpi_changed(*context, wparam, *reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_NCDESTROY:
      context->own_window = nullptr;
      // Messages after this find no context and get the default handling, so the context is no
      // longer reached through this window.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    case kResynchroniseMessage:
      // Import comes first so that the rebuilt rows show the game's current choices.
      import_game_dialog_choices(*context);
      rebuild_launcher_page(*context);
      return 0;
    case kRepeatPlayMessage:
      forward_launcher_play(*context, true);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Resets the view and rebuilds the page, then, for pages 1 and 2, asks the game to open its
// settings dialog. The request is skipped if that dialog exists or the phase is neither 0 nor 5,
// which prevents a second request while one is pending.
void select_launcher_page(LauncherContext& context, int32_t page) {
  context.current_page = page;
  context.scroll_offset = 0;
  context.focused_row = 0;
  context.status_text.clear();
  rebuild_launcher_page(context);
  const bool original = page == 1 || page == 2;
  const int32_t phase = context.original_settings_phase;
  if (!original || context.original_settings_dialog || (phase != 0 && phase != 5)) return;
  // Imitates a click on the game's setup button. Posting returns at once, so the launcher does not
  // wait for the game to handle it.
  if (PostMessageW(context.game_dialog, WM_COMMAND, MAKEWPARAM(kGameSetup, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(context.game_dialog, kGameSetup)))) {
    context.original_settings_phase = 1;
  } else {
    // Phase 5 passes the test above, so choosing the page again retries the request.
    context.original_settings_phase = 5;
    context.status_text = owner_text(OwnerText::kCouldNotOpenOriginal);
  }
}

// Settles which graphics backend applies to the selected adapter, tells the host, then rebuilds
// the API list to match. It does nothing unless the list and the host callbacks it cannot do
// without are present.
void refresh_api_choice(LauncherContext& context) {
  // Configuration mode binds the owner's graphics selection instead.
  if (context.configuration) {
    apply_renderer_choice(context);
    return;
  }
  const LauncherHostDescription& host = launcher_host_description();
  if (!context.api_combo || !host.vulkan_backend_selected || !host.adapter_supports_vulkan ||
      !host.select_graphics_backend)
    return;
  // Read before the switch below, so the current vsync row is saved under the backend it belongs
  // to: index 1 for Vulkan, 0 for native.
  const bool was_vulkan = host.vulkan_backend_selected();
  const HWND vsync = GetDlgItem(context.embedded_settings_dialog, kVsyncList);
  if (vsync)
    context.remembered_vsync_rows[was_vulkan ? 1 : 0] = static_cast<int32_t>(SendMessageW(vsync, CB_GETCURSEL, 0, 0));
  const int adapter = selected_game_adapter_index(context);
  const uint32_t adapter_index = static_cast<uint32_t>(adapter);
  const bool available = host.adapter_supports_vulkan(adapter_index);
  // The user's wish in vulkan_selected is left unchanged when the adapter lacks Vulkan, so it
  // applies again once a capable adapter is selected.
  const bool vulkan = available && context.vulkan_selected;
  // On refusal the function leaves before touching the list, which keeps showing its earlier
  // contents.
  if (!host.select_graphics_backend(vulkan ? 1 : 0, adapter_index)) {
    log_message(LogLevel::Error, "Launcher API selection refused: adapter=%u Vulkan=%u", adapter_index, vulkan ? 1u : 0u);
    return;
  }
  SendMessageW(context.api_combo, CB_RESETCONTENT, 0, 0);
  if (available) SendMessageW(context.api_combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Vulkan (Default)"));
  const wchar_t* native = host.native_renderer_label ? host.native_renderer_label : L"DirectX 8 (Native)";
  SendMessageW(context.api_combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(native));
  // Row numbers depend on what was added: with Vulkan available it is row 0 and native is row 1;
  // without it, native is row 0 and the box is disabled as there is nothing to choose.
  SendMessageW(context.api_combo, CB_SETCURSEL, available && !vulkan ? 1 : 0, 0);
  EnableWindow(context.api_combo, available ? TRUE : FALSE);
  // Vsync choices are rebuilt only when the backend really changed, using the row remembered for
  // the new one.
  if (vulkan != was_vulkan && host.refresh_vsync_choices && context.embedded_settings_dialog)
    host.refresh_vsync_choices(context.embedded_settings_dialog, context.remembered_vsync_rows[vulkan ? 1 : 0]);
  if (vulkan) fill_modern_gpu_list(context);
  log_message(LogLevel::Debug, "Launcher API: adapter=%u Vulkan_available=%u selected=%s enabled=%u", adapter_index,
              available ? 1u : 0u, vulkan ? "Vulkan" : "Native", available ? 1u : 0u);
}

// Copies the game's 32-bit modes into a shorter list, leaving out repeated sizes and shapes that
// differ from the desktop. resolution_rows holds, for each row shown, its index in the game's
// list, so the two must be cleared and filled together.
void refresh_resolution_choices(LauncherContext& context) {
  if (!context.resolution_combo || !context.game_dialog) return;
  const HWND adapters = GetDlgItem(context.game_dialog, kGameAdapterList);
  const DisplayChoice* choice =
      display_choice_for_row(adapters, static_cast<int>(SendMessageW(adapters, CB_GETCURSEL, 0, 0)));
  const uint32_t desktop_width = choice ? choice->width : 0;
  const uint32_t desktop_height = choice ? choice->height : 0;
  context.resolution_rows.clear();
  SendMessageW(context.resolution_combo, CB_RESETCONTENT, 0, 0);
  const HWND modes = GetDlgItem(context.game_dialog, kGameModeList);
  const int game_selection = static_cast<int>(SendMessageW(modes, CB_GETCURSEL, 0, 0));
  const int count = static_cast<int>(SendMessageW(modes, CB_GETCOUNT, 0, 0));
  // Stays -1 if the game's current mode is filtered out; CB_SETCURSEL then leaves the box without
  // a selection.
  int selected = -1;
  for (int i = 0; i < count; ++i) {
    unsigned width = 0, height = 0, bits = 0;
    // The text must yield three numbers, as in 1920 x 1080 x 32; other rows are skipped.
    if (swscanf(read_combo_row_text(modes, i).c_str(), L"%u x %u x %u", &width, &height, &bits) != 3) continue;
    if (bits != 32 || width == 0 || height == 0) continue;
    // Compares aspect ratios by cross-multiplying, which avoids rounding. On a 1920 x 1080
    // desktop, 1280 x 720 gives 1382400 on both sides and stays, while 1024 x 768 gives 1105920
    // against 1474560 and goes. With no display choice, every shape passes.
    if (choice && uint64_t{width} * desktop_height != uint64_t{height} * desktop_width) continue;
    const std::wstring label = std::to_wstring(width) + L" \u00D7 " + std::to_wstring(height);
    const LRESULT existing =
        SendMessageW(context.resolution_combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(label.c_str()));
    if (existing != CB_ERR) {
      // A repeated size gets no row of its own, but if it is the game's current mode, the row
      // already showing that size is selected.
      if (i == game_selection) selected = static_cast<int>(existing);
      continue;
    }
    SendMessageW(context.resolution_combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(label.c_str()));
    // Relies on the combo box appending in order. A sorted box would break the match between its
    // rows and these indexes.
    context.resolution_rows.push_back(i);
    if (i == game_selection) selected = static_cast<int>(context.resolution_rows.size()) - 1;
  }
  SendMessageW(context.resolution_combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
  if (log_level_enabled(LogLevel::Debug))
    log_message(LogLevel::Debug,
                "Launcher modes: native_index=%d display=%u desktop=%ux%u native_count=%lld filtered=%zu selected=%d",
                static_cast<int>(SendMessageW(adapters, CB_GETCURSEL, 0, 0)), choice ? choice->display_number : 0u,
                desktop_width, desktop_height, static_cast<long long>(count), context.resolution_rows.size(), selected);
}

}  // namespace vorla::launcher

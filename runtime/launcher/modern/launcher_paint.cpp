// The modern launcher's geometry, page texts, painting and pointer hit
// testing, all in design units of the 1000 x 700 window.

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "runtime/launcher/canvas/launcher_canvas.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

constexpr int kListTop = 150;
constexpr int kRowHeight = 46;
constexpr int kEntryPitch = 54;
constexpr int kItemHeight = 32;
// Dropdown items use the hot elements 10 to 17, so the link takes the next number.
constexpr int kCreditLink = 18;
constexpr int kPercentControl = 27918;

// The side column's entry of each page; the titles, subtitles and hints are
// the settings window's page texts.
constexpr std::array<std::array<const wchar_t*, 2>, 6> kPageEntries{{
    {L"Play", L"Играть"},
    {L"Graphics", L"Графика"},
    {L"Sound", L"Звук"},
    {L"Display", L"Экран"},
    {L"Overhaul", L"Улучшения"},
    {L"Input", L"Управление"},
}};

// The column of kPageEntries to read: 1 for Russian, 0 for any other language.
size_t language() { return current_ui_language() == kLanguageRussian ? 1 : 0; }

uint32_t rgb(int r, int g, int b) { return RGB(r, g, b); }

// The eased weight of a hover value.
float eased(float a) { return 3 * a * a - 2 * a * a * a; }

// The product is cut towards zero, so the channel moves from base at t = 0 to base + delta at t =
// 1. With base 28, delta 15 and t = 0.5 it is 28 + 7 = 35.
int channel(int base, int delta, float t) { return base + static_cast<int>(delta * t); }

// The three deltas are the way to the final colour, not the final colour itself. Each base plus
// its delta has to stay within 0 to 255, because nothing clamps it here.
uint32_t moving(int r, int g, int b, int dr, int dg, int db, float t) {
  return rgb(channel(r, dr, t), channel(g, dg, t), channel(b, db, t));
}

// The canvas with the context's allocators.
struct Painter {
  Painter(LauncherContext& context, HDC target)
      : context(context),
        allocators{context.create_compatible_dc, context.create_compatible_bitmap, context.select_object, false},
        canvas(allocators) {
    canvas.begin(context.own_window, target);
  }
  // Edges are converted, not widths, so two shapes that share a design coordinate also share the
  // device pixel and leave no seam at fractional scales.
  int d(double v) const { return to_device(context, v); }
  void fill(int l, int t, int r, int b, uint32_t colour) { canvas.fill_rect(d(l), d(t), d(r), d(b), colour); }
  void gradient(int l, int t, int r, int b) { canvas.fill_gradient(d(l), d(t), d(r), d(b)); }
  void text(LauncherFont font, int l, int t, int r, int b, std::wstring_view s, uint32_t colour,
            uint32_t format = kTextSingleLeft) {
    canvas.draw_fitted_text(context.fitted_fonts, context.fonts[font], d(l), d(t), d(r), d(b), s, colour, format);
  }
  // `element` is the same number update_launcher_hover stores in hot_element, and it indexes the
  // animation values directly.
  float hot(int element) const { return eased(context.hover_animation[static_cast<size_t>(element)]); }

  // Members are initialised in the order they are declared, and the canvas is built from the
  // allocators, so they must stay ahead of it.
  LauncherContext& context;
  CanvasAllocators allocators;
  LauncherCanvas canvas;
};

std::wstring selected_text(HWND combo) {
  return combo ? combo_row_display_text(combo, static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0))) : L"";
}

std::wstring row_value(const PageRow& row) {
  // Number rows hold their value as window text; the other kinds that come here hold it as the
  // selected row of a combo box.
  std::wstring value = row.kind == kRowNumber ? read_window_text_plain(row.control) : selected_text(row.control);
  if (value.empty()) value = localized(L"None", L"Нет");
  if (GetDlgCtrlID(row.control) == kPercentControl) value += L"%";
  if (row.kind == kRowStepped) value += L"  >";
  return value;
}

void paint_list_row(Painter& p, const PageRow& row, int top, bool focused) {
  const float h = row.hover;
  // Static rows return before anything below asks a control for its state, and they show neither
  // hover nor focus.
  if (row.kind == kRowStatic) {
    p.text(kFontSmall, 269, top, 899, top + kRowHeight, row.label, rgb(143, 152, 160));
    p.fill(254, top + 45, 946, top + 46, rgb(45, 50, 56));
    return;
  }
  // A row without a control, such as one that only starts an action, counts as enabled.
  const bool enabled = !row.control || IsWindowEnabled(row.control);
  p.fill(254, top, 946, top + kRowHeight, moving(28, 31, 36, 15, 17, 19, h));
  // The accent bar grows from the row's middle as the hover value rises. At h = 0.5 it runs from
  // top + 6 to top + 40 and is 1 unit wide; at h = 1 it fills all 46 units and is 3 wide.
  if (h > 0.01f) {
    const int y0 = top + static_cast<int>(12 * (1 - h));
    p.fill(254, y0, 254 + std::max(1, static_cast<int>(3 * h)), y0 - static_cast<int>(24 * (1 - h)) + kRowHeight,
           moving(28, 31, 36, 187, 35, 19, h));
  }
  if (focused && p.context.focus_cues)
    p.canvas.draw_focus_rect(p.d(254), p.d(top), p.d(946), p.d(top + kRowHeight));
  const int indent = 269 + static_cast<int>(6 * h);
  // The label's width leaves room for what stands on the right: the switch from 879 on, or the
  // value text from 667 on. Even shifted by the full 6 units the label ends at 855 or 665.
  p.text(kFontLabel, indent, top, indent + (row.kind == kRowCheckBox ? 580 : 390), top + kRowHeight, row.label,
         enabled ? rgb(221, 223, 223) : rgb(98, 104, 111));
  if (row.kind == kRowCheckBox || row.kind == kRowOption) {
    const bool checked = SendMessageW(row.control, BM_GETCHECK, 0, 0) == BST_CHECKED;
    p.fill(879, top + 13, 927, top + 33, checked ? rgb(193, 61, 51) : rgb(65, 70, 77));
    // The knob is 17 units wide and keeps 3 units from the end of the track on either side: 882 to
    // 899 when off, 907 to 924 when on.
    const int knob = checked ? 907 : 882;
    p.fill(knob, top + 16, knob + 17, top + 30, enabled ? rgb(242, 237, 225) : rgb(135, 135, 135));
  } else if (row.kind == kRowSlider) {
    const long position = static_cast<long>(SendMessageW(row.control, TBM_GETPOS, 0, 0));
    p.text(kFontLabel, 667, top, 926, top + kRowHeight, std::to_wstring(position), rgb(238, 231, 212),
           kTextSingleRight);
  } else if (row.kind == kRowChoice || row.kind == kRowNumber || row.kind == kRowStepped) {
    p.text(kFontLabel, 667, top, 926, top + kRowHeight, row_value(row),
           enabled ? rgb(238, 231, 212) : rgb(98, 104, 111), kTextSingleRight);
  }
}

void paint_rows(Painter& p, LauncherContext& context, int viewport) {
  // Cuts off rows that are only partly scrolled into view, so they do not paint over the heading
  // or the texts below the list.
  p.canvas.push_clip(p.d(246), p.d(kListTop), p.d(954), p.d(kListTop + viewport));
  const bool has_focus = GetFocus() == context.own_window;
  for (size_t j = 0; j < context.page_rows.size(); ++j) {
    PageRow& row = context.page_rows[j];
    if (row.sidebar) continue;
    // The row's index in page_rows gives its place, and sidebar rows count in that index. They
    // have to come after the list rows, or they would leave a gap and upset the scroll range,
    // which counts list rows only.
    const int top = kListTop + kRowPitch * static_cast<int>(j) - context.scroll_offset;
    // The rectangle is stored in device pixels before the visibility test, so rows out of view get
    // current values too. update_launcher_hover and dropdown_rect read these fields and depend on
    // a paint having filled them.
    row.left = p.d(254);
    row.top = p.d(top);
    row.right = p.d(946);
    row.bottom = p.d(top + kRowHeight);
    if (top + kRowHeight <= 149 || top > kListTop + viewport) continue;
    paint_list_row(p, row, top, has_focus && context.focused_row == static_cast<int32_t>(j));
  }
  // The sidebar rows stand at 650, below the list's viewport, so the clip must be gone before they
  // are painted.
  p.canvas.pop_clip();
  for (PageRow& row : context.page_rows) {
    if (!row.sidebar) continue;
    row.left = p.d(28);
    row.top = p.d(650);
    row.right = p.d(192);
    row.bottom = p.d(682);
    p.fill(28, 650, 192, 682, moving(28, 31, 36, 15, 17, 19, row.hover));
    p.text(kFontSmall, 36, 650, 164, 682, selected_text(row.control), rgb(238, 231, 212));
    p.text(kFontSmall, 166, 650, 188, 682, L"\u25BE", rgb(143, 152, 160), kTextSingleCentre);
  }
}

void paint_dropdown(Painter& p, const LauncherContext& context) {
  // The index is used unchecked here; paint_modern_launcher calls this only with an open dropdown
  // whose row exists.
  const PageRow& row = context.page_rows[static_cast<size_t>(context.open_dropdown)];
  const RECT r = dropdown_rect(context);
  p.fill(r.left, r.top, r.right, r.bottom, rgb(57, 63, 71));
  const int count = static_cast<int>(context.dropdown_texts.size());
  // Compared with indexes into dropdown_texts below, so those texts must be in the same order as
  // the control's rows.
  const int selected = static_cast<int>(SendMessageW(row.control, CB_GETCURSEL, 0, 0));
  for (int k = 0; k < kMostDropdownItems && context.dropdown_first + k < count; ++k) {
    const int item = context.dropdown_first + k;
    const int top = r.top + kItemHeight * k + 2;
    // The hover belongs to the place on screen, not to the item: with dropdown_first at 5, element
    // 12 lights the third line, which shows item 7.
    const float h = p.hot(10 + k);
    if (item == selected)
      p.gradient(r.left + 3, top, r.right - 3, top + kItemHeight);
    else
      p.fill(r.left + 3, top, r.right - 3, top + kItemHeight, moving(57, 63, 71, 80, 9, -7, h));
    p.text(row.sidebar ? kFontSmall : kFontLabel, r.left + 3 + 10, top, r.right - 3 - 10, top + kItemHeight,
           context.dropdown_texts[static_cast<size_t>(item)], moving(242, 238, 227, 13, 10, 4, h));
  }
}

}  // namespace

// Adding one half before the cut rounds to the nearest pixel: 46 at a scale of 1.25 is 57.5 and
// becomes 58.
int to_device(const LauncherContext& context, double v) { return static_cast<int>(v * context.dpi_scale + 0.5); }

int launcher_page_count() {
  const LauncherHostDescription& host = launcher_host_description();
  return (host.full_page_set ? 6 : 4) + (host.overhaul_page_name ? 1 : 0);
}

std::wstring page_title_text(int32_t page) {
  // Tested before the cast, which would turn a negative page into a huge unsigned number.
  return page < 0 ? std::wstring()
                  : launcher::page_title_text(launcher_host_description(), static_cast<uint32_t>(page),
                                              current_ui_language());
}

std::wstring page_subtitle_text(int32_t page) {
  return page < 0 ? std::wstring() : launcher::page_subtitle_text(static_cast<uint32_t>(page), current_ui_language());
}

std::wstring page_hint_text(int32_t page) {
  return page < 0 ? std::wstring()
                  : launcher::page_hint_text(launcher_host_description(), static_cast<uint32_t>(page),
                                             current_ui_language());
}

const wchar_t* row_tooltip_text(const PageRow& row) {
  const LauncherHostDescription& host = launcher_host_description();
  if (!host.control_tooltip) return nullptr;
  // The game's control takes precedence over the launcher's own, so a row that stands for a game
  // control gets that control's tooltip. With neither, the identifier is 0 and there is no
  // tooltip.
  const uint32_t id = row.game_control ? row.game_control
                                       : static_cast<uint32_t>(row.control ? GetDlgCtrlID(row.control) : 0);
  return id ? host.control_tooltip(id) : nullptr;
}

bool page_has_tooltips(const LauncherContext& context) {
  return std::any_of(context.page_rows.begin(), context.page_rows.end(),
                     [](const PageRow& row) { return row_tooltip_text(row) != nullptr; });
}

int count_list_rows(const LauncherContext& context) {
  return static_cast<int>(std::count_if(context.page_rows.begin(), context.page_rows.end(),
                                        [](const PageRow& row) { return !row.sidebar; }));
}

int content_viewport_height(const LauncherContext& context) {
  // Without tooltips the list may use the space down to 572, or 508 on page 4. With them it
  // shrinks, because the tooltip is painted from 162 to 270 units below the viewport's height: 306
  // ends it at 576, just above the hint at 580, while 358 lets it run on to 628 when there is no
  // hint.
  if (!page_has_tooltips(context)) return context.current_page == 4 ? 358 : 422;
  return !context.status_text.empty() || !page_hint_text(context.current_page).empty() ? 306 : 358;
}

int largest_list_scroll(const LauncherContext& context) {
  // Fewer rows than the viewport holds: nothing to scroll.
  return std::max(0, count_list_rows(context) * kRowPitch - content_viewport_height(context) - 6);
}

RECT dropdown_rect(const LauncherContext& context) {
  // Gives an empty rectangle when nothing is open or when the index no longer fits the page's
  // rows.
  if (context.open_dropdown < 0 || static_cast<size_t>(context.open_dropdown) >= context.page_rows.size()) return {};
  const PageRow& row = context.page_rows[static_cast<size_t>(context.open_dropdown)];
  const int items = static_cast<int>(context.dropdown_texts.size());
  const int c = kItemHeight * std::min(items, kMostDropdownItems);
  // The sidebar's list opens upwards and ends at 650, where its row begins. Three items make c =
  // 96 and the top 550; the 4 extra units are a margin of 2 above and 2 below the items.
  if (row.sidebar) return {28, 646 - c, 192, 650};
  // The stored row edge is in device pixels and is turned back into design units. The limit of 400
  // keeps a full list inside the window: 400 + 8 × 32 + 4 = 660 of 700.
  const int y = std::clamp(static_cast<int>(row.bottom / context.dpi_scale), kListTop, 400);
  return {507, y, 946, y + c + 4};
}

void update_launcher_hover(LauncherContext& context, const POINT* point) {
  const int32_t old_row = context.hovered_row;
  const int32_t old_element = context.hot_element;
  context.hovered_row = -1;
  context.hot_element = -1;
  if (point) {
    // Design units serve the fixed areas and the dropdown; the rows further down are compared in
    // device pixels, as that is how painting stored them.
    const int x = static_cast<int>(point->x / context.dpi_scale);
    const int y = static_cast<int>(point->y / context.dpi_scale);
    const bool open = context.open_dropdown >= 0;
    // While a dropdown is open only its items react; the page entries, buttons and rows beneath it
    // stay unlit.
    if (!open) {
      const LauncherHostDescription& host = launcher_host_description();
      // The entries follow each other without dead space, gap included: y = 210 gives (210 - 150)
      // / 54 = 1, the second entry.
      if (x >= 16 && x <= 213 && y >= kListTop && y < kListTop + kEntryPitch * launcher_page_count())
        context.hot_element = (y - kListTop) / kEntryPitch;
      else if (host.credit_link && x >= 28 && x <= 191 && y >= 614 && y <= 641)
        context.hot_element = kCreditLink;
      else if (y >= 632 && y <= 673 && x >= 565 && x <= 945)
        context.hot_element = x > 757 ? 7 : 6;
      else if (y >= 12 && y <= 47 && x >= 905 && x <= 986)
        context.hot_element = x > 946 ? 9 : 8;
      const int viewport = content_viewport_height(context);
      for (size_t i = 0; i < context.page_rows.size(); ++i) {
        const PageRow& row = context.page_rows[i];
        const bool inside = point->x >= row.left && point->x < row.right && point->y >= row.top && point->y < row.bottom;
        // A row scrolled partly out of view keeps its full rectangle, so the pointer must also lie
        // within the viewport. Sidebar rows stand outside the viewport and are exempt.
        if (!inside || (!row.sidebar && (y < kListTop || y >= kListTop + viewport))) continue;
        context.hovered_row = static_cast<int32_t>(i);
        break;
      }
    } else {
      const RECT r = dropdown_rect(context);
      if (x >= r.left + 3 && x < r.right && y >= r.top + 2 && y < r.bottom - 2) {
        // The items begin 2 units below the list's edge. With r.top = 300 and y = 370 this is 68 /
        // 32 = 2, so the hot element becomes 12.
        const int k = (y - r.top - 2) / kItemHeight;
        const int remaining = static_cast<int>(context.dropdown_texts.size()) - context.dropdown_first;
        if (k < std::min(kMostDropdownItems, remaining)) context.hot_element = 10 + k;
      }
    }
  }
  // Set before the early return, so the tooltip is brought up to date even when the pointer stays
  // on the same row.
  const wchar_t* tooltip =
      context.hovered_row >= 0 ? row_tooltip_text(context.page_rows[static_cast<size_t>(context.hovered_row)]) : nullptr;
  context.tooltip_text = tooltip ? tooltip : L"";
  if (context.hovered_row == old_row && context.hot_element == old_element) return;
  // A clock that already runs is left alone, so a fade in progress does not start over when the
  // pointer moves on.
  if (context.animation_clock == 0) context.animation_clock = GetTickCount64();
  // Setting timer 1 again for the same window replaces it, so repeated moves do not pile up
  // timers.
  SetTimer(context.own_window, 1, 16, nullptr);
  repaint_launcher(context);
}

void paint_modern_launcher(LauncherContext& context, HDC target) {
  const LauncherHostDescription& host = launcher_host_description();
  // The constructor begins the canvas, and end() at the bottom closes it, so all painting has to
  // happen in between. What is painted later covers what came before.
  Painter p(context, target);
  RECT client{};
  GetClientRect(context.own_window, &client);
  // The client size is already in device pixels, so it goes straight to the canvas and not through
  // the Painter, which would scale it again.
  p.canvas.fill_gradient(0, 0, client.right, client.bottom);
  p.fill(0, 0, 214, kDesignHeight, rgb(12, 14, 17));
  p.fill(214, 0, 215, kDesignHeight, rgb(41, 44, 50));
  p.text(kFontTitle, 23, 28, 204, 68, host.title ? host.title : L"", rgb(236, 233, 221));
  p.text(kFontSmall, 24, 69, 205, 93, host.subtitle ? host.subtitle : L"", rgb(132, 139, 145));

  for (int i = 0; i < launcher_page_count(); ++i) {
    const int top = kListTop + kEntryPitch * i;
    const float t = p.hot(i);
    const bool current = i == context.current_page;
    if (current) {
      p.gradient(16, top, 215, top + 44);
      p.fill(16, top + 8, 19, top + 36, rgb(215, 66, 55));
    }
    const int r = current ? 244 : 144, g = current ? 241 : 150, b = current ? 232 : 156;
    const int shift = static_cast<int>(3 * t);
    const wchar_t* entry = i < static_cast<int>(kPageEntries.size()) ? kPageEntries[static_cast<size_t>(i)][language()] : L"";
    // The deltas are taken from the base colour, so the current entry and the others both reach
    // (255, 248, 231) at full hover.
    p.text(kFontLabel, 32 + shift, top, 196 + shift, top + 44, entry, moving(r, g, b, 255 - r, 248 - g, 231 - b, t));
  }
  // The line is painted for every host, but it lights up only where the host has a credit link,
  // since update_launcher_hover tests for one.
  const float credit = p.hot(kCreditLink);
  p.text(kFontSmall, 28, 614, 192, 642, L"Fixed by VORLA", moving(98, 106, 113, 157, 142, 118, credit), kTextWrapped);

  p.text(kFontLargeHeading, 252, 25, 904, 93, page_title_text(context.current_page), rgb(246, 241, 227));
  p.text(kFontText, 254, 95, 884, 125, page_subtitle_text(context.current_page), rgb(137, 144, 152));
  p.text(kFontLabel, 947, 12, 987, 48, L"\u00D7", moving(181, 187, 192, 64, -89, -107, p.hot(9)), kTextSingleCentre);
  p.text(kFontLabel, 905, 12, 941, 48, L"\u2014", moving(181, 187, 192, 74, 61, 39, p.hot(8)), kTextSingleCentre);

  const int viewport = content_viewport_height(context);
  paint_rows(p, context, viewport);

  const int rows = count_list_rows(context);
  // The same sum as in largest_list_scroll, so the bar appears exactly when there is something to
  // scroll.
  if (kRowPitch * rows - 6 > viewport) {
    p.fill(957, kListTop, 959, kListTop + viewport, rgb(45, 50, 56));
    const int range = std::max(1, kRowPitch * rows - 6 - viewport);
    // Spreads the scroll range over the track less the 80 units of the thumb. With ten rows and a
    // viewport of 422 the range is 92: a scroll of 46 puts the thumb at 150 + 171 = 321, and 92
    // puts it at 492, ending at 572 with the track.
    const int thumb = kListTop + (viewport - 80) * context.scroll_offset / range;
    p.fill(957, thumb, 959, thumb + 80, rgb(151, 157, 162));
  }
  if (page_has_tooltips(context)) {
    // With focus cues on, the focused row's tooltip replaces that of the hovered row. Without them
    // it only fills in when no row is hovered and no text is set.
    if (context.focus_cues || (context.hovered_row < 0 && context.tooltip_text.empty())) {
      const bool valid = context.focused_row >= 0 && static_cast<size_t>(context.focused_row) < context.page_rows.size();
      const wchar_t* focused = valid ? row_tooltip_text(context.page_rows[static_cast<size_t>(context.focused_row)])
                                     : nullptr;
      context.tooltip_text = focused ? focused : L"";
    }
    p.text(kFontText, 254, 162 + viewport, 936, 270 + viewport, context.tooltip_text, rgb(160, 167, 175), kTextWrapped);
  }
  // A status text takes the place of the page's hint. content_viewport_height tests the same two
  // texts to leave room for this line, so the conditions must change together.
  const std::wstring hint = context.status_text.empty() ? page_hint_text(context.current_page) : context.status_text;
  if (!hint.empty()) p.text(kFontText, 254, 580, 936, 628, hint, rgb(143, 152, 160), kTextWrapped);

  const float primary = p.hot(7);
  p.fill(758, 632, 946, 674, moving(188, 50, 43, 34, 19, 13, primary));
  // Page 0 starts or leaves the game; the other pages use the same two buttons to save or cancel.
  // Their hot elements, 7 and 6, are the same in both cases.
  const bool start = context.current_page == 0;
  p.text(kFontLabel, 758, 632, 946, 674, start ? localized(L"PLAY", L"ИГРАТЬ") : localized(L"SAVE", L"СОХРАНИТЬ"),
         rgb(255, 246, 233), kTextSingleCentre);
  p.text(kFontLabel, 565, 632, 740, 674, start ? localized(L"Exit", L"Выход") : localized(L"Cancel changes", L"Отменить изменения"),
         moving(159, 166, 173, 96, 82, 58, p.hot(6)), kTextSingleCentre);

  const PressPulse& pulse = context.press_pulse;
  if (pulse.intensity > 0) {
    const float t = eased(pulse.intensity);
    // At least one pixel, so the lines do not vanish at small scales. The pulse's rectangle is
    // passed on without scaling, so it has to be in device pixels.
    const int thickness = std::max(1, static_cast<int>(std::lround(2 * context.dpi_scale)));
    const uint32_t colour = moving(28, 31, 36, 212, 76, 48, t);
    p.canvas.fill_rect(pulse.left, pulse.top, pulse.right, pulse.top + thickness, colour);
    p.canvas.fill_rect(pulse.left, pulse.bottom - thickness, pulse.right, pulse.bottom, colour);
  }
  // Painted last so that the list lies over the rows and buttons it covers. The index is tested
  // against the rows because paint_dropdown relies on it.
  if (context.open_dropdown >= 0 && static_cast<size_t>(context.open_dropdown) < context.page_rows.size())
    paint_dropdown(p, context);
  p.canvas.end();
}

}  // namespace vorla::launcher

/*
 * Paints a window through a GDI memory bitmap and copies the result to the window's device context
 * when the paint ends. `begin` points `draw_` at the target first and moves it to the memory
 * context only once the buffer is complete, so the primitives run the same code with or without a
 * buffer. Each primitive asks `drawing()` first and puts back the context state it changed. Clips
 * are saved context states that must be popped in reverse order, and `end` pops those left over
 * before it copies and releases the buffer.
 */
#include "runtime/launcher/canvas/launcher_canvas.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "runtime/core/log.h"
#include "runtime/launcher/canvas/fitted_fonts.h"

namespace vorla::launcher {
namespace {

// The header names these types without including windows.h, so its hand-written signatures and
// format numbers are compared with the real ones here.
static_assert(std::is_same_v<decltype(&CreateCompatibleDC), CanvasAllocators::CreateCompatibleDcFn>);
static_assert(std::is_same_v<decltype(&CreateCompatibleBitmap), CanvasAllocators::CreateCompatibleBitmapFn>);
static_assert(std::is_same_v<decltype(&SelectObject), CanvasAllocators::SelectObjectFn>);
static_assert(kTextSingleLeft == (DT_END_ELLIPSIS | DT_SINGLELINE | DT_VCENTER));
static_assert(kTextSingleCentre == (kTextSingleLeft | DT_CENTER));
static_assert(kTextSingleRight == (kTextSingleLeft | DT_RIGHT));
static_assert(kTextWrapped == DT_WORDBREAK);

// A COLORREF holds blue, green, red from the high byte down: red 0x13, green 0x15, blue 0x19, each
// within the range of the corner colours below.
constexpr COLORREF kGradientFallback = 0x191513;

// The background's corners: top-left, top-right, bottom-left, bottom-right.
struct Corner {
  uint8_t red, green, blue;
};
constexpr Corner kGradientCorners[4] = {{0x19, 0x1C, 0x22}, {0x13, 0x15, 0x1A}, {0x16, 0x19, 0x1E}, {0x10, 0x12, 0x16}};

// TRIVERTEX channels are 16 bits wide with the intensity in the high byte, so 0x19 becomes 0x1900.
TRIVERTEX vertex(LONG x, LONG y, const Corner& corner) {
  return {x, y, static_cast<COLOR16>(corner.red << 8), static_cast<COLOR16>(corner.green << 8),
          static_cast<COLOR16>(corner.blue << 8), 0};
}

}  // namespace

CanvasAllocators system_canvas_allocators() {
  CanvasAllocators allocators;
  allocators.create_compatible_dc = &CreateCompatibleDC;
  allocators.create_compatible_bitmap = &CreateCompatibleBitmap;
  allocators.select_object = &SelectObject;
  return allocators;
}

// The flag lives in the allocators, which outlast a single paint's canvas when shared, so a window
// that fails at each repaint logs one line.
void report_canvas_failure(CanvasAllocators& allocators, uint32_t stage, unsigned long code) {
  if (allocators.failure_logged) return;
  allocators.failure_logged = true;
  log_message(LogLevel::Error, "Launcher CPU canvas allocation failed: stage=%u win32=%lu direct_gdi=1", stage, code);
}

// An earlier paint is finished first. `target_` is set only after the checks, so a rejected call
// leaves `end` with nothing to do, while a later allocation failure returns with `draw_` still on
// the target.
void LauncherCanvas::begin(HWND window, HDC target) {
  end();
  RECT client{};
  if (!target || !window || !GetClientRect(window, &client) || client.right <= client.left ||
      client.bottom <= client.top)
    return;
  target_ = target;
  draw_ = target;
  client_width_ = client.right - client.left;
  client_height_ = client.bottom - client.top;
  target_saved_ = SaveDC(target);

  // GDI calls do not set an error code on each failure; clearing it keeps an unrelated older code
  // out of the log.
  SetLastError(0);
  memory_ = allocators_.create_compatible_dc ? allocators_.create_compatible_dc(target) : nullptr;
  if (!memory_) {
    report_canvas_failure(allocators_, 1, GetLastError());
    return;
  }
  SetLastError(0);
  // The bitmap is made compatible with the target because a new memory context holds a monochrome
  // bitmap and would yield another one.
  bitmap_ = allocators_.create_compatible_bitmap
                ? allocators_.create_compatible_bitmap(target, client_width_, client_height_)
                : nullptr;
  if (!bitmap_) {
    // Read before the release, whose own calls may change the last error.
    const DWORD error = GetLastError();
    release_buffer();
    report_canvas_failure(allocators_, 2, error);
    return;
  }
  SetLastError(0);
  void* previous = allocators_.select_object ? allocators_.select_object(memory_, bitmap_) : nullptr;
  if (!previous || previous == HGDI_ERROR) {
    const DWORD error = GetLastError();
    release_buffer();
    report_canvas_failure(allocators_, 3, error);
    return;
  }
  previous_bitmap_ = previous;
  draw_ = memory_;
}

void LauncherCanvas::release_buffer() {
  // A bitmap cannot be deleted while it is selected into a context, so the original goes back
  // first.
  if (memory_ && previous_bitmap_) SelectObject(memory_, previous_bitmap_);
  if (bitmap_) DeleteObject(bitmap_);
  if (memory_) DeleteDC(memory_);
  memory_ = nullptr;
  bitmap_ = nullptr;
  previous_bitmap_ = nullptr;
}

void LauncherCanvas::end() {
  if (!target_) return;
  while (clip_count_ > 0 || overflow_depth_ > 0) pop_clip();
  // The copy comes after the pops, which need `draw_`, and before the release, which destroys the
  // source.
  if (memory_) BitBlt(target_, 0, 0, client_width_, client_height_, memory_, 0, 0, SRCCOPY);
  release_buffer();
  if (target_saved_ != 0) RestoreDC(target_, target_saved_);
  target_ = nullptr;
  draw_ = nullptr;
  target_saved_ = 0;
  failed_clips_ = 0;
}

// Recolouring the stock DC brush avoids creating and deleting a brush per call. FillRect leaves
// out the right and bottom edges.
void LauncherCanvas::fill_rect(int left, int top, int right, int bottom, uint32_t colour) {
  if (!drawing()) return;
  const COLORREF previous = SetDCBrushColor(draw_, colour);
  const RECT rect{left, top, right, bottom};
  FillRect(draw_, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  if (previous != CLR_INVALID) SetDCBrushColor(draw_, previous);
}

// The gradient spans the client area and the clip selects a part of it, so neighbouring rectangles
// filled in separate calls join without a seam. When the state cannot be saved, clipped or drawn,
// the rectangle gets the flat fallback colour.
void LauncherCanvas::fill_gradient(int left, int top, int right, int bottom) {
  if (!drawing()) return;
  const int saved = SaveDC(draw_);
  bool drawn = false;
  if (saved != 0) {
    if (IntersectClipRect(draw_, left, top, right, bottom) != ERROR) {
      TRIVERTEX vertices[4] = {vertex(0, 0, kGradientCorners[0]), vertex(client_width_, 0, kGradientCorners[1]),
                               vertex(0, client_height_, kGradientCorners[2]),
                               vertex(client_width_, client_height_, kGradientCorners[3])};
      // The two triangles share the diagonal from top-right (1) to bottom-left (2).
      GRADIENT_TRIANGLE triangles[2] = {{0, 1, 2}, {1, 3, 2}};
      drawn = GradientFill(draw_, vertices, 4, triangles, 2, GRADIENT_FILL_TRIANGLE) != FALSE;
    }
    RestoreDC(draw_, saved);
  }
  if (!drawn) fill_rect(left, top, right, bottom, kGradientFallback);
}

// DrawFocusRect inverts pixels, so a second call with the same rectangle erases the first.
void LauncherCanvas::draw_focus_rect(int left, int top, int right, int bottom) {
  if (!drawing()) return;
  const RECT rect{left, top, right, bottom};
  DrawFocusRect(draw_, &rect);
}

// The length is passed along, so `text` needs no terminator. A font that cannot be selected ends
// the call before other state is changed.
void LauncherCanvas::draw_text(HFONT font, int left, int top, int right, int bottom, std::wstring_view text,
                               uint32_t colour, uint32_t format) {
  if (!drawing() || text.empty()) return;
  HGDIOBJ chosen = font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT);
  const HGDIOBJ previous_font = SelectObject(draw_, chosen);
  if (!previous_font || previous_font == HGDI_ERROR) return;
  const COLORREF previous_colour = SetTextColor(draw_, colour);
  const int previous_mode = SetBkMode(draw_, TRANSPARENT);
  RECT rect{left, top, right, bottom};
  DrawTextW(draw_, text.data(), static_cast<int>(text.size()), &rect, format);
  SetBkMode(draw_, previous_mode);
  SetTextColor(draw_, previous_colour);
  SelectObject(draw_, previous_font);
}

int LauncherCanvas::line_width(HFONT font, std::wstring_view text, uint32_t format) {
  const HGDIOBJ previous_font = SelectObject(draw_, font);
  if (!previous_font || previous_font == HGDI_ERROR) return -1;
  RECT rect{};
  // Alignment and ellipsis are dropped so that the whole line is measured: 0x8025 becomes 0x0420,
  // single line plus DT_CALCRECT, which draws nothing.
  const UINT measure = (format & ~(DT_END_ELLIPSIS | DT_CENTER | DT_RIGHT | DT_VCENTER)) | DT_CALCRECT;
  const bool measured = DrawTextW(draw_, text.data(), static_cast<int>(text.size()), &rect, measure) != 0;
  SelectObject(draw_, previous_font);
  return measured ? rect.right - rect.left : -1;
}

HFONT LauncherCanvas::fitting_font(FittedFonts& sizes, HFONT font, int width, std::wstring_view text,
                                   uint32_t format) {
  const int needed = line_width(font, text, format);
  // A failed measurement (-1) counts as fitting. Past this line `needed` exceeds a positive
  // `width`, so it can be divided by.
  if (needed <= width || width <= 0) return font;
  LOGFONTW described{};
  if (GetObjectW(font, sizeof described, &described) != sizeof described) return font;
  // Positive heights are cell heights, negative ones em heights: the sign
  // stays, the size shrinks.
  const long full = std::labs(described.lfHeight);
  // Below 2 there is no smaller size, and the bounds of the clamp would cross.
  if (full < 2) return font;
  const long sign = described.lfHeight < 0 ? -1 : 1;
  const long floor = (full + 1) / 2;
  // Glyph widths follow the size closely but not exactly (hinting): start
  // just above the proportional size and step down until the line fits.
  const long proportional = static_cast<long>(static_cast<long long>(full) * width / needed);
  // For a height of -20, a width of 150 and a needed 200, the proportional size is 15; the search
  // starts at 16, within 10 to 19, and asks for -16.
  long height = std::clamp(proportional + 1, floor, full - 1);
  for (;; --height) {
    // This call may drop the font of the previous step; `line_width` has already deselected it.
    HFONT smaller = sizes.sized(font, sign * height);
    if (!smaller) return font;
    // The floor is returned unmeasured; the format's ellipsis cuts what still does not fit.
    if (height <= floor) return smaller;
    const int measured = line_width(smaller, text, format);
    if (measured <= width) return smaller;
  }
}

void LauncherCanvas::draw_fitted_text(FittedFonts& sizes, HFONT font, int left, int top, int right, int bottom,
                                      std::wstring_view text, uint32_t colour, uint32_t format) {
  if (!drawing() || text.empty()) return;
  HFONT chosen = font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  if (format & DT_SINGLELINE) chosen = fitting_font(sizes, chosen, right - left, text, format);
  draw_text(chosen, left, top, right, bottom, text, colour, format);
}

void LauncherCanvas::push_clip(int left, int top, int right, int bottom) {
  if (!draw_) return;
  // The ninth nested clip is only counted, and so is each push above it, so that pops still pair
  // up. `drawing()` stays false until the count is back at zero.
  if (overflow_depth_ > 0 || clip_count_ == kMostClips) {
    ++overflow_depth_;
    return;
  }
  const int saved = SaveDC(draw_);
  if (saved != 0 && IntersectClipRect(draw_, left, top, right, bottom) != ERROR) {
    clip_saved_[clip_count_++] = saved;
    return;
  }
  if (saved != 0) RestoreDC(draw_, saved);
  // SaveDC returns 0 only on failure, so 0 can mark a clip that was not applied; the pop then
  // lowers the failure count and restores nothing.
  clip_saved_[clip_count_++] = 0;
  ++failed_clips_;
}

void LauncherCanvas::pop_clip() {
  if (overflow_depth_ > 0) {
    --overflow_depth_;
    return;
  }
  if (clip_count_ == 0) return;
  const int saved = clip_saved_[--clip_count_];
  if (saved != 0) {
    RestoreDC(draw_, saved);
  } else {
    --failed_clips_;
  }
}

}  // namespace vorla::launcher

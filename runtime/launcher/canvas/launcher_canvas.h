#pragma once
// The one canvas both launcher windows paint through: a double buffer in a
// memory device context, a few primitives and a bounded stack of clips.
// A paint never fails: without a back buffer it draws straight into the
// window's device context, and a clip that cannot be applied suppresses
// drawing until it is popped, so nothing lands outside the intended region.
// Colours are GDI colour references (red in the low byte).

#include <array>
#include <cstdint>
#include <string_view>

struct HWND__;
struct HDC__;
struct HBITMAP__;
struct HFONT__;

namespace vorla::launcher {

class FittedFonts;

// The system's allocators of a window's back buffer (a test's in their
// place), and whether a failure was logged for the window yet.
struct CanvasAllocators {
  using CreateCompatibleDcFn = HDC__*(__stdcall*)(HDC__*);
  using CreateCompatibleBitmapFn = HBITMAP__*(__stdcall*)(HDC__*, int, int);
  using SelectObjectFn = void*(__stdcall*)(HDC__*, void*);

  CreateCompatibleDcFn create_compatible_dc = nullptr;
  CreateCompatibleBitmapFn create_compatible_bitmap = nullptr;
  SelectObjectFn select_object = nullptr;
  bool failure_logged = false;
};

CanvasAllocators system_canvas_allocators();

// Logs the first allocation failure of a window, at its stage (1 memory
// context, 2 bitmap, 3 selection).
void report_canvas_failure(CanvasAllocators& allocators, uint32_t stage, unsigned long code);

// Text formats the launcher draws with.
inline constexpr uint32_t kTextSingleLeft = 0x8024;    // end ellipsis, single line, centred vertically
inline constexpr uint32_t kTextSingleCentre = 0x8025;  // the same, centred
inline constexpr uint32_t kTextSingleRight = 0x8026;   // the same, right aligned
inline constexpr uint32_t kTextWrapped = 0x0010;       // word break

class LauncherCanvas {
 public:
  explicit LauncherCanvas(CanvasAllocators& allocators) : allocators_(allocators) {}
  ~LauncherCanvas() { end(); }
  LauncherCanvas(const LauncherCanvas&) = delete;
  LauncherCanvas& operator=(const LauncherCanvas&) = delete;

  // Without a target or a non-empty client area every primitive does nothing.
  void begin(HWND__* window, HDC__* target);
  // Pops every clip, copies the back buffer to the target and lets go of it.
  void end();

  void fill_rect(int left, int top, int right, int bottom, uint32_t colour);
  // The launcher's background over the whole client area, clipped to the rectangle.
  void fill_gradient(int left, int top, int right, int bottom);
  void draw_focus_rect(int left, int top, int right, int bottom);
  void draw_text(HFONT__* font, int left, int top, int right, int bottom, std::wstring_view text, uint32_t colour,
                 uint32_t format);
  // A single line wider than its box is drawn at the largest size of its
  // font that fits, down to half the font's size, and only a line that does
  // not fit even then is cut with the format's ellipsis. Word-broken text is
  // drawn as `draw_text` draws it.
  void draw_fitted_text(FittedFonts& sizes, HFONT__* font, int left, int top, int right, int bottom,
                        std::wstring_view text, uint32_t colour, uint32_t format);

  void push_clip(int left, int top, int right, int bottom);
  void pop_clip();

  // Whether primitives draw at all now.
  bool drawing() const { return draw_ && failed_clips_ == 0 && overflow_depth_ == 0; }
  // Whether a back buffer is in use (else drawing goes to the target).
  bool buffered() const { return memory_ != nullptr; }

 private:
  static constexpr size_t kMostClips = 8;

  void release_buffer();
  HFONT__* fitting_font(FittedFonts& sizes, HFONT__* font, int width, std::wstring_view text, uint32_t format);
  // The width of one line of `text` in `font`; -1 when it cannot be measured.
  int line_width(HFONT__* font, std::wstring_view text, uint32_t format);

  CanvasAllocators& allocators_;
  HDC__* target_ = nullptr;
  HDC__* draw_ = nullptr;
  HDC__* memory_ = nullptr;
  HBITMAP__* bitmap_ = nullptr;
  void* previous_bitmap_ = nullptr;
  int client_width_ = 0;
  int client_height_ = 0;
  int target_saved_ = 0;
  std::array<int, kMostClips> clip_saved_{};
  size_t clip_count_ = 0;
  uint32_t failed_clips_ = 0;
  uint32_t overflow_depth_ = 0;
};

}  // namespace vorla::launcher

#pragma once
// The splash's geometry: design units for a 510 x 302 window, scaled by the
// window's DPI, and the endless progress bar. Plain arithmetic, portable.

#include <cstdint>

namespace vorla::splash {

struct Rect {
  int left;
  int top;
  int right;
  int bottom;
};

inline constexpr int kDesignWidth = 510;
inline constexpr int kDesignHeight = 302;

// The integer part of value x scale + 0.5.
int scaled(int value, float scale);
Rect scaled(const Rect& design, float scale);

// The window rectangle centred in a work area (integer division truncating
// toward zero, as the window manager expects for odd remainders).
Rect centred_window(const Rect& work_area, float scale);

// Progress bar in design units: one step every 12 ms, a cycle of 255 steps.
uint32_t progress_phase(uint64_t elapsed_ms);

struct ProgressSegments {
  Rect track;
  Rect segment;
  bool wraps;     // the 45-unit segment re-enters at the left
  Rect wrapped;   // valid only when `wraps`
};
ProgressSegments progress_segments(uint32_t phase);

}  // namespace vorla::splash

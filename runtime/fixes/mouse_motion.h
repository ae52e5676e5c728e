#pragma once
// The raw mouse's settings and its conversion of sensor counts into the
// game's relative motion: the configured resolution and sensitivity, no
// smoothing, fractional motion. Portable: values only.

#include <cstdint>

namespace vorla::fixes {

inline constexpr uint32_t kDefaultMouseDpi = 800;
inline constexpr uint32_t kDefaultMouseSensitivityPercent = 100;

struct MouseSettings {
  uint32_t enabled = 0;  // 0 or 1
  uint32_t dpi = kDefaultMouseDpi;
  uint32_t sensitivity_percent = kDefaultMouseSensitivityPercent;
  uint32_t lock_axes = 1;  // 0 or 1
};
static_assert(sizeof(MouseSettings) == 16);

// A DPI of 100 to 64000 and a percent of 1 to 1000.
bool mouse_settings_valid(const MouseSettings& settings);

struct MouseMotion {
  float x = 0;
  float y = 0;
};

// What the game's relative getters answer for these counts.
struct MouseConversion {
  double time;         // seconds the counts stand for
  uint32_t dpi;
  uint32_t sensitivity_percent;
  float sensitivity_x;  // the game's slider values
  float sensitivity_y;
  float scale;          // the game's motion scale
  bool invert;          // the game's inverted vertical axis
  bool no_invert_form;  // the getter without sensitivity and inversion
};

// Counts at the reference resolution of 800 DPI and a 400 Hz step
// (0.0025 s) give one unit per count; the slider maps 0..1 to 0.1..1.5.
// Zero unless the time is positive and finite, the DPI and percent are in
// range and the floats are finite.
MouseMotion convert_mouse_counts(int64_t x, int64_t y, const MouseConversion& conversion);

}  // namespace vorla::fixes

#pragma once
// The settings window's eased feedback: hover weights that move towards
// their targets over 150 ms, the press pulse that fades over 250 ms, and
// the colours they blend. Free of platform headers.

#include <cstdint>
#include <vector>

namespace vorla::launcher::startup::host {

inline constexpr uint32_t kHoverMilliseconds = 150;

// (3 - 2w) w^2 for a weight w of 0 to 1.
float eased(float weight);

// A GDI colour reference (red in the low byte) whose channels are
// trunc(base + delta * e).
uint32_t animated_colour(int red, int green, int blue, int red_delta, int green_delta, int blue_delta, float e);

struct HoverWeights {
  std::vector<float> rows;
  std::vector<float> controls;
  float press_pulse = 0.0f;
};

// Moves every weight towards its target (1 for the hovered row and
// control, 0 for the others; -1 hovers nothing) by the fraction of the
// hover time that passed, and fades the pulse. True once everything has
// settled, so that the animation may stop.
bool step_hover_weights(HoverWeights& weights, int32_t hovered_row, int32_t hovered_control, uint64_t elapsed_ms);

}  // namespace vorla::launcher::startup::host

/*
 * Moves hover weights and the press pulse forward by elapsed time, and blends colours from an
 * eased weight. Each step changes the caller's weights in place and tells whether the animation
 * has settled. The stored weights stay linear: easing returns a separate value.
 */
#include "runtime/launcher/startup/host_animation.h"

#include <algorithm>
#include <cmath>

namespace vorla::launcher::startup::host {
namespace {

constexpr float kSettled = 0.001f;
// Counted per full hover step, so a pulse of 1 is gone after 150 / 0.6 = 250 ms.
constexpr float kPulseFade = 0.6f;

// Returns whether the weight reached its target (within the settling margin).
bool approach(float& weight, float target, float step) {
  weight = weight < target ? std::min(target, weight + step) : std::max(target, weight - step);
  return std::fabs(weight - target) <= kSettled;
}

uint32_t channel(int base, int delta, float e) {
  // Base 200, delta -50 and e 0.5 give 175. The clamp keeps a channel from spilling into its
  // neighbour's byte.
  const int value = static_cast<int>(std::trunc(static_cast<float>(base) + static_cast<float>(delta) * e));
  return static_cast<uint32_t>(std::clamp(value, 0, 255));
}

}  // namespace

float eased(float weight) {
  const float w = std::clamp(weight, 0.0f, 1.0f);
  return (3.0f - 2.0f * w) * w * w;
}

uint32_t animated_colour(int red, int green, int blue, int red_delta, int green_delta, int blue_delta, float e) {
  return channel(red, red_delta, e) | (channel(green, green_delta, e) << 8) | (channel(blue, blue_delta, e) << 16);
}

bool step_hover_weights(HoverWeights& weights, int32_t hovered_row, int32_t hovered_control, uint64_t elapsed_ms) {
  const float step = std::min(static_cast<float>(elapsed_ms) / kHoverMilliseconds, 1.0f);
  // Combined with &= and not &&, so that every weight still moves after one is found unsettled.
  bool settled = true;
  for (size_t i = 0; i < weights.rows.size(); ++i)
    settled &= approach(weights.rows[i], static_cast<int32_t>(i) == hovered_row ? 1.0f : 0.0f, step);
  for (size_t i = 0; i < weights.controls.size(); ++i)
    settled &= approach(weights.controls[i], static_cast<int32_t>(i) == hovered_control ? 1.0f : 0.0f, step);
  weights.press_pulse = std::max(0.0f, weights.press_pulse - kPulseFade * step);
  return settled && weights.press_pulse == 0.0f;
}

}  // namespace vorla::launcher::startup::host

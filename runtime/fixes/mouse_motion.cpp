/*
 * Scales raw sensor counts to the game's motion units by a DPI and time factor, then applies
 * sensitivity, scale and inversion unless the plain form is asked for.
 */
#include "runtime/fixes/mouse_motion.h"

#include <cmath>

namespace vorla::fixes {
namespace {

constexpr double kReferenceDpi = 800.0;
constexpr double kReferenceStep = 0.0025;  // seconds

float slider_factor(float sensitivity) { return sensitivity * 1.4f + 0.1f; }

}  // namespace

bool mouse_settings_valid(const MouseSettings& settings) {
  return settings.dpi >= 100 && settings.dpi <= 64000 && settings.sensitivity_percent >= 1 &&
         settings.sensitivity_percent <= 1000;
}

MouseMotion convert_mouse_counts(int64_t x, int64_t y, const MouseConversion& c) {
  // The 1 and the final 0 are filler: the range check looks at DPI and percent alone.
  const MouseSettings range{1, c.dpi, c.sensitivity_percent, 0};
  if (!(c.time > 0) || !std::isfinite(c.time) || !mouse_settings_valid(range) || !std::isfinite(c.sensitivity_x) ||
      !std::isfinite(c.sensitivity_y) || !std::isfinite(c.scale))
    return {};
  // At 1600 DPI over 0.005 s, k is 0.5 * 0.5 = 0.25, so 100 counts give 25.
  const double k = (kReferenceDpi / c.dpi) * kReferenceStep / c.time;
  if (c.no_invert_form) return {static_cast<float>(x * k), static_cast<float>(y * k)};
  const double s = c.sensitivity_percent / 100.0 * c.scale;
  const double sign = c.invert ? -1.0 : 1.0;
  return {static_cast<float>(x * k * s * slider_factor(c.sensitivity_x)),
          static_cast<float>(y * k * s * slider_factor(c.sensitivity_y) * sign)};
}

}  // namespace vorla::fixes

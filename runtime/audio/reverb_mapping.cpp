/*
 * Turns EAX listener values into XAudio2 reverb units: seconds to whole milliseconds, hundredths
 * of a decibel to decibels, metres to feet. Delays and room size are limited to what the effect
 * takes, while the remaining fields get fixed values.
 */
#include "runtime/audio/reverb_mapping.h"

#include <algorithm>
#include <cmath>

namespace vorla::audio {
namespace {

// The reverb's equaliser gains are steps of 0..8 where 8 is flat; EAX's decay
// HF ratio, in decades, tilts one shelf down by four steps per decade.
uint8_t eq_step(float x) {
  // Truncation drops part steps: -1.2 becomes -1 and gives 7, -8 or lower gives 0, and zero or
  // above gives the flat 8.
  float steps = std::trunc(x);
  if (steps < -8.0f) steps = -8.0f;
  return static_cast<uint8_t>(steps < 0.0f ? steps + 8.0f : 8.0f);
}

}  // namespace

ReverbParameters convert_eax_listener_to_reverb(const EaxListenerProperties& eax) {
  ReverbParameters r{};
  r.wet_dry_mix = 100.0f;

  float reflections_ms = eax.reflections_delay * 1000.0f;
  if (reflections_ms >= 300.0f) reflections_ms = 299.0f;
  if (reflections_ms < 1.0f) reflections_ms = 1.0f;
  r.reflections_delay = static_cast<uint32_t>(reflections_ms);

  float reverb_ms = eax.reverb_delay * 1000.0f;
  if (reverb_ms >= 85.0f) reverb_ms = 84.0f;
  r.reverb_delay = static_cast<uint8_t>(std::max(reverb_ms, 0.0f));

  r.rear_delay = 5;
  r.side_delay = 5;
  r.position_left = 6;
  r.position_right = 6;
  r.position_matrix_left = 27;
  r.position_matrix_right = 27;
  // Maps 0..1 onto 0..15, rounding down: 0.5 gives 7.
  const auto diffusion = static_cast<uint8_t>(eax.environment_diffusion * 100.0f * 15.0f / 100.0f);
  r.early_diffusion = diffusion;
  r.late_diffusion = diffusion;

  const float decades = std::log10(eax.decay_hf_ratio);
  // From 1 upwards the highs outlast the rest, so the whole decay is stretched and the low shelf
  // cut instead. A ratio of 2 doubles the time and gives -1.2 steps, a low gain of 7; a ratio of
  // 0.5 keeps the time and sets the high gain to 7.
  if (eax.decay_hf_ratio >= 1.0f) {
    r.low_eq_gain = eq_step(-4.0f * decades);
    r.high_eq_gain = 8;
    r.decay_time = eax.decay_time * eax.decay_hf_ratio;
  } else {
    r.low_eq_gain = 8;
    r.high_eq_gain = eq_step(4.0f * decades);
    r.decay_time = eax.decay_time;
  }
  r.low_eq_cutoff = 4;
  r.high_eq_cutoff = 6;

  r.room_filter_freq = 5000.0f;
  r.room_filter_main = static_cast<float>(eax.room) / 100.0f;
  r.room_filter_hf = static_cast<float>(eax.room_hf) / 100.0f;
  r.reflections_gain = static_cast<float>(eax.reflections) / 100.0f;
  r.reverb_gain = static_cast<float>(eax.reverb) / 100.0f;
  r.density = 100.0f;
  r.room_size = std::clamp(eax.environment_size * 3.28084f, 1.0f, 100.0f);
  r.disable_late_field = 0;
  return r;
}

}  // namespace vorla::audio

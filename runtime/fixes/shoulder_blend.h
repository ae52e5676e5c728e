#pragma once
// The fade of the shoot-dodge shoulder correction: 120 ms of smoothstep
// toward 1 while the player shoot-dodges and toward 0 when they stop,
// restarting from the current value whenever the state flips midway.

#include <cstdint>

namespace vorla::fixes {

struct ShoulderBlend {
  float value = 0.0f;
  float start_value = 0.0f;
  bool target = false;  // shoot-dodging
  bool initialised = false;
  uint64_t start_ms = 0;
};

inline constexpr uint64_t kShoulderFadeMs = 120;

// Advances the blend to `now_ms` toward the stored target, then takes the
// requested target (update_shoulder_blend).
void update_shoulder_blend(ShoulderBlend& blend, bool target, uint64_t now_ms);

}  // namespace vorla::fixes

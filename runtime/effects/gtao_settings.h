#pragma once
// The ambient occlusion settings record: what the [Overhaul] and [GTAO]
// sections ask of the effect. Read by the launcher's settings reader, kept
// by the Vulkan device and handed to its renderer as it is.

#include <cstdint>

namespace vorla::launcher {

struct GtaoSettings {
  uint8_t enabled = 0;
  uint8_t allow_fogged_composition = 0;
  uint8_t temporal = 0;
  uint8_t temporal_variance_clamp = 1;
  uint32_t authored_normals = 1;
  uint32_t quality = 2;
  uint32_t resolution_divisor = 1;
  uint32_t view = 0;
  uint32_t denoise_passes = 3;
  uint32_t smooth_radius = 1;
  uint32_t neighborhood_radius = 2;
  float radius = 0.5f;
  float strength = 0.75f;
};
static_assert(sizeof(GtaoSettings) == 40, "the renderer reads the record as 40 bytes");

}  // namespace vorla::launcher

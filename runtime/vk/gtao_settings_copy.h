#pragma once
// The ambient occlusion settings record: what the [Overhaul] and [GTAO]
// sections ask of the effect (read by the launcher's settings reader, kept by
// the Vulkan device), and the renderer's copy of it, unpacked from the IR's
// execution policy that Initialize and Configure carry.

#include <cstdint>

#include "runtime/ir/sub_records.h"

namespace vorla::vk {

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

// Enabled unless the policy forces the effect off; the first setting word is
// the authored-normals switch, the second packs the fogged-composition
// switch (byte 0) and the variance clamp (byte 1).
GtaoSettings gtao_settings_of(const ir::ExecutionPolicy& policy);

}  // namespace vorla::vk

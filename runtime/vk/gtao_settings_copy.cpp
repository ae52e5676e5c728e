/*
 * Unpacks the ambient occlusion fields of an execution policy into the flat settings record,
 * splitting the packed setting word and copying the other values unchecked.
 */
#include "runtime/vk/gtao_settings_copy.h"

namespace vorla::vk {

GtaoSettings gtao_settings_of(const ir::ExecutionPolicy& policy) {
  GtaoSettings settings;
  // Forcing off wins over enabling, and any non-zero `ao_enabled` becomes exactly 1.
  settings.enabled = policy.ao_enabled != 0 && policy.ao_forced_off == 0 ? 1 : 0;
  settings.temporal = policy.ao_temporal;
  settings.authored_normals = policy.ao_setting_words[0];
  // A word of 0x0100 gives composition 0 and clamp 1; bits 16 and up are dropped.
  settings.allow_fogged_composition = static_cast<uint8_t>(policy.ao_setting_words[1] & 0xFF);
  settings.temporal_variance_clamp = static_cast<uint8_t>((policy.ao_setting_words[1] >> 8) & 0xFF);
  settings.quality = policy.ao_quality;
  settings.resolution_divisor = policy.ao_resolution_divisor;
  settings.view = policy.ao_view;
  settings.denoise_passes = policy.ao_denoise_passes;
  settings.smooth_radius = policy.ao_smooth_radius;
  settings.neighborhood_radius = policy.ao_neighborhood_radius;
  settings.radius = policy.ao_radius;
  settings.strength = policy.ao_strength;
  return settings;
}

}  // namespace vorla::vk

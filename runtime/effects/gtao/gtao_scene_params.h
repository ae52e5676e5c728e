#pragma once
// The scene parameters as the IR carries them: the same 116-byte record
// under the command stream's field names.

#include "runtime/effects/gtao/gtao_rules.h"
#include "runtime/ir/effect_scope.h"

namespace vorla::effects {

// The view in which surfaces compose AO in their own pixel programs; the
// other views show the effect's images over the frame.
inline constexpr uint32_t kGtaoSurfaceView = 5;

inline GtaoSceneParams gtao_scene_params_of(const ir::AmbientOcclusionFrame& frame) {
  GtaoSceneParams scene;
  scene.width = frame.width;
  scene.height = frame.height;
  for (int i = 0; i < 16; ++i) scene.projection[i] = frame.projection[i];
  scene.min_z = frame.depth_near;
  scene.max_z = frame.depth_far;
  scene.radius = frame.radius;
  scene.denoise_passes = frame.denoise_passes;
  scene.smooth_radius = frame.smooth_radius;
  scene.quality = frame.quality;
  scene.resolution_divisor = frame.resolution_divisor;
  scene.noise_index = frame.view;
  scene.capture = frame.frame_flags[0];
  scene.variance_clamp = frame.frame_flags[1];
  scene.neighborhood_radius = frame.temporal_neighborhood_radius;
  scene.depth_ulp = frame.temporal_variance_clamp;
  return scene;
}

}  // namespace vorla::effects

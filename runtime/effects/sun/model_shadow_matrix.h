#pragma once
// The light matrix of the model shadow: one small sun map fitted around the
// near slice of the view (at most 10 units deep), and the warp rows that
// take the camera's clip space straight to the map's light space.

#include <cstdint>

#include "runtime/effects/sun/sun_vectors.h"

namespace vorla::vk::sun {

// The far end of the fitted slice may not pass this view depth.
inline constexpr float kModelFocusMaxFar = 10.0f;

// The camera of a model shadow request (row-vector matrices). The map is
// fitted, and its light matrix made, for positions relative to `origin`, as
// the camera's inverse rows reconstruct them.
struct ModelShadowCamera {
  Matrix4f inverse_rows{};  // the effect camera's inverse rows: clip to camera-relative positions
  Matrix4f view{};          // world to view space
  Matrix4f projection{};    // a right-handed perspective
  Double3 origin{};
};

struct ModelFocusSettings {
  uint32_t resolution = 0;  // the map size
  float focus_far = 0.0f;   // the far end of the fitted view slice
  float depth_bias = 0.0f;
  bool focus_gpu = false;  // refine the fit on the GPU from the scene depth
};

// The warp record: 16 warp values (clip to light space, row-major) and the
// raster row, always (1, -1, 0, 0).
inline constexpr uint32_t kModelWarpValues = 20;

// Fits the model map for the sun shining from `sun_direction` (pointing
// towards the sun). Both outputs are cleared first; false when the
// projection is not a right-handed perspective, the slice does not fit in
// front of the near plane, or any value is not finite.
bool build_model_shadow_matrix(const ModelShadowCamera& camera, const Float3& sun_direction,
                               const ModelFocusSettings& settings, float light[16],
                               float warp[kModelWarpValues]);

}  // namespace vorla::vk::sun

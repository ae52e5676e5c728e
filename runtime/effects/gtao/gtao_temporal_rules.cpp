/*
 * Decides whether a temporal AO frame can be resolved, whether the previous frame's history still
 * fits it, and what numbers the resolve kernel gets. The input check comes first and yields the
 * camera inverse; multiplied by the previous camera, that gives the current-to-previous view
 * matrix, which both the reset test and the block builder take. Depth precision follows from the
 * depth format's step and the scene's depth unpacking. The functions keep no state between calls
 * and report through return values and out parameters.
 */
#include "runtime/effects/gtao/gtao_temporal_rules.h"

#include <cmath>

namespace vorla::effects {
namespace {

// Vulkan's numeric values for these formats, since image references carry the format as a plain
// integer.
constexpr uint32_t kFormatR32Uint = 98;
constexpr uint32_t kFormatR32Sfloat = 100;

// The largest camera move, turn and zoom that still reproject: a move past
// the AO radius (or one unit), a turn past 45 degrees or a field of view
// change past a fifth leave little of the old picture where it was.
constexpr float kCosHalfRightAngle = 0.7071f;
constexpr float kZoomTolerance = 0.2f;

// The step of a depth format in stored depth units, before gtao_inverse_depth_precision turns it
// into a 1/z step.
struct DepthPrecision {
  uint32_t format;
  float ulp;
};
// 16-bit steps carry one extra 2^-32 so that a D16 step is never taken as
// finer than the buffer resolves.
constexpr DepthPrecision kDepthPrecisions[] = {
    {124, 1.5259022e-05f},  // D16_UNORM
    {128, 1.5259022e-05f},  // D16_UNORM_S8_UINT
    {125, 5.960465e-08f},   // X8_D24_UNORM_PACK32
    {129, 5.960465e-08f},   // D24_UNORM_S8_UINT
    {126, 1.1920929e-07f},  // D32_SFLOAT
    {130, 1.1920929e-07f},  // D32_SFLOAT_S8_UINT
};
static_assert(sizeof(kDepthPrecisions) / sizeof(kDepthPrecisions[0]) == 6);

// A NaN value makes the comparison false, so callers that test !near also refuse NaN.
bool near(float value, float target, float tolerance) { return std::fabs(value - target) <= tolerance; }

// Compares exactly, so the smallest change of radius counts. Depth step and projection are left
// out because gtao_temporal_reset_reason and camera_cut test them separately.
bool settings_differ(const GtaoSceneParams& a, const GtaoSceneParams& b) {
  return a.resolution_divisor != b.resolution_divisor || a.radius != b.radius || a.quality != b.quality ||
         a.denoise_passes != b.denoise_passes || a.smooth_radius != b.smooth_radius ||
         a.variance_clamp != b.variance_clamp || a.neighborhood_radius != b.neighborhood_radius;
}

bool camera_cut(const GtaoTemporalParams& current, const GtaoTemporalParams& previous, const float m[16]) {
  // With row vectors the translation sits in elements 12 to 14. The limit is the larger of one
  // unit and four radii: radius 0.5 allows a move of 2, radius 0.1 a move of 1. The negated
  // comparisons here and below make a NaN count as a cut.
  const float move = std::sqrt(m[12] * m[12] + m[13] * m[13] + m[14] * m[14]);
  if (!(move <= std::fmax(1.0f, 4.0f * current.scene.radius))) return true;
  // A rotation's trace is 1 + 2 cos(angle): no turn gives (3 - 1) / 2 = 1, and 60 degrees gives (2
  // - 1) / 2 = 0.5, which is a cut.
  const float cos_turn = (m[0] + m[5] + m[10] - 1.0f) / 2.0f;
  if (!(cos_turn >= kCosHalfRightAngle)) return true;
  const float* p = current.scene.projection;
  const float* q = previous.scene.projection;
  // A previous scale of zero gives infinity or NaN, which also ends as a cut.
  return !(std::fabs(p[0] / q[0] - 1.0f) <= kZoomTolerance) || !(std::fabs(p[5] / q[5] - 1.0f) <= kZoomTolerance);
}

// The image may be larger than the scene, but not smaller on either axis.
bool input_usable(const GtaoImageRef& image, const GtaoSceneParams& scene, uint32_t format) {
  return image.image != 0 && image.view != 0 && image.width >= scene.width && image.height >= scene.height &&
         image.mip_count != 0 && image.format == format;
}

}  // namespace

bool invert_rigid_camera(const float m[16], float inverse[16]) {
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(m[i])) return false;
  if (!near(m[3], 0.0f, 1e-5f) || !near(m[7], 0.0f, 1e-5f) || !near(m[11], 0.0f, 1e-5f) ||
      !near(m[15], 1.0f, 1e-5f)) {
    return false;
  }
  for (int a = 0; a < 3; ++a) {
    for (int b = a; b < 3; ++b) {
      // Starting b at a covers the six distinct row pairs: three unit lengths and three right
      // angles.
      const float dot = m[4 * a] * m[4 * b] + m[4 * a + 1] * m[4 * b + 1] + m[4 * a + 2] * m[4 * b + 2];
      if (!near(dot, a == b ? 1.0f : 0.0f, 0.002f)) return false;
    }
  }
  // Built in a local array, so `inverse` may be the same array as `m`, and a refusal leaves it
  // untouched.
  float out[16] = {};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[4 * r + c] = m[4 * c + r];
  // The translation row t maps to -(t . R^T).
  for (int c = 0; c < 3; ++c) out[12 + c] = -(m[12] * out[c] + m[13] * out[4 + c] + m[14] * out[8 + c]);
  out[15] = 1.0f;
  for (int i = 0; i < 16; ++i) inverse[i] = out[i];
  return true;
}

void multiply_gtao_matrices(const float a[16], const float b[16], float out[16]) {
  // The local result lets `out` alias either factor.
  float result[16];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[4 * r + k] * b[4 * k + c];
      result[4 * r + c] = sum;
    }
  }
  for (int i = 0; i < 16; ++i) out[i] = result[i];
}

bool gtao_inverse_depth_precision(const GtaoSceneParams& scene, float& precision) {
  float mul = 0.0f;
  float add = 0.0f;
  if (!gtao_depth_unpack(scene, mul, add)) return false;
  // A zero `mul` gives infinity or NaN, which the next check refuses.
  const float value = scene.depth_ulp / std::fabs(mul);
  if (!std::isfinite(value)) return false;
  precision = value;
  return true;
}

// `valid` is cleared here but not set, so a history that arrives invalid stays so even when the
// answer is null. Callers must read `valid` as well as the reason.
const char* gtao_temporal_reset_reason(const GtaoTemporalParams& current, const GtaoTemporalParams& previous,
                                       const float to_previous[16], bool& valid) {
  const char* reason = nullptr;
  // Sequence numbers must be consecutive: 7 after 5 drops the history.
  if (current.sequence != previous.sequence + 1 || current.color_identity != previous.color_identity ||
      current.depth_identity != previous.depth_identity || current.color_mip != previous.color_mip ||
      current.depth_mip != previous.depth_mip) {
    valid = false;
    reason = "scene_gap_or_target";
  }
  if (settings_differ(current.scene, previous.scene)) {
    valid = false;
    reason = "settings";
  }
  if (valid && camera_cut(current, previous, to_previous)) {
    valid = false;
    reason = "camera_cut";
  }
  if (current.scene.depth_ulp != previous.scene.depth_ulp) {
    valid = false;
    reason = "depth_precision";
  }
  return reason;
}

const char* gtao_temporal_input_refusal(const GtaoTemporalParams& params, const GtaoImageRef& ao,
                                        const GtaoImageRef& depth, float inverse_camera[16]) {
  const GtaoSceneParams& scene = params.scene;
  // The inverse is written here, so it may already be filled when a later check refuses.
  if (!invert_rigid_camera(params.camera, inverse_camera)) return "camera is not rigid";
  if (!std::isfinite(params.clear_view_z) || !(params.clear_view_z > 0.0f)) return "clear view depth";
  if (scene.neighborhood_radius != 1 && scene.neighborhood_radius != 2) return "neighborhood radius";
  if (!std::isfinite(scene.depth_ulp) || !(scene.depth_ulp >= 0.0f && scene.depth_ulp <= kGtaoWidestDepthUlp)) {
    return "depth precision";
  }
  if (scene.width == 0 || scene.height == 0 || scene.width > kGtaoMaxExtent || scene.height > kGtaoMaxExtent ||
      uint64_t{scene.width} * scene.height > kGtaoMaxPixels) {
    return "extent";
  }
  if (!input_usable(ao, scene, kFormatR32Uint)) return "AO input";
  if (!input_usable(depth, scene, kFormatR32Sfloat)) return "depth input";
  float precision = 0.0f;
  if (!gtao_inverse_depth_precision(scene, precision)) return "depth unpacking";
  return nullptr;
}

GtaoTemporalBlock build_gtao_temporal_block(const GtaoTemporalParams& params, const GtaoTemporalParams& previous,
                                            const float to_previous[16], bool history_valid, bool diagnostics,
                                            float current_precision, float previous_precision) {
  GtaoTemporalBlock block{};
  const float* p = params.scene.projection;
  // Solves the projection for x and y at z = 1, with y flipped because pixel rows run downwards.
  // With p[0] = p[11] = 1 and p[8] = 0, scale 2 and offset -1 take positions 0 and 1 to x = -1 and
  // 1.
  block.ray[0] = 2.0f * p[11] / p[0];
  block.ray[1] = -2.0f * p[11] / p[5];
  block.ray[2] = (-p[11] - p[8]) / p[0];
  block.ray[3] = (p[11] - p[9]) / p[5];
  for (int i = 0; i < 16; ++i) {
    block.to_previous_view[i] = to_previous[i];
    block.previous_projection[i] = previous.scene.projection[i];
  }
  block.extent[0] = params.scene.width;
  block.extent[1] = params.scene.height;
  block.extent[2] = history_valid ? 1 : 0;
  block.extent[3] = diagnostics ? 1 : 0;
  block.tuning[0] = kGtaoFullAgeHistoryWeight;
  block.tuning[1] = params.clear_view_z;
  block.tuning[2] = current_precision;
  block.tuning[3] = history_valid ? previous_precision : 0.0f;
  // The last two clipping values stay zero from the block's initialisation.
  block.clipping[0] = params.scene.variance_clamp != 0 ? 1.5f : 0.0f;
  block.clipping[1] = static_cast<float>(params.scene.neighborhood_radius);
  return block;
}

// `ulp` is left unchanged for an unknown format, so the caller must check the answer.
bool gtao_depth_ulp_for_format(uint32_t format, float& ulp) {
  for (const DepthPrecision& entry : kDepthPrecisions) {
    if (entry.format == format) {
      ulp = entry.ulp;
      return true;
    }
  }
  return false;
}

}  // namespace vorla::effects

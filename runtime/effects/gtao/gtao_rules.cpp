/*
 * Turns one frame's scene record into the sizes, constants and small per-pass choices that the
 * occlusion kernels work from. A configuration is checked first: the AO size is derived, the
 * limits and the projection are tested, and the extents are handed out only when everything
 * passed. Building the constants repeats the same depth unpacking and ignores its answer, so it
 * relies on an earlier successful check. The functions keep no state between calls, so each result
 * follows from the arguments alone.
 */
#include "runtime/effects/gtao/gtao_rules.h"

#include <algorithm>
#include <cmath>

#include "runtime/core/log.h"

namespace vorla::effects {
namespace {

constexpr double kMaxViewDepth = 1e7;

// The projection entries that must be exactly zero for a perspective whose
// w is the view z scaled by P[11].
constexpr int kZeroEntries[] = {1, 2, 3, 4, 6, 7, 12, 13, 15};

// Works in double so that the subtraction adds no float rounding of its own. When d equals add the
// quotient is infinite and the finite test turns it down.
bool view_depth_usable(float mul, float add, float d) {
  const double z = static_cast<double>(mul) / (static_cast<double>(add) - static_cast<double>(d));
  return std::isfinite(z) && z > 0.0 && z <= kMaxViewDepth;
}

bool divisor_supported(uint32_t divisor) { return divisor == 1 || divisor == 2 || divisor == 4; }

}  // namespace

GtaoSceneParams init_gtao_scene_params() { return GtaoSceneParams{}; }

bool gtao_depth_unpack(const GtaoSceneParams& scene, float& mul, float& add) {
  const float* p = scene.projection;
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(p[i])) return false;
  // With these entries zero, clip z is p[10] * z + p[14] and w is p[11] * z, the form that the
  // division below depends on.
  for (int i : kZeroEntries)
    if (p[i] != 0.0f) return false;
  if (!(p[0] > 0.0f && p[5] > 0.0f && p[11] > 0.0f && p[14] != 0.0f)) return false;
  const float min_z = scene.min_z;
  const float max_z = scene.max_z;
  if (!std::isfinite(min_z) || !std::isfinite(max_z) || !(0.0f <= min_z && min_z < max_z && max_z <= 1.0f))
    return false;
  const float range = max_z - min_z;
  // Solving d = min_z + range * (p[10] * z + p[14]) / (p[11] * z) for z gives m / (a - d). With
  // p[10] = 1.0101, p[11] = 1, p[14] = -1.0101 and the range 0 to 1, m and a are both 1.0101: d =
  // 0 gives z = 1 and d = 1 gives about 100.
  const float m = (-p[14] / p[11]) * range;
  const float a = (p[10] / p[11]) * range + min_z;
  if (!std::isfinite(m) || !std::isfinite(a) || m == 0.0f) return false;
  // Testing the two ends is enough: a positive depth at both means a - d keeps one sign across the
  // range, so no pole lies between them.
  if (!view_depth_usable(m, a, min_z) || !view_depth_usable(m, a, max_z)) return false;
  mul = m;
  add = a;
  return true;
}

// Rounds up to a whole tile: 1080 becomes 1088, while 1088 stays as it is. The sum is 32-bit, so
// the size must stay well below the type's limit.
uint32_t pad_to_gtao_tile(uint32_t size) {
  return (size + kGtaoTilePixels - 1) / kGtaoTilePixels * kGtaoTilePixels;
}

GtaoSceneParams gtao_ao_scene(const GtaoSceneParams& scene, const GtaoExtents& extents) {
  GtaoSceneParams ao = scene;
  ao.width = extents.ao_width;
  ao.height = extents.ao_height;
  return ao;
}

bool check_gtao_configuration(const GtaoSceneParams& scene, GtaoExtents& out) {
  const uint32_t divisor = scene.resolution_divisor;
  if (!divisor_supported(divisor)) {
    log_message(LogLevel::Error, "GTAO invalid resolution divisor=%u", divisor);
    return false;
  }
  GtaoExtents e;
  e.divisor = divisor;
  e.width = scene.width;
  e.height = scene.height;
  // Rounds up so that a partial last column keeps an AO pixel: 1921 at divisor 2 gives 961. The
  // sum is 64-bit because the extent limits have not been tested yet.
  e.ao_width = static_cast<uint32_t>((uint64_t{scene.width} + divisor - 1) / divisor);
  e.ao_height = static_cast<uint32_t>((uint64_t{scene.height} + divisor - 1) / divisor);
  float mul = 0.0f;
  float add = 0.0f;
  // Both limits matter: 16384 x 2048 just meets the pixel limit, while 16384 x 16384 passes the
  // side limit and fails on pixels.
  const bool extent_ok = scene.width != 0 && scene.height != 0 && scene.width <= kGtaoMaxExtent &&
                         scene.height <= kGtaoMaxExtent &&
                         uint64_t{scene.width} * uint64_t{scene.height} <= kGtaoMaxPixels;
  const bool settings_ok = scene.quality <= 3 && scene.smooth_radius <= 3 && scene.denoise_passes >= 1 &&
                           scene.denoise_passes <= 3 && std::isfinite(scene.radius) && scene.radius > 0.0f;
  if (!extent_ok || !settings_ok || !gtao_depth_unpack(gtao_ao_scene(scene, e), mul, add)) {
    log_message(LogLevel::Error,
                "GTAO configuration refused: extent=%ux%u quality=%u radius=%g; finite positive-Z perspective "
                "required",
                e.ao_width, e.ao_height, scene.quality, static_cast<double>(scene.radius));
    return false;
  }
  // Padding waits until the size limits have held, so its 32-bit sums cannot wrap.
  e.padded_ao_width = pad_to_gtao_tile(e.ao_width);
  e.padded_ao_height = pad_to_gtao_tile(e.ao_height);
  e.padded_full_width = pad_to_gtao_tile(e.width);
  e.padded_full_height = pad_to_gtao_tile(e.height);
  out = e;
  return true;
}

GtaoParamsBlock build_gtao_params(const GtaoSceneParams& scene, uint32_t width, uint32_t height,
                                  uint32_t full_width, uint32_t full_height) {
  const float* p = scene.projection;
  float mul = 0.0f;
  float add = 0.0f;
  gtao_depth_unpack(scene, mul, add);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const bool denoised = scene.denoise_passes >= 1;
  GtaoParamsBlock block{};
  GtaoConstants& c = block.gtao;
  c.viewport_size[0] = static_cast<int32_t>(width);
  c.viewport_size[1] = static_cast<int32_t>(height);
  c.viewport_pixel_size[0] = 1.0f / w;
  c.viewport_pixel_size[1] = 1.0f / h;
  c.depth_unpack_consts[0] = mul;
  c.depth_unpack_consts[1] = add;
  c.camera_tan_half_fov[0] = p[11] / p[0];
  c.camera_tan_half_fov[1] = p[11] / p[5];
  // Scaled by the padded over the visible size, so the view rays of the
  // visible part stay right when the image is padded.
  c.ndc_to_view_mul[0] = 2.0f * p[11] / p[0] * w / static_cast<float>(scene.width);
  // Negative because image rows run downwards while view y runs upwards. A height of 1080 padded
  // to 1088 scales the factor by about 1.0074.
  c.ndc_to_view_mul[1] = -2.0f * p[11] / p[5] * h / static_cast<float>(scene.height);
  // From x / z = (ndc * p[11] - p[8]) / p[0] with ndc = 2u - 1, the part without u is this offset.
  // The y offset comes from ndc = 1 - 2v, hence the opposite sign of p[11].
  c.ndc_to_view_add[0] = (-p[11] - p[8]) / p[0];
  c.ndc_to_view_add[1] = (p[11] - p[9]) / p[5];
  c.ndc_to_view_mul_x_pixel_size[0] = c.ndc_to_view_mul[0] / w;
  c.ndc_to_view_mul_x_pixel_size[1] = c.ndc_to_view_mul[1] / h;
  c.effect_radius = scene.radius;
  c.effect_falloff_range = 0.615f;
  c.radius_multiplier = 1.457f;
  c.padding0 = 0.0f;
  c.final_value_power = 2.2f;
  c.denoise_blur_beta = denoised ? 1.2f : 1e4f;
  c.sample_distribution_power = 2.0f;
  c.thin_occluder_compensation = 0.0f;
  c.depth_mip_sampling_offset = 3.3f;
  // Stays within 0 to 63, and is held at 0 without denoising, so the index then does not change
  // from frame to frame.
  c.noise_index = denoised ? static_cast<int32_t>(scene.noise_index & 63u) : 0;
  block.source_size[0] = scene.width;
  block.source_size[1] = scene.height;
  block.sample_count = 1;
  block.supplied_normals = 0;
  block.full_size[0] = full_width;
  block.full_size[1] = full_height;
  return block;
}

// At least 256, which holds one 128-byte block. Vulkan alignments are powers of two, so 256 is
// also a multiple of any smaller one.
uint64_t gtao_uniform_stride(uint64_t min_uniform_offset_alignment) {
  return std::max<uint64_t>(min_uniform_offset_alignment, 256);
}

uint32_t pack_gtao_normal(float x, float y, float z) {
  // Maps -1..1 onto the field's whole range and rounds to nearest. The clamp keeps an input beyond
  // that range from spilling into the neighbouring field; 0 in an 11-bit field becomes 1024.
  const auto field = [](float v, float scale) {
    return static_cast<uint32_t>(std::clamp(0.5f * v + 0.5f, 0.0f, 1.0f) * scale + 0.5f);
  };
  return field(x, 2047.0f) | (field(y, 2047.0f) << 11) | (field(z, 1023.0f) << 22);
}

std::array<float, 3> unpack_gtao_normal(uint32_t packed) {
  const float x = static_cast<float>(packed & 2047u) / 2047.0f * 2.0f - 1.0f;
  const float y = static_cast<float>((packed >> 11) & 2047u) / 2047.0f * 2.0f - 1.0f;
  const float z = static_cast<float>(packed >> 22) / 1023.0f * 2.0f - 1.0f;
  const float length = std::sqrt(x * x + y * y + z * z);
  if (!(length > 0.0f)) return {0.0f, 0.0f, 0.0f};
  // Rescaling to unit length removes the length error that quantising the three fields brings in.
  return {x / length, y / length, z / length};
}

GtaoDenoiseImage gtao_denoise_final(uint32_t denoise_passes) {
  return denoise_passes % 2 == 1 ? GtaoDenoiseImage::A5 : GtaoDenoiseImage::A3;
}

uint32_t gtao_smooth_step(uint32_t ao_height, uint32_t smooth_radius) {
  // Whole multiples of 1080 widen the step: 2160 rows with radius 2 give 4, and anything below
  // 2160 gives the radius itself. Radius 0 gives step 0.
  return std::max(1u, ao_height / 1080u) * smooth_radius;
}

uint32_t gtao_smooth_groups(uint32_t visible_along, uint32_t step) {
  // The step must not be 0, as the block is a divisor. For 1920 pixels at step 2 a block is 32
  // pixels, so 60 blocks need 120 invocations, which make 15 groups.
  const uint64_t block = uint64_t{kGtaoSmoothChain} * step;
  const uint64_t invocations = (visible_along + block - 1) / block * step;
  return static_cast<uint32_t>((invocations + 7) / 8);
}

bool gtao_sample_count_valid(uint32_t samples) {
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 8 & 7 is 0, while 6
  // & 5 is 4.
  return samples != 0 && samples <= 64 && (samples & (samples - 1)) == 0;
}

}  // namespace vorla::effects

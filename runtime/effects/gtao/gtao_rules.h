#pragma once
// The platform-free rules of ground-truth ambient occlusion: the scene
// parameters a frame hands to the effect, the depth linearisation over the
// viewport's depth range, the configuration's refusals and extents, the
// 128-byte parameter block the kernels read, the packed normal, and the
// per-record choices (final denoise image, smoothing step, sample counts).
// Nothing here allocates or touches the GPU.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorla::effects {

// The scene of one frame: the visible target size, its projection
// (row-major, Direct3D convention) and depth range, and the settings the
// renderer copies in before use. The field order is fixed: the record
// travels through the bridge as it is.
struct GtaoSceneParams {
  uint32_t width = 0;
  uint32_t height = 0;
  float projection[16] = {};
  float min_z = 0.0f;
  float max_z = 1.0f;
  float radius = 50.0f;
  uint32_t denoise_passes = 3;
  uint32_t smooth_radius = 0;
  uint32_t quality = 2;
  uint32_t resolution_divisor = 1;
  uint32_t noise_index = 0;
  uint8_t capture = 0;
  uint8_t variance_clamp = 0;
  uint32_t neighborhood_radius = 1;
  float depth_ulp = 0.0f;
};
static_assert(sizeof(GtaoSceneParams) == 116);
static_assert(offsetof(GtaoSceneParams, min_z) == 72);
static_assert(offsetof(GtaoSceneParams, capture) == 104);
static_assert(offsetof(GtaoSceneParams, neighborhood_radius) == 108);

GtaoSceneParams init_gtao_scene_params();

// The device depth d of the parameters' viewport maps to the view depth
// mul / (add - d). False unless the projection is a finite perspective whose
// w grows with positive view z, the depth range is 0 <= min_z < max_z <= 1,
// and both ends of the range map to finite view depths in (0, 1e7].
bool gtao_depth_unpack(const GtaoSceneParams& scene, float& mul, float& add);

inline constexpr uint32_t kGtaoMaxExtent = 16384;
inline constexpr uint64_t kGtaoMaxPixels = 33554432;
inline constexpr uint32_t kGtaoTilePixels = 16;

// The sizes a configuration works at: the output, the reduced AO size and
// both padded to whole 16-pixel tiles.
struct GtaoExtents {
  uint32_t divisor = 1;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t ao_width = 0;
  uint32_t ao_height = 0;
  uint32_t padded_ao_width = 0;
  uint32_t padded_ao_height = 0;
  uint32_t padded_full_width = 0;
  uint32_t padded_full_height = 0;
};

uint32_t pad_to_gtao_tile(uint32_t size);

// The checks a configuration passes before any resource changes. A refusal
// writes its ERROR line and answers false; `out` is filled only on success.
bool check_gtao_configuration(const GtaoSceneParams& scene, GtaoExtents& out);

// The parameters at AO resolution: the same scene with the AO size.
GtaoSceneParams gtao_ao_scene(const GtaoSceneParams& scene, const GtaoExtents& extents);

// The occlusion constants the kernels read (std140, 96 bytes), first in
// the parameter block below.
struct GtaoConstants {
  int32_t viewport_size[2];
  float viewport_pixel_size[2];
  float depth_unpack_consts[2];
  float camera_tan_half_fov[2];
  float ndc_to_view_mul[2];
  float ndc_to_view_add[2];
  float ndc_to_view_mul_x_pixel_size[2];
  float effect_radius;
  float effect_falloff_range;
  float radius_multiplier;
  float padding0;
  float final_value_power;
  float denoise_blur_beta;
  float sample_distribution_power;
  float thin_occluder_compensation;
  float depth_mip_sampling_offset;
  int32_t noise_index;
};
static_assert(sizeof(GtaoConstants) == 96);

struct GtaoParamsBlock {
  GtaoConstants gtao;
  uint32_t source_size[2];
  uint32_t sample_count;
  uint32_t supplied_normals;
  uint32_t full_size[2];
  uint32_t padding[2];
};
static_assert(sizeof(GtaoParamsBlock) == 128);
static_assert(offsetof(GtaoParamsBlock, source_size) == 96);
static_assert(offsetof(GtaoParamsBlock, sample_count) == 104);
static_assert(offsetof(GtaoParamsBlock, supplied_normals) == 108);
static_assert(offsetof(GtaoParamsBlock, full_size) == 112);

// The block for `scene` evaluated on a `width` x `height` (padded) viewport;
// `full_width` x `full_height` is the full-resolution scene's size. The
// scene must have passed gtao_depth_unpack.
GtaoParamsBlock build_gtao_params(const GtaoSceneParams& scene, uint32_t width, uint32_t height,
                                  uint32_t full_width, uint32_t full_height);

// The distance between the two parameter blocks in the uniform buffer.
uint64_t gtao_uniform_stride(uint64_t min_uniform_offset_alignment);

// A unit normal in 32 bits: x and y in 11 bits each, z in 10.
uint32_t pack_gtao_normal(float x, float y, float z);
std::array<float, 3> unpack_gtao_normal(uint32_t packed);

// Which image holds the denoiser's last output: A5 after an odd number of
// passes, A3 (the main pass's own output) after an even number.
enum class GtaoDenoiseImage : uint8_t { A3, A5 };
GtaoDenoiseImage gtao_denoise_final(uint32_t denoise_passes);

// The smoothing taps' spacing in pixels: wider at high AO resolutions so the
// filter covers the same share of the picture.
uint32_t gtao_smooth_step(uint32_t ao_height, uint32_t smooth_radius);

// The pixels one smoothing invocation takes along its axis: a chain of them
// one step apart, which share their taps.
inline constexpr uint32_t kGtaoSmoothChain = 16;
// The workgroups (8 invocations wide) of one smoothing pass along its axis:
// the visible pixels of a row are cut into blocks of kGtaoSmoothChain steps,
// each taken by `step` invocations, one chain apiece.
uint32_t gtao_smooth_groups(uint32_t visible_along, uint32_t step);

// Sample counts a depth attachment may have: a power of two up to 64.
bool gtao_sample_count_valid(uint32_t samples);

}  // namespace vorla::effects

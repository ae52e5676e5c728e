#pragma once
// The records that carry one draw into the renderer, and the GPU-visible
// layouts the fixed-function and legacy shaders read. Sizes and offsets of
// the GPU-visible records are fixed by the shaders' std140 blocks, the push
// block and the vertex input stage; the static_asserts below hold them.
//
// Plain C++: no Windows or Vulkan header.

#include <cstddef>
#include <cstdint>

namespace vorla::vk {

// The vertex of user-pointer fixed-function draws (binding stride 164).
struct Vertex {
  float position[4];  // x, y, z, rhw
  uint32_t diffuse;   // A8R8G8B8
  uint32_t specular;  // A8R8G8B8
  float texcoords[8][4];
  float normal[3];  // outside the FVF; read when the pipeline key says so
};
static_assert(sizeof(Vertex) == 164);
static_assert(offsetof(Vertex, diffuse) == 16 && offsetof(Vertex, specular) == 20);
static_assert(offsetof(Vertex, texcoords) == 24 && offsetof(Vertex, normal) == 152);

// How a Vertex stream is described to the pipeline key: pre-transformed
// position, diffuse, specular, eight four-dimensional texture sets.
inline constexpr uint32_t kVertexFvf = 0xAAAA08C4u;
inline constexpr uint32_t kVertexStride = sizeof(Vertex);

// Bits of DrawPushState::flags[0].
inline constexpr uint32_t kDrawPreTransformed = 1u;
inline constexpr uint32_t kDrawHasDiffuse = 4u;
inline constexpr uint32_t kDrawHasSpecular = 8u;
inline constexpr uint32_t kDrawAddSpecular = 16u;
inline constexpr uint32_t kDrawUsesNormal = 32u;
inline constexpr uint32_t kDrawAuthoredNormalInvalid = 64u;
inline constexpr uint32_t kDrawAuthoredNormal = 128u;
// Flat shading: the colours of each primitive's first vertex, which the
// vertex stages also write, unblended, at kFlatColorLocation and after it.
inline constexpr uint32_t kDrawFlatShading = 256u;
inline constexpr uint32_t kDrawTexcoordCountShift = 16u;  // 4 bits: coordinate sets of the vertex

// Alpha-test word (DrawPushState::flags[3], DrawStateA::alpha_test).
inline constexpr uint32_t kAlphaTestEnable = 1u << 16;
inline constexpr uint32_t kAlphaTestComparisonShift = 8u;  // 4 bits, Direct3D comparison 1-8

// The push block `State` (vertex and fragment stages, offset 0).
struct DrawPushState {
  float transform[16];
  float viewport[4];   // x, y, width, height in pixels
  uint32_t flags[4];   // draw flags, texture stage mask, texture factor, alpha test
};
static_assert(sizeof(DrawPushState) == 96);
static_assert(offsetof(DrawPushState, viewport) == 64 && offsetof(DrawPushState, flags) == 80);

struct TextureStageWords {
  uint32_t color[4] = {};  // operation, argument 1, argument 2, argument 0
  uint32_t alpha[4] = {};
  uint32_t parameters[4] = {0, 1, 0, 0};  // coordinate source, result target, texture bound, transform flags
};
static_assert(sizeof(TextureStageWords) == 48);
// The transform flags' bit that divides the coordinates by their last one.
inline constexpr uint32_t kTextureTransformProjected = 0x100;

struct LightConstants {
  float position_type[4];
  float direction_range[4];
  float attenuation_falloff[4];
  float diffuse[4];
  float specular[4];
  float ambient[4];
  float spot[4];
};
static_assert(sizeof(LightConstants) == 112);

// One sampler's residency, the same 32 bytes in every block that has one:
// geometry = (logical/image scale x, y, first resident level, LOD bias),
// control.y = 1 when the image holds only part of its logical mip chain.
struct SamplingResidency {
  float geometry[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  float control[4] = {};
};
static_assert(sizeof(SamplingResidency) == 32);

// The std140 block `FixedFunction` (set 0, binding 1). A default block is
// zero except each stage's parameters y, the fog parameters, the fog depth
// and the residency geometry; the matrices default to zero, not identity.
struct FixedFunctionConstants {
  TextureStageWords stages[8];
  float world_view[16] = {};
  float fog_parameters[4] = {0.0f, 1.0f, 1.0f, 0.0f};  // start, end, density
  uint32_t fog[4] = {};  // enable, vertex mode and flags, pixel mode and range bit, colour
  float fog_depth[4] = {0.0f, 1.0f, 0.0f, 0.0f};
  float normal_transform[16] = {};
  float material_diffuse[4] = {};
  float material_ambient[4] = {};
  float material_specular[4] = {};
  float material_emissive[4] = {};
  float material_power[4] = {};
  uint32_t lighting_flags[4] = {};
  uint32_t material_sources[4] = {};
  uint32_t global_ambient[4] = {};
  LightConstants lights[8] = {};
  float texture_matrices[8][16] = {};
  float effect_depth[4] = {};
  float user_clip_planes[6][4] = {};
  uint32_t user_clip_mask[4] = {};
  uint32_t stage_colors[2][4] = {};
  SamplingResidency residency[8];
};
static_assert(sizeof(FixedFunctionConstants) == 2512);
static_assert(offsetof(FixedFunctionConstants, world_view) == 384);
static_assert(offsetof(FixedFunctionConstants, fog_parameters) == 448);
static_assert(offsetof(FixedFunctionConstants, fog) == 464);
static_assert(offsetof(FixedFunctionConstants, fog_depth) == 480);
static_assert(offsetof(FixedFunctionConstants, normal_transform) == 496);
static_assert(offsetof(FixedFunctionConstants, material_diffuse) == 560);
static_assert(offsetof(FixedFunctionConstants, material_power) == 624);
static_assert(offsetof(FixedFunctionConstants, lighting_flags) == 640);
static_assert(offsetof(FixedFunctionConstants, material_sources) == 656);
static_assert(offsetof(FixedFunctionConstants, global_ambient) == 672);
static_assert(offsetof(FixedFunctionConstants, lights) == 688);
static_assert(offsetof(FixedFunctionConstants, texture_matrices) == 1584);
static_assert(offsetof(FixedFunctionConstants, effect_depth) == 2096);
static_assert(offsetof(FixedFunctionConstants, user_clip_planes) == 2112);
static_assert(offsetof(FixedFunctionConstants, user_clip_mask) == 2208);
static_assert(offsetof(FixedFunctionConstants, stage_colors) == 2224);
static_assert(offsetof(FixedFunctionConstants, residency) == 2256);

// The fixed-function constants of one draw: the push block, then the block.
struct Constants {
  DrawPushState state{};
  FixedFunctionConstants fixed;
};
static_assert(sizeof(Constants) == 2608);
static_assert(offsetof(Constants, fixed) == 96);

// A vertex of a programmable draw after the CPU conversion: the sixteen
// input registers v0-v15.
struct ProgramVertex {
  float registers[16][4];
};
static_assert(sizeof(ProgramVertex) == 256);

void init_fixed_function_constants(FixedFunctionConstants& block);
void init_fixed_function_constants(Constants& constants);
// Zeroes the normal transform, the material, the lighting words and the lights.
void init_fixed_lighting_constants(FixedFunctionConstants& block);

namespace shader {

// The std140 block `VorlaVertexConstants` (set 0, binding 2).
struct VertexGlslUniforms {
  float c[96][4] = {};
  float clip_scale_bias[4] = {1.0f, -1.0f, 0.0f, 0.0f};
  float point_size[4] = {1.0f, 1.0f, 1.0f, 0.0f};
  float depth_range[4] = {0.0f, 1.0f, 0.0f, 0.0f};
};
static_assert(sizeof(VertexGlslUniforms) == 1584);
static_assert(offsetof(VertexGlslUniforms, clip_scale_bias) == 1536);
static_assert(offsetof(VertexGlslUniforms, point_size) == 1552);
static_assert(offsetof(VertexGlslUniforms, depth_range) == 1568);

struct ThinSurfaceLighting {
  float inverse_rows[4][4] = {};
  float viewport[4] = {};
  float clip_scale_bias[4] = {};
  float toward_sun_floor[4] = {0.0f, 0.0f, 0.0f, 1.0f};
};
static_assert(sizeof(ThinSurfaceLighting) == 112);

// The std140 block `VorlaPixelConstants` (set 0, binding 3).
struct alignas(16) PixelGlslUniforms {
  float c[8][4] = {};
  float bump_matrix[8][4] = {};
  float bump_luminance[8][4] = {};
  SamplingResidency residency[8];
  ThinSurfaceLighting thin_surface;
};
static_assert(sizeof(PixelGlslUniforms) == 752);
static_assert(offsetof(PixelGlslUniforms, bump_matrix) == 128);
static_assert(offsetof(PixelGlslUniforms, bump_luminance) == 256);
static_assert(offsetof(PixelGlslUniforms, residency) == 384);
static_assert(offsetof(PixelGlslUniforms, thin_surface) == 640);
static_assert(offsetof(PixelGlslUniforms, thin_surface) + offsetof(ThinSurfaceLighting, viewport) == 704);
static_assert(offsetof(PixelGlslUniforms, thin_surface) + offsetof(ThinSurfaceLighting, toward_sun_floor) == 736);

}  // namespace shader

void init_pixel_constants(shader::PixelGlslUniforms& block);

// The render state of one draw, in Direct3D 8 values. The first 25 words are
// the pipeline state and enter pipeline keys byte for byte. Padding is
// spelled out so that copies and byte comparisons are deterministic.
struct DrawStateA {
  uint32_t blend_enable = 0;
  uint32_t cull_mode = 1;  // 1 none, 2 clockwise, 3 counter-clockwise
  uint32_t color_write_mask = 15;
  // The device sets it for pre-transformed draws; the pipeline turns a
  // pre-transformed draw into depth clamping, hence both names in one.
  uint32_t pretransformed_depth_clamp = 0;
  uint32_t source_blend = 2;
  uint32_t destination_blend = 1;
  uint32_t blend_operation = 1;
  uint32_t separate_alpha_blend = 0;
  uint32_t source_blend_alpha = 2;
  uint32_t destination_blend_alpha = 1;
  uint32_t blend_operation_alpha = 1;
  uint32_t multisample_mask = 0xFFFFFFFFu;
  uint32_t depth_enable = 0;  // 0, 1 or 2 (w-buffer)
  uint32_t depth_write_enable = 1;
  uint32_t depth_comparison = 4;
  uint32_t stencil_enable = 0;
  uint32_t stencil_fail = 1;
  uint32_t stencil_depth_fail = 1;
  uint32_t stencil_pass = 1;
  uint32_t stencil_comparison = 8;
  uint32_t two_sided_stencil = 0;
  uint32_t ccw_stencil_fail = 1;
  uint32_t ccw_stencil_depth_fail = 1;
  uint32_t ccw_stencil_pass = 1;
  uint32_t ccw_stencil_comparison = 8;
  // The rest is dynamic state and the programmable pixel paths' words.
  uint32_t multisample_antialias = 1;  // not read by the renderer
  uint32_t stencil_reference = 0;
  uint32_t stencil_compare_mask = 0xFFFFFFFFu;
  uint32_t stencil_write_mask = 0xFFFFFFFFu;
  float min_depth = 0.0f;
  float max_depth = 1.0f;
  uint8_t scissor_enable = 0;
  uint8_t reserved0[3] = {};
  int32_t scissor_left = 0;
  int32_t scissor_top = 0;
  int32_t scissor_right = 0;
  int32_t scissor_bottom = 0;
  uint32_t alpha_test = 0;  // kAlphaTestEnable, comparison, reference
  uint8_t fog_enable = 0;
  uint8_t reserved1[3] = {};
  uint32_t fog_mode = 0;  // 0 to 3
  uint32_t fog_color = 0;
  float fog_start = 0.0f;
  float fog_end = 1.0f;
  float fog_density = 1.0f;
  uint8_t fog_flag = 1;  // read by the programmable fog specialisation
  uint8_t reserved2[3] = {};

  friend bool operator==(const DrawStateA&, const DrawStateA&) = default;
};
inline constexpr size_t kDrawStatePipelineBytes = 100;
static_assert(sizeof(DrawStateA) == 176);
static_assert(offsetof(DrawStateA, multisample_antialias) == kDrawStatePipelineBytes);
static_assert(offsetof(DrawStateA, scissor_enable) == 124);
static_assert(offsetof(DrawStateA, scissor_left) == 128);
static_assert(offsetof(DrawStateA, alpha_test) == 144);
static_assert(offsetof(DrawStateA, fog_enable) == 148);
static_assert(offsetof(DrawStateA, fog_flag) == 172);

// The sampler state of one texture stage; the sampler cache's key. No
// hidden padding: equal keys are equal byte for byte.
struct SamplerKey {
  uint32_t address_u = 1;  // Direct3D texture address: 1 wrap, 2 mirror, 3 clamp, 4 border
  uint32_t address_v = 1;
  uint32_t mag_filter = 1;  // 1 point, 2 linear, 3 anisotropic
  uint32_t min_filter = 1;
  uint32_t mip_filter = 0;  // 0 none, 1 point, 2 linear
  uint32_t border_color = 0;  // A8R8G8B8
  float lod_bias = 0.0f;
  uint32_t max_mip_level = 0;  // most detailed level the stage may use
  uint32_t min_level = 0;      // a further lower bound, folded into max_mip_level
  uint32_t level_count = 1;
  uint8_t cube = 0;
  uint8_t depth_compare = 0;
  uint8_t reserved0[2] = {};
  uint32_t resident_level = 0;  // first sampled level inside a partially resident image
  uint8_t resident = 0;
  uint8_t reserved1[3] = {};
  uint32_t max_anisotropy = 1;

  friend bool operator==(const SamplerKey&, const SamplerKey&) = default;
};
static_assert(sizeof(SamplerKey) == 56);
static_assert(offsetof(SamplerKey, cube) == 40 && offsetof(SamplerKey, depth_compare) == 41);
static_assert(offsetof(SamplerKey, resident_level) == 44 && offsetof(SamplerKey, resident) == 48);
static_assert(offsetof(SamplerKey, max_anisotropy) == 52);

// The logical resident range of a sampled image.
struct ImageResidency {
  uint32_t logical_width = 0;
  uint32_t logical_height = 0;
  uint32_t logical_levels = 0;
  uint32_t first_level = 0;
  uint32_t resident_levels = 0;
};

// The CPU mirror of the std140 block `ShaderUniforms` of the shader model
// 2/3 stages; the renderer overwrites only residency entries.
namespace shader {
struct ShaderUniforms23 {
  float c[256][4] = {};
  int32_t i[16][4] = {};
  uint32_t b[4][4] = {};
  float clip_scale_bias[4] = {};  // compared with a receiver record's projection vector
  float point_size[4] = {};
  float pixel_position[4] = {};
  float raster[4] = {};
  SamplingResidency residency[16];  // in the stage's slot order
  uint8_t thin_surface[112] = {};
};
static_assert(sizeof(ShaderUniforms23) == 5104);
static_assert(offsetof(ShaderUniforms23, clip_scale_bias) == 4416);
static_assert(offsetof(ShaderUniforms23, residency) == 4480);
}  // namespace shader

}  // namespace vorla::vk

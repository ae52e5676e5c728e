#pragma once
// The arithmetic of draw preparation: the fixed-function constants of one
// draw built from the device's stored Direct3D 8 state, seen here as plain
// values so that it builds and is tested without Windows or Vulkan headers.
// The device copies its state into `FixedDrawInputs`; nothing here keeps
// state between draws.

#include <array>
#include <cstdint>
#include <span>

#include "runtime/core/fvf_layout.h"
#include "runtime/vk/draw_types.h"

namespace vorla::vk {

// Row-major 4x4, Direct3D's row-vector convention (v' = v * M).
using Matrix4 = std::array<float, 16>;
using Matrix3x4 = std::array<float, 12>;  // three rows of four floats

inline constexpr Matrix4 kIdentityMatrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// a x b.
Matrix4 multiply_matrices(const Matrix4& a, const Matrix4& b);

// The inverse transpose of the upper-left 3x3 of `world_view`, as three rows
// of four floats (the fourth zero). False, leaving `out` untouched, when the
// determinant is zero or not finite, or a result is not finite or beyond
// the float range.
bool invert_normal_matrix(const Matrix4& world_view, Matrix3x4& out);

// A clip plane of world space brought into object space: plane'[j] =
// sum_k world[j][k] * plane[k].
std::array<float, 4> transform_clip_plane(const Matrix4& world, const std::array<float, 4>& plane);

// A light as Direct3D 8 stores it, field for field.
struct LightRecord {
  uint32_t type = 1;  // 1 point, 2 spot, 3 directional
  float diffuse[4] = {};
  float specular[4] = {};
  float ambient[4] = {};
  float position[3] = {};
  float direction[3] = {};
  float range = 0.0f;
  float falloff = 0.0f;
  float attenuation[3] = {};
  float theta = 0.0f;
  float phi = 0.0f;
};
static_assert(sizeof(LightRecord) == 104);

// A material as Direct3D 8 stores it.
struct MaterialRecord {
  float diffuse[4] = {};
  float ambient[4] = {};
  float specular[4] = {};
  float emissive[4] = {};
  float power = 0.0f;
};
static_assert(sizeof(MaterialRecord) == 68);

struct IndexedLight {
  uint32_t index = 0;
  LightRecord light;
};

// The lighting state of one draw. `enabled_lights` lists enabled lights in
// ascending index order; the device need hand over no more than nine, as a
// ninth refuses a lit draw.
struct LightingInputs {
  MaterialRecord material;
  uint32_t lighting = 0;
  uint32_t color_vertex = 0;
  uint32_t local_viewer = 0;
  uint32_t normalize_normals = 0;
  uint32_t material_sources[4] = {};  // diffuse, ambient, specular, emissive
  uint32_t ambient = 0;
  std::span<const IndexedLight> enabled_lights;
};

// Fills the lighting part of `block`. With neither `force` nor LIGHTING only
// the material words are copied; otherwise the normal matrix must exist, and
// with LIGHTING every enabled light must be representable. A refusal writes
// its ERROR line and returns false.
bool build_lighting(const LightingInputs& inputs, const Matrix4& world_view, const Matrix4& view,
                    FixedFunctionConstants& block, bool force);

// One texture stage's states, by name.
struct StageInputs {
  uint32_t color_op = 1;
  uint32_t color_arg1 = 2;
  uint32_t color_arg2 = 1;
  uint32_t color_arg0 = 1;
  uint32_t alpha_op = 1;
  uint32_t alpha_arg1 = 2;
  uint32_t alpha_arg2 = 1;
  uint32_t alpha_arg0 = 1;
  uint32_t texcoord_index = 0;
  uint32_t result_arg = 1;
  uint32_t transform_flags = 0;
  bool texture_bound = false;
  Matrix4 texture_matrix = kIdentityMatrix;
};

// The stage's words as the constants carry them; with a vertex shader a
// stage reads the coordinate set of its own number.
TextureStageWords stage_words(const StageInputs& stage, uint32_t number, bool vertex_shader);

// Everything the fixed-function constants of one draw are built from.
struct FixedDrawInputs {
  Matrix4 world = kIdentityMatrix;
  Matrix4 view = kIdentityMatrix;
  Matrix4 projection = kIdentityMatrix;
  float viewport[4] = {};  // x, y, width, height
  float min_z = 0.0f;
  float max_z = 1.0f;

  // Vertex source: the layout of an FVF code, as the draw decoded it once,
  // or a vertex shader with its outputs.
  bool vertex_shader = false;
  FvfLayout vertex_format = kRefusedFvfLayout;
  bool shader_writes_diffuse = false;
  bool shader_writes_specular = false;

  uint32_t specular_enable = 0;
  uint32_t shade_mode = 2;  // FLAT 1, GOURAUD 2; PHONG 3 draws as GOURAUD
  uint32_t texture_factor = 0xFFFFFFFFu;
  uint32_t alpha_ref = 0;
  uint32_t alpha_func = 8;
  uint32_t alpha_test_enable = 0;
  float fog_start = 0.0f;
  float fog_end = 1.0f;
  float fog_density = 1.0f;
  uint32_t fog_enable = 0;
  uint32_t fog_vertex_mode = 0;
  uint32_t range_fog_enable = 0;
  uint32_t fog_table_mode = 0;
  uint32_t fog_color = 0;
  uint32_t clip_plane_enable = 0;
  std::array<std::array<float, 4>, 6> clip_planes{};

  std::array<StageInputs, 8> stages{};
  LightingInputs lighting;

  // Ambient occlusion on, with authored normals requested.
  bool authored_normals = false;
};

// What the constants of a draw read of its world matrix, noted when they
// are built, so that the constants of a draw whose inputs differ from the
// last draw's only in the world matrix can be completed from the last
// draw's instead of being built again.
struct WorldTerms {
  static constexpr uint8_t kNoNormals = 0;
  static constexpr uint8_t kRefusedNormals = 1;   // lighting or coordinate generation: none refuses the draw
  static constexpr uint8_t kAuthoredNormals = 2;  // for ambient occlusion only: none leaves zero normals

  Matrix4 view = kIdentityMatrix;
  Matrix4 projection = kIdentityMatrix;
  bool vertex_shader = false;  // clip planes are not brought into object space
  uint32_t clip_plane_enable = 0;
  std::array<std::array<float, 4>, 6> clip_planes{};
  bool eye_space = false;          // the block carries world x view
  bool lighting_snapshot = false;  // the lighting part is built, with its TRACE line
  uint8_t normals = kNoNormals;
};

// The 2608-byte constants of one draw, and with `terms` what they read of
// the world matrix. False when lighting refuses it; the draw is then
// refused.
bool build_fixed_constants(const FixedDrawInputs& inputs, Constants& out, WorldTerms* terms = nullptr);

// Rewrites what reads the world matrix in `constants`, which
// build_fixed_constants made with `terms` from inputs that differ from the
// draw's only in their world matrix: the result, its refusal and its log
// lines are those build_fixed_constants gives for the draw's inputs.
bool complete_fixed_constants(const Matrix4& world, const WorldTerms& terms, Constants& constants);

// A texture stage's bump-environment states.
struct BumpEnvironment {
  float matrix[4] = {};  // BUMPENVMAT00, 01, 10, 11
  float luminance_scale = 0.0f;
  float luminance_offset = 0.0f;
};

// The pixel constants of a pixel shader draw: its eight constants (each
// component held to -1..1, as pixel shaders read them) and each stage's bump
// environment.
shader::PixelGlslUniforms build_pixel_constants(const std::array<std::array<float, 4>, 8>& constants,
                                                const std::array<BumpEnvironment, 8>& bump);

// The vertex uniforms of a programmable draw: the 96 shader constants, the
// clip scale and bias of the viewport and its depth range.
shader::VertexGlslUniforms build_vertex_uniforms(const std::array<std::array<float, 4>, 96>& constants,
                                                 float viewport_width, float viewport_height, float min_z,
                                                 float max_z);

}  // namespace vorla::vk

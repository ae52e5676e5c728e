/*
 * Computes the constants a draw's shaders read from plain input records, without touching the
 * device. A full build clears the block, fills the words that do not depend on the world matrix,
 * notes in WorldTerms what the rest needs, and then applies the world matrix. A later draw that
 * differs only in that matrix repeats just the last step on the finished block, so both routes
 * share one function for those words. Matrices are row-major and multiply row vectors, so
 * transforms read left to right. Lighting that cannot be represented is logged and refuses the
 * draw.
 */
#include "runtime/d3d8vk/device/draw_preparation_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/core/fvf_layout.h"
#include "runtime/core/log.h"
#include "runtime/shader/pixel/pixel_import.h"

namespace vorla::vk {
namespace {

// These are the Direct3D light type values; lights arrive as byte copies of D3DLIGHT8, so the
// numbers have to stay equal to its own.
constexpr uint32_t kLightPoint = 1;
constexpr uint32_t kLightSpot = 2;
constexpr uint32_t kLightDirectional = 3;
constexpr uint32_t kMaxLights = 8;

// Coordinate generation modes (high word of TEXCOORDINDEX) that read the
// camera-space normal.
constexpr uint32_t kCoordinatesFromNormal = 1;
// Mode 2, the camera-space position, is left out because it needs no normal.
constexpr uint32_t kCoordinatesFromReflection = 3;

// This and the perspective bit share a value but go into different words: the range bit into
// fog[1], the perspective bit into fog[2].
constexpr uint32_t kFogRangeBit = 0x100;
constexpr uint32_t kFogModeMask = 3;  // the vertex fog mode, below the flags
constexpr uint32_t kFogPerspectiveBit = 0x100;
constexpr uint32_t kShaderCoordinateSets = 8;

float at(const Matrix4& m, int row, int column) { return m[row * 4 + column]; }

bool is_finite(const float* values, int count) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// (x, y, z, w) * view, first three components.
void transform(const Matrix4& view, const float* v, float w, float* out) {
  // With w = 1 the translation in row 3 is added, as positions need; with w = 0 it drops out, as
  // directions need.
  for (int column = 0; column < 3; ++column)
    out[column] = v[0] * at(view, 0, column) + v[1] * at(view, 1, column) + v[2] * at(view, 2, column) +
                  w * at(view, 3, column);
}

// Tests whether the fourth column is anything but (0, 0, 0, 1), that is, whether w can differ from
// 1 after projection. An orthographic matrix gives false; a usual perspective one, with 1 at index
// 11 and 0 at 15, gives true.
bool is_perspective(const Matrix4& projection) {
  return projection[3] != 0.0f || projection[7] != 0.0f || projection[11] != 0.0f || projection[15] != 1.0f;
}

uint32_t format_flags(const FixedDrawInputs& in) {
  uint32_t flags = in.specular_enable != 0 ? kDrawAddSpecular : 0;
  if (in.shade_mode == 1) flags |= kDrawFlatShading;
  if (in.vertex_shader) {
    if (in.shader_writes_diffuse) flags |= kDrawHasDiffuse;
    if (in.shader_writes_specular) flags |= kDrawHasSpecular;
    // Shader draws always report eight coordinate sets and return here, so the vertex format is
    // not consulted for them.
    return flags | kShaderCoordinateSets << kDrawTexcoordCountShift;
  }
  const FvfLayout& layout = in.vertex_format;
  if (layout.pre_transformed != 0) flags |= kDrawPreTransformed;
  // A negative offset means the element is absent; offset 0 is a present element.
  if (layout.diffuse_offset >= 0) flags |= kDrawHasDiffuse;
  if (layout.specular_offset >= 0) flags |= kDrawHasSpecular;
  if (layout.normal_offset >= 0) flags |= kDrawUsesNormal;
  return flags | layout.texture_set_count << kDrawTexcoordCountShift;
}

void store_light(const LightRecord& light, const float* position, const float* direction, LightConstants& out) {
  // Cleared first, so the spot words stay zero for lights that are not spots.
  out = LightConstants{};
  std::memcpy(out.position_type, position, 3 * sizeof(float));
  // The spare fourth components carry scalars: type with position, range with direction, falloff
  // with attenuation.
  out.position_type[3] = static_cast<float>(light.type);
  std::memcpy(out.direction_range, direction, 3 * sizeof(float));
  out.direction_range[3] = light.range;
  std::memcpy(out.attenuation_falloff, light.attenuation, sizeof(light.attenuation));
  out.attenuation_falloff[3] = light.falloff;
  std::memcpy(out.diffuse, light.diffuse, sizeof(light.diffuse));
  std::memcpy(out.specular, light.specular, sizeof(light.specular));
  std::memcpy(out.ambient, light.ambient, sizeof(light.ambient));
  if (light.type == kLightSpot) {
    // Theta and phi are full cone angles, so half of each is the angle from the axis: a theta of
    // 60 degrees stores cos(30), about 0.866.
    out.spot[0] = std::cos(light.theta / 2.0f);
    out.spot[1] = std::cos(light.phi / 2.0f);
  }
}

void store_normal_matrix(const Matrix3x4& normal, FixedFunctionConstants& block) {
  std::memcpy(block.normal_transform, normal.data(), sizeof(normal));
}

// The material, the lighting switches and the global ambient.
void store_lighting_words(const LightingInputs& in, FixedFunctionConstants& block) {
  std::memcpy(block.material_diffuse, in.material.diffuse, sizeof(in.material.diffuse));
  std::memcpy(block.material_ambient, in.material.ambient, sizeof(in.material.ambient));
  std::memcpy(block.material_specular, in.material.specular, sizeof(in.material.specular));
  std::memcpy(block.material_emissive, in.material.emissive, sizeof(in.material.emissive));
  block.material_power[0] = in.material.power;
  block.lighting_flags[0] = in.lighting != 0 ? 1 : 0;
  block.lighting_flags[1] = in.color_vertex != 0 ? 1 : 0;
  // Two switches share this word: 1 for the local viewer, 2 for normalizing, 3 for both.
  block.lighting_flags[2] = (in.local_viewer != 0 ? 1 : 0) | (in.normalize_normals != 0 ? 2 : 0);
  // The light count; store_lights fills it in once the lights have been accepted.
  block.lighting_flags[3] = 0;
  std::memcpy(block.material_sources, in.material_sources, sizeof(in.material_sources));
  block.global_ambient[0] = in.ambient;
}

// The normal matrix that lighting or coordinate generation reads; a
// transform without one refuses the draw.
bool store_refused_normals(const Matrix4& world_view, FixedFunctionConstants& block) {
  Matrix3x4 normal;
  if (!invert_normal_matrix(world_view, normal)) {
    log_message(LogLevel::Error, "Vulkan lighting rejected: invalid normal transform");
    return false;
  }
  store_normal_matrix(normal, block);
  return true;
}

// The enabled lights in camera space, with LIGHTING, and their count.
bool store_lights(const LightingInputs& in, const Matrix4& view, FixedFunctionConstants& block) {
  uint32_t count = 0;
  if (in.lighting != 0) {
    for (const IndexedLight& entry : in.enabled_lights) {
      const LightRecord& light = entry.light;
      const unsigned long index = entry.index;
      // Eight lights fill the block, so a ninth refuses the draw before anything is written past
      // the end.
      if (count == kMaxLights) {
        log_message(LogLevel::Error, "Vulkan lighting rejected: more than eight enabled lights at draw (index=%lu)",
                    index);
        return false;
      }
      // Attenuation is a divisor built from these three factors, so all three at zero would divide
      // by zero. Directional lights do not attenuate and are exempt.
      if (light.type != kLightDirectional && light.attenuation[0] == 0.0f && light.attenuation[1] == 0.0f &&
          light.attenuation[2] == 0.0f) {
        log_message(LogLevel::Error, "Vulkan lighting unsupported: zero attenuation denominator (index=%lu)", index);
        return false;
      }
      // Both start at zero, so a directional light gets a zero position and a point light a zero
      // direction.
      float position[3] = {};
      float direction[3] = {};
      // Lights are given in world space and need only the view matrix. That is why a draw with
      // just a new world matrix can keep the stored lights.
      if (light.type != kLightDirectional) transform(view, light.position, 1.0f, position);
      if (light.type != kLightPoint) transform(view, light.direction, 0.0f, direction);
      if (!is_finite(position, 3) || !is_finite(direction, 3)) {
        log_message(LogLevel::Error, "Vulkan lighting rejected: light transform overflow (index=%lu)", index);
        return false;
      }
      store_light(light, position, direction, block.lights[count++]);
    }
  }
  block.lighting_flags[3] = count;
  return true;
}

// Read back from the block, so that a draw whose constants were completed
// from the last draw's logs what a full build would.
void log_lighting_snapshot(const FixedFunctionConstants& block) {
  log_message(LogLevel::Trace, "Vulkan lighting snapshot: lights=%lu color_vertex=%lu viewer_normalize=%lu power=%g",
              static_cast<unsigned long>(block.lighting_flags[3]), static_cast<unsigned long>(block.lighting_flags[1]),
              static_cast<unsigned long>(block.lighting_flags[2]), static_cast<double>(block.material_power[0]));
}

// The words of the constants that read the world matrix, for `world`: the
// push block's transform, the clip planes of fixed function, the eye-space
// transform and the normal matrix where the vertex stage reads them. False,
// with lighting's ERROR line, when lighting needs a normal matrix that
// `world` does not have.
bool apply_world(const Matrix4& world, const WorldTerms& terms, Constants& out) {
  // Row vectors go through world, then view, then projection, so the factors stand in that order.
  // The world-view product is kept for the eye-space and normal words.
  const Matrix4 world_view = multiply_matrices(world, terms.view);
  const Matrix4 transform = multiply_matrices(world_view, terms.projection);
  std::memcpy(out.state.transform, transform.data(), sizeof(out.state.transform));
  FixedFunctionConstants& block = out.fixed;
  for (uint32_t plane = 0; plane < 6; ++plane) {
    // Planes that are off keep the zeros of the cleared block. The plane mask is part of the
    // terms, so it cannot differ between the build and a later completion.
    if ((terms.clip_plane_enable & (1u << plane)) == 0) continue;
    const std::array<float, 4> value =
        terms.vertex_shader ? terms.clip_planes[plane] : transform_clip_plane(world, terms.clip_planes[plane]);
    // With a vertex shader the plane is copied as it was set. Fixed function takes planes in world
    // space, so they are first moved into the space of the untransformed vertices, which makes
    // them depend on the world matrix.
    std::memcpy(block.user_clip_planes[plane], value.data(), sizeof(block.user_clip_planes[plane]));
  }
  if (terms.eye_space) std::memcpy(block.world_view, world_view.data(), sizeof(block.world_view));
  switch (terms.normals) {
    case WorldTerms::kRefusedNormals:
      return store_refused_normals(world_view, block);
    case WorldTerms::kAuthoredNormals: {
      // The ambient occlusion pass reads authored normals even when nothing
      // is lit; a singular transform leaves them at zero.
      Matrix3x4 normal{};
      if (!invert_normal_matrix(world_view, normal)) normal = Matrix3x4{};
      store_normal_matrix(normal, block);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

Matrix4 multiply_matrices(const Matrix4& a, const Matrix4& b) {
  Matrix4 out{};
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += at(a, row, k) * at(b, k, column);
      out[row * 4 + column] = sum;
    }
  return out;
}

// Gives the inverse transpose of the upper 3x3 part, which keeps normals perpendicular under
// uneven scaling. A uniform scale of 2 has cofactors of 4 and a determinant of 8, so the diagonal
// becomes 0.5. `out` is written only on success.
bool invert_normal_matrix(const Matrix4& world_view, Matrix3x4& out) {
  double m[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = at(world_view, r, c);
  // The cofactor matrix over the determinant is the inverse transpose.
  double cofactor[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Taking the next two indices cyclically builds the cofactor's sign into the order of the
      // factors, so no separate sign pattern is needed.
      const int r0 = (r + 1) % 3, r1 = (r + 2) % 3, c0 = (c + 1) % 3, c1 = (c + 2) % 3;
      cofactor[r][c] = m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0];
    }
  const double determinant = m[0][0] * cofactor[0][0] + m[0][1] * cofactor[0][1] + m[0][2] * cofactor[0][2];
  if (!std::isfinite(determinant) || determinant == 0.0) return false;
  Matrix3x4 result{};
  constexpr double kLargest = std::numeric_limits<float>::max();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const double value = cofactor[r][c] / determinant;
      // The work is done in double, so a result can be finite and still too large for float. A
      // scale of 1e-39 inverts to 1e39, above the float maximum of about 3.4e38, and is refused.
      if (!std::isfinite(value) || std::fabs(value) > kLargest) return false;
      result[r * 4 + c] = static_cast<float>(value);
    }
  out = result;
  return true;
}

std::array<float, 4> transform_clip_plane(const Matrix4& world, const std::array<float, 4>& plane) {
  std::array<float, 4> out{};
  // Multiplies the matrix by the plane as a column, so testing a vertex against the result equals
  // testing the transformed vertex against the original. With a translation of 5 along x, the
  // plane (1, 0, 0, -3) becomes (1, 0, 0, 2): x + 2 >= 0 is the same as (x + 5) - 3 >= 0.
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) out[j] += at(world, j, k) * plane[k];
  return out;
}

bool build_lighting(const LightingInputs& in, const Matrix4& world_view, const Matrix4& view,
                    FixedFunctionConstants& block, bool force) {
  store_lighting_words(in, block);
  // `force` asks for the normal matrix with lighting off, as coordinate generation may need it.
  // Otherwise an unlit draw may have a singular transform.
  if ((force || in.lighting != 0) && !store_refused_normals(world_view, block)) return false;
  if (!store_lights(in, view, block)) return false;
  log_lighting_snapshot(block);
  return true;
}

TextureStageWords stage_words(const StageInputs& stage, uint32_t number, bool vertex_shader) {
  TextureStageWords words;
  words.color[0] = stage.color_op;
  words.color[1] = stage.color_arg1;
  words.color[2] = stage.color_arg2;
  words.color[3] = stage.color_arg0;
  words.alpha[0] = stage.alpha_op;
  words.alpha[1] = stage.alpha_arg1;
  words.alpha[2] = stage.alpha_arg2;
  words.alpha[3] = stage.alpha_arg0;
  // With a vertex shader each stage reads the coordinate set of its own number. Fixed function
  // passes the whole state word, with the generation mode in the high half.
  words.parameters[0] = vertex_shader ? number : stage.texcoord_index;
  words.parameters[1] = stage.result_arg;
  words.parameters[2] = stage.texture_bound ? 1 : 0;
  words.parameters[3] = stage.transform_flags;
  return words;
}

bool build_fixed_constants(const FixedDrawInputs& in, Constants& out, WorldTerms* noted) {
  // Words skipped below must read as zero, so nothing of the previous draw may remain in the
  // block.
  out = Constants{};
  DrawPushState& push = out.state;
  FixedFunctionConstants& block = out.fixed;
  std::memcpy(push.viewport, in.viewport, sizeof(push.viewport));
  push.flags[0] = format_flags(in);
  for (uint32_t i = 0; i < 8; ++i)
    if (in.stages[i].texture_bound) push.flags[1] |= 1u << i;
  push.flags[2] = in.texture_factor;
  // Packs the whole alpha test into one word. Only the low byte of the reference counts, so 0x180
  // is compared as 0x80.
  push.flags[3] = (in.alpha_ref & 0xFF) | in.alpha_func << kAlphaTestComparisonShift |
                  (in.alpha_test_enable != 0 ? kAlphaTestEnable : 0);
  block.user_clip_mask[0] = in.clip_plane_enable;

  block.fog_parameters[0] = in.fog_start;
  block.fog_parameters[1] = in.fog_end;
  block.fog_parameters[2] = in.fog_density;
  block.fog_parameters[3] = 0.0f;
  block.fog[0] = in.fog_enable;
  // Linear fog, mode 3, with range fog on gives 0x103.
  block.fog[1] = in.fog_vertex_mode | (in.range_fog_enable != 0 ? kFogRangeBit : 0);
  block.fog[2] = in.fog_table_mode | (is_perspective(in.projection) ? kFogPerspectiveBit : 0);
  block.fog[3] = in.fog_color;
  block.fog_depth[0] = in.min_z;
  block.fog_depth[1] = in.max_z;

  init_fixed_lighting_constants(block);
  WorldTerms terms;
  terms.view = in.view;
  terms.projection = in.projection;
  terms.vertex_shader = in.vertex_shader;
  terms.clip_plane_enable = in.clip_plane_enable;
  terms.clip_planes = in.clip_planes;
  // Pre-transformed vertices and shader draws skip the lighting part altogether: no normal matrix,
  // no lights and no lighting log line.
  const bool fixed_untransformed = !in.vertex_shader && (push.flags[0] & kDrawPreTransformed) == 0;
  // The eye-space position is read only by lighting, coordinate generation
  // and vertex fog; otherwise the block leaves it zero, so that draws that
  // differ only in their transform (which the push block carries) share one
  // constants block instead of writing a new one each.
  terms.eye_space =
      fixed_untransformed &&
      (in.lighting.lighting != 0 || (in.fog_vertex_mode & kFogModeMask) != 0 ||
       std::any_of(in.stages.begin(), in.stages.end(),
                   [](const StageInputs& stage) { return (stage.texcoord_index >> 16) != 0; }));
  terms.lighting_snapshot = fixed_untransformed;
  if (fixed_untransformed) {
    bool force = false;
    for (const StageInputs& stage : in.stages) {
      // The high half selects generation and the low half the coordinate set: 0x10002 means mode 1
      // with set 2.
      const uint32_t generation = stage.texcoord_index >> 16;
      if (stage.texture_bound && (generation == kCoordinatesFromNormal || generation == kCoordinatesFromReflection))
        force = true;
    }
    // A needed normal matrix takes precedence over authored normals: here a singular transform
    // refuses the draw, while in the other case it only leaves zeros.
    if (force || in.lighting.lighting != 0) {
      terms.normals = WorldTerms::kRefusedNormals;
    } else if (in.authored_normals) {
      terms.normals = WorldTerms::kAuthoredNormals;
    }
    store_lighting_words(in.lighting, block);
  }
  // The normal matrix is checked before the lights, as build_lighting does.
  if (!apply_world(in.world, terms, out)) return false;
  if (fixed_untransformed) {
    if (!store_lights(in.lighting, in.view, block)) return false;
    log_lighting_snapshot(block);
  }

  for (uint32_t i = 0; i < 8; ++i) {
    block.stages[i] = stage_words(in.stages[i], i, in.vertex_shader);
    std::memcpy(block.texture_matrices[i], in.stages[i].texture_matrix.data(), sizeof(block.texture_matrices[i]));
  }
  // Handed out only after everything has succeeded, so a caller never keeps terms from a refused
  // build.
  if (noted != nullptr) *noted = terms;
  return true;
}

// `constants` must come from a successful build and `terms` from that same build, since just the
// world-dependent words are replaced. After a failure some of them are already new, but the next
// call rewrites them all.
bool complete_fixed_constants(const Matrix4& world, const WorldTerms& terms, Constants& constants) {
  if (!apply_world(world, terms, constants)) return false;
  if (terms.lighting_snapshot) log_lighting_snapshot(constants.fixed);
  return true;
}

// Packs the shader constants, clamped one component at a time, and each stage's bump values into
// the pixel shader's uniform block.
shader::PixelGlslUniforms build_pixel_constants(const std::array<std::array<float, 4>, 8>& constants,
                                                const std::array<BumpEnvironment, 8>& bump) {
  shader::PixelGlslUniforms block;
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t k = 0; k < 4; ++k) block.c[i][k] = vorla::shader::clamp_pixel_constant(constants[i][k]);
    std::memcpy(block.bump_matrix[i], bump[i].matrix, sizeof(block.bump_matrix[i]));
    block.bump_luminance[i][0] = bump[i].luminance_scale;
    block.bump_luminance[i][1] = bump[i].luminance_offset;
  }
  return block;
}

shader::VertexGlslUniforms build_vertex_uniforms(const std::array<std::array<float, 4>, 96>& constants,
                                                 float viewport_width, float viewport_height, float min_z,
                                                 float max_z) {
  shader::VertexGlslUniforms uniforms;
  for (uint32_t i = 0; i < 96; ++i) std::memcpy(uniforms.c[i], constants[i].data(), sizeof(uniforms.c[i]));
  // The first two words keep x and negate y. The other two are reciprocals of the viewport size,
  // 1/640 and 1/480 for 640x480, so neither side may be zero.
  uniforms.clip_scale_bias[0] = 1.0f;
  uniforms.clip_scale_bias[1] = -1.0f;
  uniforms.clip_scale_bias[2] = 1.0f / viewport_width;
  uniforms.clip_scale_bias[3] = 1.0f / viewport_height;
  uniforms.depth_range[0] = min_z;
  uniforms.depth_range[1] = max_z;
  uniforms.depth_range[2] = 0.0f;
  uniforms.depth_range[3] = 0.0f;
  return uniforms;
}

}  // namespace vorla::vk

#version 450
#extension GL_GOOGLE_include_directive : require
// The fixed-function vertex stage: transform, lighting, texture coordinate
// generation and transform, vertex fog. Built in four modules:
//   VORLA_CLIP_DISTANCE 1      writes the six user clip distances (devices
//                              with shaderClipDistance)
//   VORLA_AUTHORED_RECEIVER 1  location 12 carries the object-space normal
//                              (`receiver_object_normal`) that the authored
//                              receiver fragment turns into relative space
#ifndef VORLA_CLIP_DISTANCE
#define VORLA_CLIP_DISTANCE 0
#endif
#ifndef VORLA_AUTHORED_RECEIVER
#define VORLA_AUTHORED_RECEIVER 0
#endif

#include "fixed_function_interface.glsl"

layout(location = 0) in vec4 position;
layout(location = 1) in vec4 diffuse;
layout(location = 2) in vec4 uv[8];
layout(location = 10) in vec4 specular;
layout(location = 11) in vec3 normal;

layout(location = 0) out vec4 color;
layout(location = 1) out vec4 texcoords[8];
layout(location = 9) out vec4 secondary;
// The same colours again, for fragment stages that take them flat.
layout(location = 13) out vec4 flat_color;
layout(location = 14) out vec4 flat_secondary;
layout(location = 10) out float vertex_fog;
layout(location = 11) out float pixel_fog_z;
#if VORLA_AUTHORED_RECEIVER
layout(location = 12) out vec3 receiver_object_normal;
#else
layout(location = 12) out vec3 authored_normal;
#endif

#if VORLA_CLIP_DISTANCE
out gl_PerVertex {
  vec4 gl_Position;
  float gl_ClipDistance[6];
};
#else
out gl_PerVertex {
  vec4 gl_Position;
};
#endif

// The number of texture stages the draw runs, fixed when its pipeline is made
// (the fragment stage reads the same constant).
layout(constant_id = 8) const uint vorla_fixed_stage_count = 8u;

// A pipeline made for its draw's state also carries the words that choose
// this stage's paths as specialisation constants, so that the paths a draw
// does not take cost nothing: a software vertex stage otherwise runs both
// sides of every branch. Without them the words come from the blocks. Each
// holds only what is read here: the draw flags (x word of the push block's
// flags) with the bits below and the coordinate set count; lighting on,
// colour vertex on, bits 0 and 1 of the lighting z word, the light count;
// the four material sources (1 or 2, else 0); the vertex fog word's mode and
// range bits; and per stage the coordinate source word and the transform
// word (count, projection and its component).
layout(constant_id = 10) const bool vorla_vertex_specialised = false;
layout(constant_id = 40) const uint vorla_draw_flags = 0u;
layout(constant_id = 41) const uint vorla_lighting_enable = 0u;
layout(constant_id = 42) const uint vorla_lighting_color_vertex = 0u;
layout(constant_id = 43) const uint vorla_lighting_options = 0u;
layout(constant_id = 44) const uint vorla_lighting_count = 0u;
layout(constant_id = 45) const uint vorla_diffuse_source = 0u;
layout(constant_id = 46) const uint vorla_ambient_source = 0u;
layout(constant_id = 47) const uint vorla_specular_source = 0u;
layout(constant_id = 48) const uint vorla_emissive_source = 0u;
layout(constant_id = 49) const uint vorla_vertex_fog = 0u;
layout(constant_id = 50) const uint vorla_coordinate_source_0 = 0u;
layout(constant_id = 51) const uint vorla_coordinate_source_1 = 0u;
layout(constant_id = 52) const uint vorla_coordinate_source_2 = 0u;
layout(constant_id = 53) const uint vorla_coordinate_source_3 = 0u;
layout(constant_id = 54) const uint vorla_coordinate_source_4 = 0u;
layout(constant_id = 55) const uint vorla_coordinate_source_5 = 0u;
layout(constant_id = 56) const uint vorla_coordinate_source_6 = 0u;
layout(constant_id = 57) const uint vorla_coordinate_source_7 = 0u;
layout(constant_id = 58) const uint vorla_coordinate_transform_0 = 0u;
layout(constant_id = 59) const uint vorla_coordinate_transform_1 = 0u;
layout(constant_id = 60) const uint vorla_coordinate_transform_2 = 0u;
layout(constant_id = 61) const uint vorla_coordinate_transform_3 = 0u;
layout(constant_id = 62) const uint vorla_coordinate_transform_4 = 0u;
layout(constant_id = 63) const uint vorla_coordinate_transform_5 = 0u;
layout(constant_id = 64) const uint vorla_coordinate_transform_6 = 0u;
layout(constant_id = 65) const uint vorla_coordinate_transform_7 = 0u;
const uvec4 vorla_lighting_words =
    uvec4(vorla_lighting_enable, vorla_lighting_color_vertex, vorla_lighting_options, vorla_lighting_count);
const uvec4 vorla_material_sources =
    uvec4(vorla_diffuse_source, vorla_ambient_source, vorla_specular_source, vorla_emissive_source);
const uvec4 vorla_coordinate_sources_low = uvec4(vorla_coordinate_source_0, vorla_coordinate_source_1,
                                                 vorla_coordinate_source_2, vorla_coordinate_source_3);
const uvec4 vorla_coordinate_sources_high = uvec4(vorla_coordinate_source_4, vorla_coordinate_source_5,
                                                  vorla_coordinate_source_6, vorla_coordinate_source_7);
const uvec4 vorla_coordinate_transforms_low = uvec4(vorla_coordinate_transform_0, vorla_coordinate_transform_1,
                                                    vorla_coordinate_transform_2, vorla_coordinate_transform_3);
const uvec4 vorla_coordinate_transforms_high = uvec4(vorla_coordinate_transform_4, vorla_coordinate_transform_5,
                                                     vorla_coordinate_transform_6, vorla_coordinate_transform_7);

uint draw_flags() {
  return vorla_vertex_specialised ? vorla_draw_flags : state.flags.x;
}

uvec4 lighting_flags() {
  return vorla_vertex_specialised ? vorla_lighting_words : fixed_state.lighting_flags;
}

uvec4 material_sources() {
  return vorla_vertex_specialised ? vorla_material_sources : fixed_state.material_sources;
}

uint vertex_fog_word() {
  return vorla_vertex_specialised ? vorla_vertex_fog : fixed_state.fog.y;
}

// The stage functions are called with literal stage numbers, so these fold.
uint coordinate_source(uint stage) {
  if (!vorla_vertex_specialised) return fixed_state.stages[stage].parameters.x;
  return stage < 4u ? vorla_coordinate_sources_low[stage] : vorla_coordinate_sources_high[stage - 4u];
}

uint coordinate_transform(uint stage) {
  if (!vorla_vertex_specialised) return fixed_state.stages[stage].parameters.w;
  return stage < 4u ? vorla_coordinate_transforms_low[stage] : vorla_coordinate_transforms_high[stage - 4u];
}

const uint kPreTransformed = 1u;
const uint kHasDiffuse = 4u;
const uint kHasSpecular = 8u;
const uint kSpecularLighting = 16u;
const uint kUsesNormal = 32u;

bool flag(uint value) {
  return (draw_flags() & value) != 0u;
}

vec3 safe_normalize(vec3 v) {
  float len = length(v);
  return len > 0.0 ? v / len : vec3(0.0);
}

// 8-bit quantisation, as the colour interpolators of Direct3D 8 hardware.
vec4 q(vec4 v) {
  return roundEven(v * 255.0) / 255.0;
}

// Vertex colours arrive as R8G8B8A8 reads of A8R8G8B8 words: red and blue
// are swapped back here.
vec4 vertex_diffuse() {
  return diffuse.zyxw;
}

vec4 vertex_specular() {
  return specular.zyxw;
}

vec4 material_source(uint source, vec4 material) {
  if (lighting_flags().y != 0u) {
    if (source == 1u && flag(kHasDiffuse)) return vertex_diffuse();
    if (source == 2u && flag(kHasSpecular)) return vertex_specular();
  }
  return material;
}

vec3 eye_normal() {
  vec3 n = flag(kUsesNormal) ? mat3(fixed_state.normal_transform) * normal : vec3(0.0);
  return (lighting_flags().z & 2u) != 0u ? safe_normalize(n) : n;
}

vec3 eye_position() {
  return (fixed_state.world_view * position).xyz;
}

void vertex_lighting() {
  if (flag(kPreTransformed) || lighting_flags().x == 0u) return;
  uvec4 sources = material_sources();
  vec4 md = material_source(sources.x, fixed_state.material_diffuse);
  vec3 ma = material_source(sources.y, fixed_state.material_ambient).rgb;
  vec3 ms = material_source(sources.z, fixed_state.material_specular).rgb;
  vec3 me = material_source(sources.w, fixed_state.material_emissive).rgb;
  vec3 n = eye_normal();
  vec3 eye = eye_position();
  vec3 viewer = (lighting_flags().z & 1u) != 0u ? safe_normalize(-eye) : vec3(0.0, 0.0, -1.0);
  vec3 total = me + ma * unpackUnorm4x8(fixed_state.global_ambient.x).zyx;
  vec3 shine = vec3(0.0);
  uint count = min(lighting_flags().w, 8u);
  for (uint i = 0u; i < count; ++i) {
    Light light = fixed_state.lights[i];
    uint type = uint(light.position_type.w);
    vec3 direction = safe_normalize(light.direction_range.xyz);
    vec3 to_light = -direction;
    float attenuation = 1.0;
    if (type != 3u) {
      vec3 delta = light.position_type.xyz - eye;
      float d = length(delta);
      if (d > light.direction_range.w) continue;
      to_light = safe_normalize(delta);
      attenuation = 1.0 / dot(light.attenuation_falloff.xyz, vec3(1.0, d, d * d));
      if (type == 2u) {
        float rho = dot(-direction, to_light);
        float cone;
        if (rho >= light.spot.x) {
          cone = 1.0;
        } else if (rho <= light.spot.y) {
          cone = 0.0;
        } else {
          cone = pow((rho - light.spot.y) / (light.spot.x - light.spot.y), light.attenuation_falloff.w);
        }
        attenuation *= cone;
      }
    }
    float lambert = max(dot(n, to_light), 0.0);
    total += (ma * light.ambient.rgb + md.rgb * light.diffuse.rgb * lambert) * attenuation;
    if (lambert > 0.0 && flag(kSpecularLighting)) {
      vec3 halfway = safe_normalize(to_light + viewer);
      shine += ms * attenuation * light.specular.rgb *
               pow(clamp(dot(n, halfway), 0.0, 1.0), fixed_state.material_power.x);
    }
  }
  color = q(clamp(vec4(total, md.a), 0.0, 1.0));
  secondary = vec4(q(vec4(clamp(shine, 0.0, 1.0), 0.0)).rgb, 0.0);
}

vec4 texture_coordinate(uint stage) {
  uint source_word = coordinate_source(stage);
  uint transform = coordinate_transform(stage);
  uint source = source_word & 65535u;
  uint generation = source_word >> 16u;
  uint set_count = (draw_flags() >> 16u) & 15u;
  vec4 coordinate = source < set_count ? uv[source] : vec4(0.0, 0.0, 0.0, 1.0);
  if (flag(kPreTransformed)) return coordinate;
  if (generation != 0u) {
    vec3 eye = eye_position();
    vec3 n = eye_normal();
    if (generation == 1u) {
      coordinate = vec4(n, 1.0);
    } else if (generation == 2u) {
      coordinate = vec4(eye, 1.0);
    } else if (generation == 3u) {
      coordinate = vec4(reflect(safe_normalize(eye), n), 1.0);
    }
  }
  uint transform_count = transform & 255u;
  if (transform_count != 0u) coordinate = fixed_state.texture_matrices[stage] * coordinate;
  if ((transform & 256u) != 0u) {
    if (transform_count == 3u) {
      coordinate.w = coordinate.z;
    } else if (transform_count == 0u) {
      coordinate.w = coordinate[(transform >> 16u) & 3u];
    }
  }
  return coordinate;
}

void main() {
  bool pre_transformed = flag(kPreTransformed);
#if VORLA_CLIP_DISTANCE
  // The planes apply to the untransformed input position.
  for (int i = 0; i < 6; ++i) {
    bool enabled = !pre_transformed && (fixed_state.user_clip_mask.x & (1u << uint(i))) != 0u;
    gl_ClipDistance[i] = enabled ? dot(position, fixed_state.user_clip_planes[i]) : 1.0;
  }
#endif
#if VORLA_AUTHORED_RECEIVER
  receiver_object_normal = flag(kUsesNormal) && !pre_transformed ? normal : vec3(0.0);
#else
  authored_normal = flag(kUsesNormal) && !pre_transformed ? mat3(fixed_state.normal_transform) * normal : vec3(0.0);
#endif

  vec4 viewport = state.viewport;
  if (pre_transformed) {
    // Direct3D pixel centres: pixel (0, 0) lands half a pixel inside the edge.
    float w = 1.0 / position.w;
    vec2 xy = ((position.xy - viewport.xy) + 0.5) / viewport.zw;
    gl_Position = vec4((2.0 * xy - 1.0) * w, position.z * w, w);
  } else {
    gl_Position = state.transform * position;
    gl_Position.y = -gl_Position.y;
    gl_Position.xy += gl_Position.w / viewport.zw;
  }

  color = flag(kHasDiffuse) ? vertex_diffuse() : vec4(1.0);
  // A stage past those the draw runs reads nothing: its coordinate is not worked out.
  for (uint i = 0u; i < 8u; ++i) texcoords[i] = i < vorla_fixed_stage_count ? texture_coordinate(i) : vec4(0.0);
  secondary = flag(kHasSpecular) ? vertex_specular() : vec4(0.0);
  vertex_lighting();
  vertex_fog = secondary.w;

  pixel_fog_z = gl_Position.z / gl_Position.w;
  if (!pre_transformed) pixel_fog_z = mix(fixed_state.fog_depth.x, fixed_state.fog_depth.y, pixel_fog_z);

  uint fog_word = vertex_fog_word();
  uint vertex_mode = fog_word & 3u;
  if (!pre_transformed && vertex_mode != 0u) {
    vec3 eye = eye_position();
    float distance = (fog_word & 256u) != 0u ? length(eye) : abs(eye.z);
    vertex_fog = (fog_word & 512u) != 0u ? fog_factor_unclamped(distance, vertex_mode)
                                         : q(vec4(fog_factor(distance, vertex_mode))).x;
    // Linear vertex fog whose start and end meet fogs every vertex, as the
    // system's Direct3D 8 draws it (table fog steps at that depth instead).
    if (vertex_mode == 3u && fixed_state.fog_parameters.x == fixed_state.fog_parameters.y) vertex_fog = 0.0;
  }
  flat_color = color;
  flat_secondary = secondary;
}

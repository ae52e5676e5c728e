#version 450
#extension GL_GOOGLE_include_directive : require
// The renderer's fixed-function fragment template. Compiled as it stands it
// is the fixed fragment module; variants are made by inserting "#define"
// lines right after the first line:
//   VORLA_CUBE_MASK, VORLA_DEPTH_MASK  bit i: stage i samples a cube image /
//                                      a depth image with comparison
//   VORLA_SOFT_SHADOW 1                depth stages call vorla_soft_shadow,
//                                      which the inserter provides
//   VORLA_RECEIVER_SET                 set of the receiver surface block
//   VORLA_DEPTH_WINNER 1               location 1 is the scalar depth winner
//   VORLA_NATIVE_RECEIVER 1            location 1 is the receiver geometry
//   VORLA_RECEIVER_AUTHORED 1          with the receiver: location 2 is the
//                                      authored receiver normal
//   VORLA_EFFECT_REPLAY 1              colour is scaled by the ambient
//                                      occlusion of an effect replay
// The run-time copy carries every include spliced in; it keeps the
// extension line above, which the variant inserter looks for.
#ifndef VORLA_CUBE_MASK
#define VORLA_CUBE_MASK 0
#endif
#ifndef VORLA_DEPTH_MASK
#define VORLA_DEPTH_MASK 0
#endif
#ifndef VORLA_SOFT_SHADOW
#define VORLA_SOFT_SHADOW 0
#endif
#ifndef VORLA_DEPTH_WINNER
#define VORLA_DEPTH_WINNER 0
#endif
#ifndef VORLA_NATIVE_RECEIVER
#define VORLA_NATIVE_RECEIVER 0
#endif
#ifndef VORLA_RECEIVER_AUTHORED
#define VORLA_RECEIVER_AUTHORED 0
#endif
#ifndef VORLA_EFFECT_REPLAY
#define VORLA_EFFECT_REPLAY 0
#endif
#ifndef VORLA_RECEIVER_SET
#if VORLA_NATIVE_RECEIVER
#define VORLA_RECEIVER_SET 1
#else
#define VORLA_RECEIVER_SET 0
#endif
#endif

#include "fixed_function_interface.glsl"

layout(location = 0) in vec4 smooth_color;
layout(location = 1) in vec4 texcoords[8];
layout(location = 9) in vec4 smooth_secondary;
layout(location = 13) flat in vec4 flat_color;
layout(location = 14) flat in vec4 flat_secondary;
vec4 color;
vec4 secondary;

// Flat shading keeps the colour and specular of each primitive's first
// vertex; the specular alpha, which carries vertex fog, still varies.
void select_shaded_colors() {
  bool flat_shading = (state.flags.x & 256u) != 0u;
  color = flat_shading ? flat_color : smooth_color;
  secondary = flat_shading ? vec4(flat_secondary.rgb, smooth_secondary.a) : smooth_secondary;
}
layout(location = 10) in float vertex_fog;
layout(location = 11) in float pixel_fog_z;
layout(location = 0) out vec4 output_color;

#if VORLA_NATIVE_RECEIVER
layout(location = 1) out vec4 vorla_receiver_geometry;
#if VORLA_RECEIVER_AUTHORED
layout(location = 12) in vec3 receiver_object_normal;
layout(location = 2) out vec4 vorla_receiver_authored;
#endif
#elif VORLA_DEPTH_WINNER
layout(location = 1) out float vorla_depth_winner;
layout(constant_id = 2) const uint vorla_depth_domain = 0u;
#endif

// Plain sampling, or gradient sampling scaled to the logical image when the
// stage's image holds only part of its mip chain (the residency's control y,
// or bit 3 of the stage's parameter constant; defined after the combiner).
bool vorla_stage_gradients(uint i);

vec4 vorla_fixed_sample(sampler2D image, vec2 uv, uint stage) {
  if (!vorla_stage_gradients(stage)) return texture(image, uv);
  vec2 scale = fixed_state.residency[stage].geometry.xy;
  return textureGrad(image, uv, dFdx(uv) * scale, dFdy(uv) * scale);
}

vec4 vorla_fixed_sample(samplerCube image, vec3 uv, uint stage) {
  if (!vorla_stage_gradients(stage)) return texture(image, uv);
  float scale = fixed_state.residency[stage].geometry.x;
  return textureGrad(image, uv, dFdx(uv) * scale, dFdy(uv) * scale);
}

#if (VORLA_DEPTH_MASK & 1) != 0
#if VORLA_SOFT_SHADOW
layout(set = 0, binding = 4) uniform sampler2D texture_0;
#define VORLA_SAMPLE_0(uv) vec4(vorla_soft_shadow(texture_0, uv))
#else
layout(set = 0, binding = 4) uniform sampler2DShadow texture_0;
#define VORLA_SAMPLE_0(uv) vec4(texture(texture_0, uv))
#endif
#elif (VORLA_CUBE_MASK & 1) != 0
layout(set = 0, binding = 4) uniform samplerCube texture_0;
#define VORLA_SAMPLE_0(uv) vorla_fixed_sample(texture_0, uv, 0u)
#else
layout(set = 0, binding = 4) uniform sampler2D texture_0;
#define VORLA_SAMPLE_0(uv) vorla_fixed_sample(texture_0, (uv).xy, 0u)
#endif
#if (VORLA_DEPTH_MASK & 2) != 0
#if VORLA_SOFT_SHADOW
layout(set = 0, binding = 5) uniform sampler2D texture_1;
#define VORLA_SAMPLE_1(uv) vec4(vorla_soft_shadow(texture_1, uv))
#else
layout(set = 0, binding = 5) uniform sampler2DShadow texture_1;
#define VORLA_SAMPLE_1(uv) vec4(texture(texture_1, uv))
#endif
#elif (VORLA_CUBE_MASK & 2) != 0
layout(set = 0, binding = 5) uniform samplerCube texture_1;
#define VORLA_SAMPLE_1(uv) vorla_fixed_sample(texture_1, uv, 1u)
#else
layout(set = 0, binding = 5) uniform sampler2D texture_1;
#define VORLA_SAMPLE_1(uv) vorla_fixed_sample(texture_1, (uv).xy, 1u)
#endif
#if (VORLA_DEPTH_MASK & 4) != 0
#if VORLA_SOFT_SHADOW
layout(set = 0, binding = 6) uniform sampler2D texture_2;
#define VORLA_SAMPLE_2(uv) vec4(vorla_soft_shadow(texture_2, uv))
#else
layout(set = 0, binding = 6) uniform sampler2DShadow texture_2;
#define VORLA_SAMPLE_2(uv) vec4(texture(texture_2, uv))
#endif
#elif (VORLA_CUBE_MASK & 4) != 0
layout(set = 0, binding = 6) uniform samplerCube texture_2;
#define VORLA_SAMPLE_2(uv) vorla_fixed_sample(texture_2, uv, 2u)
#else
layout(set = 0, binding = 6) uniform sampler2D texture_2;
#define VORLA_SAMPLE_2(uv) vorla_fixed_sample(texture_2, (uv).xy, 2u)
#endif
#if (VORLA_DEPTH_MASK & 8) != 0
#if VORLA_SOFT_SHADOW
layout(set = 0, binding = 7) uniform sampler2D texture_3;
#define VORLA_SAMPLE_3(uv) vec4(vorla_soft_shadow(texture_3, uv))
#else
layout(set = 0, binding = 7) uniform sampler2DShadow texture_3;
#define VORLA_SAMPLE_3(uv) vec4(texture(texture_3, uv))
#endif
#elif (VORLA_CUBE_MASK & 8) != 0
layout(set = 0, binding = 7) uniform samplerCube texture_3;
#define VORLA_SAMPLE_3(uv) vorla_fixed_sample(texture_3, uv, 3u)
#else
layout(set = 0, binding = 7) uniform sampler2D texture_3;
#define VORLA_SAMPLE_3(uv) vorla_fixed_sample(texture_3, (uv).xy, 3u)
#endif
#if (VORLA_DEPTH_MASK & 16) != 0
#if VORLA_SOFT_SHADOW
layout(set = 0, binding = 8) uniform sampler2D texture_4;
#define VORLA_SAMPLE_4(uv) vec4(vorla_soft_shadow(texture_4, uv))
#else
layout(set = 0, binding = 8) uniform sampler2DShadow texture_4;
#define VORLA_SAMPLE_4(uv) vec4(texture(texture_4, uv))
#endif
#elif (VORLA_CUBE_MASK & 16) != 0
layout(set = 0, binding = 8) uniform samplerCube texture_4;
#define VORLA_SAMPLE_4(uv) vorla_fixed_sample(texture_4, uv, 4u)
#else
layout(set = 0, binding = 8) uniform sampler2D texture_4;
#define VORLA_SAMPLE_4(uv) vorla_fixed_sample(texture_4, (uv).xy, 4u)
#endif
#if (VORLA_DEPTH_MASK & 32) != 0
#if VORLA_SOFT_SHADOW
layout(set = 0, binding = 9) uniform sampler2D texture_5;
#define VORLA_SAMPLE_5(uv) vec4(vorla_soft_shadow(texture_5, uv))
#else
layout(set = 0, binding = 9) uniform sampler2DShadow texture_5;
#define VORLA_SAMPLE_5(uv) vec4(texture(texture_5, uv))
#endif
#elif (VORLA_CUBE_MASK & 32) != 0
layout(set = 0, binding = 9) uniform samplerCube texture_5;
#define VORLA_SAMPLE_5(uv) vorla_fixed_sample(texture_5, uv, 5u)
#else
layout(set = 0, binding = 9) uniform sampler2D texture_5;
#define VORLA_SAMPLE_5(uv) vorla_fixed_sample(texture_5, (uv).xy, 5u)
#endif
#if (VORLA_DEPTH_MASK & 64) != 0
#if VORLA_SOFT_SHADOW
layout(set = 0, binding = 10) uniform sampler2D texture_6;
#define VORLA_SAMPLE_6(uv) vec4(vorla_soft_shadow(texture_6, uv))
#else
layout(set = 0, binding = 10) uniform sampler2DShadow texture_6;
#define VORLA_SAMPLE_6(uv) vec4(texture(texture_6, uv))
#endif
#elif (VORLA_CUBE_MASK & 64) != 0
layout(set = 0, binding = 10) uniform samplerCube texture_6;
#define VORLA_SAMPLE_6(uv) vorla_fixed_sample(texture_6, uv, 6u)
#else
layout(set = 0, binding = 10) uniform sampler2D texture_6;
#define VORLA_SAMPLE_6(uv) vorla_fixed_sample(texture_6, (uv).xy, 6u)
#endif
#if (VORLA_DEPTH_MASK & 128) != 0
#if VORLA_SOFT_SHADOW
layout(set = 0, binding = 11) uniform sampler2D texture_7;
#define VORLA_SAMPLE_7(uv) vec4(vorla_soft_shadow(texture_7, uv))
#else
layout(set = 0, binding = 11) uniform sampler2DShadow texture_7;
#define VORLA_SAMPLE_7(uv) vec4(texture(texture_7, uv))
#endif
#elif (VORLA_CUBE_MASK & 128) != 0
layout(set = 0, binding = 11) uniform samplerCube texture_7;
#define VORLA_SAMPLE_7(uv) vorla_fixed_sample(texture_7, uv, 7u)
#else
layout(set = 0, binding = 11) uniform sampler2D texture_7;
#define VORLA_SAMPLE_7(uv) vorla_fixed_sample(texture_7, (uv).xy, 7u)
#endif

// Literal stage numbers keep the shader free of dynamically indexed sampler
// arrays, which Vulkan 1.0 devices need not support.
vec4 sample_stage(uint stage, vec3 uv) {
  switch (stage) {
    case 0u: return VORLA_SAMPLE_0(uv);
    case 1u: return VORLA_SAMPLE_1(uv);
    case 2u: return VORLA_SAMPLE_2(uv);
    case 3u: return VORLA_SAMPLE_3(uv);
    case 4u: return VORLA_SAMPLE_4(uv);
    case 5u: return VORLA_SAMPLE_5(uv);
    case 6u: return VORLA_SAMPLE_6(uv);
    default: return VORLA_SAMPLE_7(uv);
  }
}

#define combiner_flags state.flags
// The number of texture stages the draw runs, fixed when its pipeline is made.
layout(constant_id = 8) const uint vorla_fixed_stage_count = 8u;
#define VORLA_FIXED_STAGE_LIMIT vorla_fixed_stage_count
#include "fixed_combiner.glsl"

bool vorla_stage_gradients(uint i) {
  uint constant = vorla_stage_constant(vorla_stage_parameters_low, vorla_stage_parameters_high, i);
  return vorla_stages_specialised ? (constant & 8u) != 0u : !(fixed_state.residency[i].control.y < 0.5);
}

// <prelude:finish> Pixel shader 1.x programs take the text from here to the
// closing marker as their colour finishing, after the interface and State;
// it reads its switches on its own.
#ifndef VORLA_NATIVE_RECEIVER
#define VORLA_NATIVE_RECEIVER 0
#endif
#ifndef VORLA_DEPTH_WINNER
#define VORLA_DEPTH_WINNER 0
#endif
#ifndef VORLA_EFFECT_REPLAY
#define VORLA_EFFECT_REPLAY 0
#endif
#if !VORLA_NATIVE_RECEIVER && !VORLA_DEPTH_WINNER
// The plain form writes the authored normal for the renderer's normal target.
layout(location = 12) in vec3 authored_normal;
layout(location = 1) out vec4 output_normal;
#endif

#if VORLA_EFFECT_REPLAY
layout(set = 1, binding = 0) uniform usampler2D effect_visibility;  // 8-bit, 255 = unoccluded
layout(set = 1, binding = 1) uniform sampler2D effect_linear_depth;  // view-space depth in red
#endif

// A pipeline made for its draw also carries what the colour finishing reads
// of the draw flags, the alpha test and the fog words as specialisation
// constants, so that the finishing a draw does not ask for costs nothing per
// pixel: the specular, authored normal and flat shading draw flags; the alpha
// test's enable bit and comparison (its reference stays in the push block);
// fog on; the pixel fog mode with its range bit. Without them the words come
// from the blocks.
layout(constant_id = 11) const bool vorla_finish_specialised = false;
layout(constant_id = 12) const uint vorla_finish_flags = 0u;
layout(constant_id = 13) const uint vorla_alpha_test = 0u;
layout(constant_id = 14) const uint vorla_fog_enable = 0u;
layout(constant_id = 15) const uint vorla_pixel_fog = 0u;

uint vorla_draw_flags() {
  return vorla_finish_specialised ? vorla_finish_flags : state.flags.x;
}

uint vorla_alpha_test_word() {
  return vorla_finish_specialised ? vorla_alpha_test | (state.flags.w & 255u) : state.flags.w;
}

uint vorla_fog_enable_word() {
  return vorla_finish_specialised ? vorla_fog_enable : fixed_state.fog.x;
}

uint vorla_pixel_fog_word() {
  return vorla_finish_specialised ? vorla_pixel_fog : fixed_state.fog.z;
}

bool vorla_finite(float value) {
  return !isnan(value) && !isinf(value);
}

bool vorla_finite4(vec4 value) {
  return !any(isnan(value)) && !any(isinf(value));
}

#if VORLA_EFFECT_REPLAY
// The ambient-occlusion factor of a replayed draw: the composed visibility
// where this fragment is the surface the occlusion was computed for, else 1.
float surface_effect_ao() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  float stored_z = texelFetch(effect_linear_depth, pixel, 0).r;
  vec4 e = fixed_state.effect_depth;
  float fragment_z = e.x / (e.y - gl_FragCoord.z);
  float tolerance = max(0.0001, min(0.01, abs(stored_z) * 0.001));
  float clear_tolerance = max(0.0001, abs(e.w) * 0.0001);
  bool surface = stored_z > 0.0 && fragment_z > 0.0 && vorla_finite(fragment_z) &&
                 abs(stored_z - e.w) > clear_tolerance && abs(stored_z - fragment_z) <= tolerance;
  if (!surface) return 1.0;
  float visibility = float(texelFetch(effect_visibility, pixel, 0).r);
  return mix(1.0, visibility / 255.0, e.z);
}
#endif

// Alpha test on the 8-bit alpha that Direct3D 8 compares: the value is
// rounded to 16 bits first so that 128/255 compares as 128.
bool vorla_alpha_passes(float alpha) {
  uint test = vorla_alpha_test_word();
  uint a16 = uint(roundEven(clamp(alpha, 0.0, 1.0) * 65535.0));
  uint a8 = (a16 + 127u) / 257u;
  uint comparison = (test >> 8u) & 15u;
  uint reference = test & 255u;
  switch (comparison) {
    case 2u: return a8 < reference;
    case 3u: return a8 == reference;
    case 4u: return a8 <= reference;
    case 5u: return a8 > reference;
    case 6u: return a8 != reference;
    case 7u: return a8 >= reference;
    case 8u: return true;
    default: return false;
  }
}

void finish_color(vec4 value, float test_alpha, bool add_specular) {
  if (add_specular && (vorla_draw_flags() & 16u) != 0u) value.rgb += secondary.rgb;
  value = clamp(value, 0.0, 1.0);
  if ((vorla_alpha_test_word() & 65536u) != 0u && !vorla_alpha_passes(test_alpha)) discard;
#if VORLA_EFFECT_REPLAY
  value.rgb *= surface_effect_ao();
#endif
  if (vorla_fog_enable_word() != 0u) {
    float factor = vertex_fog;
    uint pixel_fog = vorla_pixel_fog_word();
    uint pixel_mode = pixel_fog & 3u;
    if (pixel_mode != 0u) {
      float depth = (pixel_fog & 256u) != 0u ? 1.0 / gl_FragCoord.w : pixel_fog_z;
      factor = fog_factor(depth, pixel_mode);
    }
    value.rgb = mix(unpackUnorm4x8(fixed_state.fog.w).zyx, value.rgb, clamp(factor, 0.0, 1.0));
  }
  output_color = value;
#if !VORLA_NATIVE_RECEIVER && !VORLA_DEPTH_WINNER
  float length2 = dot(authored_normal, authored_normal);
  bool valid = (vorla_draw_flags() & 64u) == 0u && length2 > 1e-12 && vorla_finite(length2);
  output_normal = valid ? vec4(normalize(authored_normal) * 0.5 + 0.5, 1.0) : vec4(0.0);
#endif
}
// </prelude:finish>

#if VORLA_NATIVE_RECEIVER
layout(std140, set = VORLA_RECEIVER_SET, binding = 24) uniform ReceiverSurface {
  vec4 inverse_clip_to_relative_rows[4];
  vec4 viewport;
  vec4 clip_scale_bias;
  vec4 depth_range;
  uvec4 control;
} receiver_surface;

// The surface normal of the receiver in relative world space, from the depth
// the fragment writes. Takes derivatives: call it before any discard.
vec4 vorla_prepare_receiver() {
  vec4 viewport = receiver_surface.viewport;
  vec4 scale_bias = receiver_surface.clip_scale_bias;
  vec4 depth_range = receiver_surface.depth_range;
  vec2 t = (gl_FragCoord.xy - viewport.xy) / viewport.zw;
  vec4 clip = vec4(((2.0 * t - 1.0) - scale_bias.zw) / scale_bias.xy,
                   (gl_FragCoord.z - depth_range.x) / (depth_range.y - depth_range.x), 1.0);
  vec4 q = vec4(dot(receiver_surface.inverse_clip_to_relative_rows[0], clip),
                dot(receiver_surface.inverse_clip_to_relative_rows[1], clip),
                dot(receiver_surface.inverse_clip_to_relative_rows[2], clip),
                dot(receiver_surface.inverse_clip_to_relative_rows[3], clip));
  bool homogeneous = abs(q.w) > depth_range.z && depth_range.z > 0.0;
  vec3 position = homogeneous ? q.xyz / q.w : vec3(0.0);
  vec3 normal = cross(dFdx(position), dFdy(position));
  float length2 = dot(normal, normal);
  bool valid = receiver_surface.control == uvec4(2u, 1u, 0u, 0u) && homogeneous &&
               vorla_finite4(viewport) && vorla_finite4(scale_bias) && vorla_finite4(depth_range) &&
               all(greaterThanEqual(viewport.xy, vec2(0.0))) && all(greaterThan(viewport.zw, vec2(0.0))) &&
               all(notEqual(scale_bias.xy, vec2(0.0))) && depth_range.x >= 0.0 && depth_range.y <= 1.0 &&
               depth_range.y > depth_range.x && depth_range.w > 0.0 && vorla_finite4(q) &&
               vorla_finite4(vec4(normal, 0.0)) && length2 > depth_range.w && vorla_finite(length2);
  return valid ? vec4(normal * inversesqrt(length2), 1.0) : vec4(0.0);
}

#if VORLA_RECEIVER_AUTHORED
layout(std140, set = 1, binding = 25) uniform ReceiverNormal {
  vec4 object_to_relative_normal_rows[3];
  uvec4 control;
} receiver_normal;

vec4 vorla_prepare_authored(vec4 geometry) {
  vec3 n = vec3(dot(receiver_normal.object_to_relative_normal_rows[0].xyz, receiver_object_normal),
                dot(receiver_normal.object_to_relative_normal_rows[1].xyz, receiver_object_normal),
                dot(receiver_normal.object_to_relative_normal_rows[2].xyz, receiver_object_normal));
  float length2 = dot(n, n);
  bool valid = geometry.a > 0.0 && receiver_normal.control == uvec4(1u, 1u, 0u, 0u) &&
               vorla_finite4(vec4(n, 0.0)) && length2 > 1e-20 && vorla_finite(length2);
  return valid ? vec4(n * inversesqrt(length2) * 0.5 + 0.5, 1.0) : vec4(0.0);
}
#endif
#endif

void main() {
  select_shaded_colors();
#if VORLA_NATIVE_RECEIVER
  vec4 receiver_result = vorla_prepare_receiver();
#endif
  vec4 value = fixed_texture_color();
  finish_color(value, value.a, true);
#if VORLA_NATIVE_RECEIVER
  vorla_receiver_geometry = receiver_result;
#if VORLA_RECEIVER_AUTHORED
  vorla_receiver_authored = vorla_prepare_authored(receiver_result);
#endif
#elif VORLA_DEPTH_WINNER
  vorla_depth_winner = vorla_depth_domain == 1u ? 1.0 : (vorla_depth_domain == 3u ? 128.0 / 255.0 : 0.0);
#endif
}

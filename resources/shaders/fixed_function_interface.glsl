// FixedFunction: the 2512-byte std140 block of the renderer's draw constants
// (set 0, binding 1), the fog formulas that read it, and the 96-byte push
// block. Every offset here is the one the CPU record lays out.
struct TextureStage {
  uvec4 color;       // operation, argument 1, argument 2, argument 0
  uvec4 alpha;       // the same for alpha
  uvec4 parameters;  // coordinate source and generation, result target, texture bound, transform flags
};
struct Light {
  vec4 position_type;
  vec4 direction_range;
  vec4 attenuation_falloff;
  vec4 diffuse;
  vec4 specular;
  vec4 ambient;
  vec4 spot;
};
struct VorlaFixedResidency {
  vec4 geometry;
  vec4 control;
};
layout(std140, set = 0, binding = 1) uniform FixedFunction {
  TextureStage stages[8];
  mat4 world_view;
  vec4 fog_parameters;  // start, end, density
  uvec4 fog;            // enable, vertex mode, pixel mode and range bit, colour
  vec4 fog_depth;
  mat4 normal_transform;
  vec4 material_diffuse;
  vec4 material_ambient;
  vec4 material_specular;
  vec4 material_emissive;
  vec4 material_power;
  uvec4 lighting_flags;
  uvec4 material_sources;
  uvec4 global_ambient;
  Light lights[8];
  mat4 texture_matrices[8];
  vec4 effect_depth;
  vec4 user_clip_planes[6];
  uvec4 user_clip_mask;
  uvec4 stage_colors[2];
  VorlaFixedResidency residency[8];
} fixed_state;

float fog_factor_unclamped(float distance, uint mode) {
  float density = fixed_state.fog_parameters.z;
  if (mode == 1u) return exp(-density * distance);
  if (mode == 2u) {
    float scaled = density * distance;
    return exp(-scaled * scaled);
  }
  if (mode == 3u) {
    return (fixed_state.fog_parameters.y - distance) / (fixed_state.fog_parameters.y - fixed_state.fog_parameters.x);
  }
  return 1.0;
}

float fog_factor(float distance, uint mode) {
  return clamp(fog_factor_unclamped(distance, mode), 0.0, 1.0);
}

layout(push_constant) uniform State {
  mat4 transform;
  vec4 viewport;  // x, y, width, height in pixels
  uvec4 flags;    // draw flags, texture stage mask, texture factor, alpha test
} state;

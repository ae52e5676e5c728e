#version 450
#extension GL_GOOGLE_include_directive : require
// View depth at AO resolution and its four reduced levels. Each invocation
// linearises 2x2 pixels; the group reduces its 16x16 tile level by level in
// shared memory with a weighted filter that favours the nearer depths within
// the effect's falloff, so reduced levels do not invent thin occluders.

#include "gtao_common.glsl"

layout(set = 0, binding = 2) uniform texture2D floatInput;
layout(set = 0, binding = 4, r32f) uniform writeonly image2D floatOutput;
layout(set = 0, binding = 5, r32f) uniform writeonly image2D mip1;
layout(set = 0, binding = 6, r32f) uniform writeonly image2D mip2;
layout(set = 0, binding = 7, r32f) uniform writeonly image2D mip3;
layout(set = 0, binding = 8, r32f) uniform writeonly image2D mip4;

shared float scratch[8][8];

float clamp_depth(float z) { return clamp(z, 0.0, kLargestFloat); }

float depth_mip_filter(float d0, float d1, float d2, float d3) {
  float max_depth = max(max(d0, d1), max(d2, d3));
  const float depth_range_scale = 0.75;
  float effect_radius = depth_range_scale * gtao.EffectRadius * gtao.RadiusMultiplier;
  float falloff_range = gtao.EffectFalloffRange * effect_radius;
  float falloff_from = effect_radius * (1.0 - gtao.EffectFalloffRange);
  float falloff_mul = -1.0 / falloff_range;
  float falloff_add = falloff_from / falloff_range + 1.0;
  float w0 = clamp((max_depth - d0) * falloff_mul + falloff_add, 0.0, 1.0);
  float w1 = clamp((max_depth - d1) * falloff_mul + falloff_add, 0.0, 1.0);
  float w2 = clamp((max_depth - d2) * falloff_mul + falloff_add, 0.0, 1.0);
  float w3 = clamp((max_depth - d3) * falloff_mul + falloff_add, 0.0, 1.0);
  float weight_sum = w0 + w1 + w2 + w3;
  return (w0 * d0 + w1 * d1 + w2 * d2 + w3 * d3) / weight_sum;
}

float linear_depth_at(ivec2 p) {
  return clamp_depth(view_depth(texelFetch(sampler2D(floatInput, pointClamp), clamp_visible(p), 0).r));
}

void main() {
  ivec2 t = ivec2(gl_LocalInvocationID.xy);
  ivec2 g = ivec2(gl_GlobalInvocationID.xy);
  ivec2 base = g * 2;
  float d0 = linear_depth_at(base + ivec2(0, 0));
  float d1 = linear_depth_at(base + ivec2(1, 0));
  float d2 = linear_depth_at(base + ivec2(0, 1));
  float d3 = linear_depth_at(base + ivec2(1, 1));
  imageStore(floatOutput, base + ivec2(0, 0), vec4(d0));
  imageStore(floatOutput, base + ivec2(1, 0), vec4(d1));
  imageStore(floatOutput, base + ivec2(0, 1), vec4(d2));
  imageStore(floatOutput, base + ivec2(1, 1), vec4(d3));

  float level1 = depth_mip_filter(d0, d1, d2, d3);
  imageStore(mip1, g, vec4(level1));
  scratch[t.x][t.y] = level1;
  barrier();

  if (all(equal(t % 2, ivec2(0)))) {
    float level2 = depth_mip_filter(scratch[t.x][t.y], scratch[t.x + 1][t.y], scratch[t.x][t.y + 1],
                                    scratch[t.x + 1][t.y + 1]);
    imageStore(mip2, g / 2, vec4(level2));
    scratch[t.x][t.y] = level2;
  }
  barrier();

  if (all(equal(t % 4, ivec2(0)))) {
    float level3 = depth_mip_filter(scratch[t.x][t.y], scratch[t.x + 2][t.y], scratch[t.x][t.y + 2],
                                    scratch[t.x + 2][t.y + 2]);
    imageStore(mip3, g / 4, vec4(level3));
    scratch[t.x][t.y] = level3;
  }
  barrier();

  if (all(equal(t % 8, ivec2(0)))) {
    float level4 = depth_mip_filter(scratch[t.x][t.y], scratch[t.x + 4][t.y], scratch[t.x][t.y + 4],
                                    scratch[t.x + 4][t.y + 4]);
    imageStore(mip4, g / 8, vec4(level4));
  }
}

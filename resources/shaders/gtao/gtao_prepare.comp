#version 450
#extension GL_GOOGLE_include_directive : require
// Resolves the scene's depth attachment (every sample fetched exactly) to the
// nearest sample with a usable view depth, with the supplied normal of that
// sample; the full-resolution variants also write the view depth.
//   GTAO_MULTISAMPLE, GTAO_SUPPLIED_NORMALS, GTAO_FULL_RESOLUTION

#include "gtao_common.glsl"

#if GTAO_MULTISAMPLE
layout(set = 0, binding = 2) uniform texture2DMS rawInput;
#else
layout(set = 0, binding = 2) uniform texture2D rawInput;
#endif
layout(set = 0, binding = 4, r32f) uniform writeonly image2D floatOutput;
#if GTAO_FULL_RESOLUTION
layout(set = 0, binding = 5, r32f) uniform writeonly image2D mip1;
#endif
#if GTAO_SUPPLIED_NORMALS
#if GTAO_MULTISAMPLE
layout(set = 0, binding = 10) uniform texture2DMS suppliedInput;
#else
layout(set = 0, binding = 10) uniform texture2D suppliedInput;
#endif
#endif
layout(set = 0, binding = 11, r32ui) uniform writeonly uimage2D selectedNormalOutput;

float fetch_depth(ivec2 p, int s) {
#if GTAO_MULTISAMPLE
  return texelFetch(sampler2DMS(rawInput, pointClamp), p, s).r;
#else
  return texelFetch(sampler2D(rawInput, pointClamp), p, 0).r;
#endif
}

uint supplied_normal(ivec2 p, int s) {
#if GTAO_SUPPLIED_NORMALS
#if GTAO_MULTISAMPLE
  vec4 texel = texelFetch(sampler2DMS(suppliedInput, pointClamp), p, s);
#else
  vec4 texel = texelFetch(sampler2D(suppliedInput, pointClamp), p, 0);
#endif
  vec3 n = 2.0 * texel.rgb - 1.0;
  // Coverage marks an authored normal; a near-zero vector carries none.
  if (texel.a > 0.5 && dot(n, n) > 0.01) return pack_normal(normalize(n));
#endif
  return 0u;
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 source = clamp_visible(p);
  int samples = max(int(sampleCount), 1);
#if !GTAO_MULTISAMPLE
  samples = 1;
#endif
  float chosen_depth = 0.0;
  float chosen_z = kLargestFloat;
  int chosen = -1;
  for (int s = 0; s < samples; ++s) {
    float d = fetch_depth(source, s);
    float z = view_depth(d);
    if (depth_usable(z) && (chosen < 0 || z < chosen_z)) {
      chosen = s;
      chosen_z = z;
      chosen_depth = d;
    }
  }
  imageStore(floatOutput, p, vec4(chosen_depth));
#if GTAO_FULL_RESOLUTION
  imageStore(mip1, p, vec4(chosen_z));
#endif
  imageStore(selectedNormalOutput, p, uvec4(chosen < 0 ? 0u : supplied_normal(source, chosen)));
}

#version 450
#extension GL_GOOGLE_include_directive : require
// Brings the full-resolution depth and normals to AO resolution by taking
// the full-resolution texel under each AO pixel's centre.

#include "gtao_common.glsl"

layout(set = 0, binding = 2) uniform texture2D floatInput;
layout(set = 0, binding = 4, r32f) uniform writeonly image2D floatOutput;
layout(set = 0, binding = 10) uniform utexture2D selectedNormalInput;
layout(set = 0, binding = 11, r32ui) uniform writeonly uimage2D selectedNormalOutput;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  vec2 scaled = (vec2(min(p, ivec2(sourceSize) - 1)) + 0.5) * vec2(fullSize) / vec2(sourceSize);
  ivec2 full = clamp(ivec2(floor(scaled)), ivec2(0), ivec2(fullSize) - 1);
  imageStore(floatOutput, p, vec4(texelFetch(sampler2D(floatInput, pointClamp), full, 0).r));
  imageStore(selectedNormalOutput, p, uvec4(texelFetch(usampler2D(selectedNormalInput, pointClamp), full, 0).r));
}

#version 450
#extension GL_GOOGLE_include_directive : require
// The AO term at full resolution: the 2x2 AO texels around each pixel,
// weighted bilinearly and by how well their surface matches the pixel's
// (normal agreement and distance from its plane). When none match, a wider
// 4x4 search weighted by distance; when still none, no occlusion.

#include "gtao_common.glsl"

layout(set = 0, binding = 2) uniform utexture2D uintInput;
layout(set = 0, binding = 3) uniform utexture2D normalsInput;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D uintOutput;
layout(set = 0, binding = 9) uniform texture2D linearDepthInput;
layout(set = 0, binding = 10) uniform utexture2D selectedNormalInput;
layout(set = 0, binding = 12) uniform texture2D lowDepthInput;

struct Match {
  float weight;
  float value;
};

// A low-resolution texel's match with the pixel's surface (position
// `center`, normal `normal`); weight 0 when rejected.
Match match_texel(ivec2 texel, vec3 center, vec3 normal, float tolerance) {
  Match m = Match(0.0, 0.0);
  ivec2 t = clamp_visible(texel);
  float z = texelFetch(sampler2D(lowDepthInput, pointClamp), t, 0).r;
  if (!depth_usable(z)) return m;
  float agreement = dot(normal, unpack_normal(texelFetch(usampler2D(normalsInput, pointClamp), t, 0).r));
  if (agreement < 0.8) return m;
  float r = abs(dot(normal, view_position_at(t, z) - center)) / tolerance;
  if (r > 3.0) return m;
  m.weight = exp2(-r * r) * pow(clamp(agreement, 0.0, 1.0), 8.0);
  m.value = float(texelFetch(usampler2D(uintInput, pointClamp), t, 0).r);
  return m;
}

void main() {
  ivec2 pix = ivec2(gl_GlobalInvocationID.xy);
  ivec2 q = clamp(pix, ivec2(0), ivec2(fullSize) - 1);
  float z = texelFetch(sampler2D(linearDepthInput, pointClamp), q, 0).r;
  vec3 normal = unpack_normal(texelFetch(usampler2D(selectedNormalInput, pointClamp), q, 0).r);
  vec2 s = (vec2(q) + 0.5) * vec2(sourceSize) / vec2(fullSize) - 0.5;
  ivec2 base = ivec2(floor(s));
  vec2 f = fract(s);
  float value = 255.0;
  if (depth_usable(z)) {
    vec3 center = view_position((s + 0.5) * gtao.ViewportPixelSize, z);
    float tolerance = max(0.0002, 0.5 * z * max(abs(gtao.NDCToViewMul_x_PixelSize.x),
                                                 abs(gtao.NDCToViewMul_x_PixelSize.y)));
    float sum = 0.0;
    float weight_sum = 0.0;
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        Match m = match_texel(base + ivec2(i, j), center, normal, tolerance);
        float bilinear = (i == 0 ? 1.0 - f.x : f.x) * (j == 0 ? 1.0 - f.y : f.y);
        sum += bilinear * m.weight * m.value;
        weight_sum += bilinear * m.weight;
      }
    }
    if (weight_sum <= 1e-6) {
      sum = 0.0;
      weight_sum = 0.0;
      for (int j = -1; j <= 2; ++j) {
        for (int i = -1; i <= 2; ++i) {
          ivec2 texel = base + ivec2(i, j);
          Match m = match_texel(texel, center, normal, tolerance);
          vec2 d = vec2(texel) - s;
          float distance_weight = exp2(-0.5 * dot(d, d));
          sum += distance_weight * m.weight * m.value;
          weight_sum += distance_weight * m.weight;
        }
      }
    }
    if (weight_sum > 1e-6) value = sum / weight_sum;
  }
  imageStore(uintOutput, pix, uvec4(uint(clamp(value, 0.0, 255.0) + 0.5)));
}

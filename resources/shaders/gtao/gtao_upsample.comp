#version 450
#extension GL_GOOGLE_include_directive : require
// The AO term at full resolution: the 2x2 AO texels around each pixel,
// weighted bilinearly and by how well their surface matches the pixel's
// (normal agreement and distance from its plane). When none match, a wider
// 4x4 search weighted by distance; when still none, no occlusion.
//
// Each invocation brings a 2x2 block of pixels up, whose 2x2 texels lie in
// the 3x3 texels from the first pixel's: it reads those once. The wider
// search is a loop that runs only where a pixel needs it, so that a block
// without one costs a single pass of it.

#include "gtao_common.glsl"

layout(set = 0, binding = 2) uniform utexture2D uintInput;
layout(set = 0, binding = 3) uniform utexture2D normalsInput;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D uintOutput;
layout(set = 0, binding = 9) uniform texture2D linearDepthInput;
layout(set = 0, binding = 10) uniform utexture2D selectedNormalInput;
layout(set = 0, binding = 12) uniform texture2D lowDepthInput;

// What the weighting reads of one AO texel.
struct Texel {
  float z;
  vec3 position;  // view-space position at the texel's centre
  vec3 normal;
  float value;
};

Texel read_texel(ivec2 texel) {
  ivec2 t = clamp_visible(texel);
  Texel read;
  read.z = texelFetch(sampler2D(lowDepthInput, pointClamp), t, 0).r;
  read.position = view_position_at(t, read.z);
  read.normal = unpack_normal(texelFetch(usampler2D(normalsInput, pointClamp), t, 0).r);
  read.value = float(texelFetch(usampler2D(uintInput, pointClamp), t, 0).r);
  return read;
}

Texel pick(Texel first, Texel second, bool take_second) {
  Texel picked;
  picked.z = take_second ? second.z : first.z;
  picked.position = take_second ? second.position : first.position;
  picked.normal = take_second ? second.normal : first.normal;
  picked.value = take_second ? second.value : first.value;
  return picked;
}

struct Match {
  float weight;
  float value;
};

// An AO texel's match with the pixel's surface (position `center`, normal
// `normal`); weight 0 when rejected.
Match match_texel(Texel texel, vec3 center, vec3 normal, float tolerance) {
  Match m = Match(0.0, 0.0);
  if (!depth_usable(texel.z)) return m;
  float agreement = dot(normal, texel.normal);
  if (agreement < 0.8) return m;
  float r = abs(dot(normal, texel.position - center)) / tolerance;
  if (r > 3.0) return m;
  m.weight = exp2(-r * r) * pow(clamp(agreement, 0.0, 1.0), 8.0);
  m.value = texel.value;
  return m;
}

ivec2 full_pixel(ivec2 pix) { return clamp(pix, ivec2(0), ivec2(fullSize) - 1); }

// Where full-resolution pixel `q` samples the AO texels.
vec2 source_position(ivec2 q) { return (vec2(q) + 0.5) * vec2(sourceSize) / vec2(fullSize) - 0.5; }

// The pixel at `pix`, whose 2x2 texels are `window` from the texel the
// block's first pixel starts at, moved one along x and y where `shift` says.
uint upsample(ivec2 pix, Texel window[3][3], bvec2 shift) {
  ivec2 q = full_pixel(pix);
  float z = texelFetch(sampler2D(linearDepthInput, pointClamp), q, 0).r;
  if (!depth_usable(z)) return 255u;
  vec3 normal = unpack_normal(texelFetch(usampler2D(selectedNormalInput, pointClamp), q, 0).r);
  vec2 s = source_position(q);
  ivec2 base = ivec2(floor(s));
  vec2 f = fract(s);
  vec3 center = view_position((s + 0.5) * gtao.ViewportPixelSize, z);
  float tolerance = max(0.0002, 0.5 * z * max(abs(gtao.NDCToViewMul_x_PixelSize.x),
                                               abs(gtao.NDCToViewMul_x_PixelSize.y)));
  float sum = 0.0;
  float weight_sum = 0.0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      Texel row_first = pick(window[j][i], window[j + 1][i], shift.y);
      Texel row_second = pick(window[j][i + 1], window[j + 1][i + 1], shift.y);
      Match m = match_texel(pick(row_first, row_second, shift.x), center, normal, tolerance);
      float bilinear = (i == 0 ? 1.0 - f.x : f.x) * (j == 0 ? 1.0 - f.y : f.y);
      sum += bilinear * m.weight * m.value;
      weight_sum += bilinear * m.weight;
    }
  }
  int wide = weight_sum <= 1e-6 ? 16 : 0;
  if (wide != 0) {
    sum = 0.0;
    weight_sum = 0.0;
  }
  for (int n = 0; n < wide; ++n) {
    ivec2 texel = base + ivec2(n % 4 - 1, n / 4 - 1);
    Match m = match_texel(read_texel(texel), center, normal, tolerance);
    vec2 d = vec2(texel) - s;
    float distance_weight = exp2(-0.5 * dot(d, d));
    sum += distance_weight * m.weight * m.value;
    weight_sum += distance_weight * m.weight;
  }
  float value = weight_sum > 1e-6 ? sum / weight_sum : 255.0;
  return uint(clamp(value, 0.0, 255.0) + 0.5);
}

void main() {
  ivec2 first = ivec2(gl_GlobalInvocationID.xy) * 2;
  // Pixels one apart sample at most one texel apart: the AO size is the
  // full size divided and rounded up.
  ivec2 origin = ivec2(floor(source_position(full_pixel(first))));
  ivec2 last = ivec2(floor(source_position(full_pixel(first + 1))));
  bvec2 shift = greaterThan(last, origin);
  Texel window[3][3];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) window[j][i] = read_texel(origin + ivec2(i, j));
  for (int b = 0; b < 2; ++b) {
    for (int a = 0; a < 2; ++a) {
      ivec2 pix = first + ivec2(a, b);
      imageStore(uintOutput, pix, uvec4(upsample(pix, window, bvec2(shift.x && a == 1, shift.y && b == 1))));
    }
  }
}

#version 450
#extension GL_GOOGLE_include_directive : require
// The AO term at full resolution: the 2x2 AO texels around each pixel,
// weighted bilinearly and by how well their surface matches the pixel's
// (normal agreement and distance from its plane). When none match, a wider
// 4x4 search weighted by distance; when still none, no occlusion.
//
// Each invocation brings a 2x2 block of pixels up, whose 2x2 texels lie in
// the 3x3 texels from the first pixel's: it reads those once. The wider
// search is one loop over the block's pixels that need it: a CPU device runs
// both sides of every branch, but no pass of a loop past the last that one
// of its lanes needs, so a block that needs none pays a single masked pass.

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

// One pixel of the block: where it samples, its surface, and its sums.
struct Pixel {
  vec2 s;
  vec3 center;
  vec3 normal;
  float tolerance;
  float sum;
  float weight_sum;
  bool usable;  // its depth is finite and positive
  bool wide;    // none of its 2x2 texels matched
};

// The pixel at `pix` weighed against its 2x2 texels, which are `window`
// from the texel the block's first pixel starts at, moved one along x and y
// where `shift` says.
Pixel weigh_nearest(ivec2 pix, Texel window[3][3], bvec2 shift) {
  Pixel p;
  ivec2 q = full_pixel(pix);
  float z = texelFetch(sampler2D(linearDepthInput, pointClamp), q, 0).r;
  p.usable = depth_usable(z);
  p.normal = unpack_normal(texelFetch(usampler2D(selectedNormalInput, pointClamp), q, 0).r);
  p.s = source_position(q);
  vec2 f = fract(p.s);
  p.center = view_position((p.s + 0.5) * gtao.ViewportPixelSize, z);
  p.tolerance = max(0.0002, 0.5 * z * max(abs(gtao.NDCToViewMul_x_PixelSize.x),
                                           abs(gtao.NDCToViewMul_x_PixelSize.y)));
  p.sum = 0.0;
  p.weight_sum = 0.0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      Texel row_first = pick(window[j][i], window[j + 1][i], shift.y);
      Texel row_second = pick(window[j][i + 1], window[j + 1][i + 1], shift.y);
      Match m = match_texel(pick(row_first, row_second, shift.x), p.center, p.normal, p.tolerance);
      float bilinear = (i == 0 ? 1.0 - f.x : f.x) * (j == 0 ? 1.0 - f.y : f.y);
      p.sum += bilinear * m.weight * m.value;
      p.weight_sum += bilinear * m.weight;
    }
  }
  p.wide = p.usable && p.weight_sum <= 1e-6;
  if (p.wide) {
    p.sum = 0.0;
    p.weight_sum = 0.0;
  }
  return p;
}

Pixel pick_pixel(Pixel first, Pixel second, bool take_second) {
  Pixel picked = first;
  if (take_second) picked = second;
  return picked;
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
  Pixel pixels[4];
  int wide_pixels = 0;
  for (int k = 0; k < 4; ++k) {
    ivec2 corner = ivec2(k % 2, k / 2);
    pixels[k] = weigh_nearest(first + corner, window, bvec2(shift.x && corner.x == 1, shift.y && corner.y == 1));
    wide_pixels += pixels[k].wide ? 1 : 0;
  }
  // The 4x4 search of the pixels that need it, one pixel's 16 texels after
  // the other's.
  for (int t = 0; t < 16 * wide_pixels; ++t) {
    int wanted = t / 16;
    int n = t % 16;
    // The wanted-th pixel that needs the search.
    int which = 0;
    int seen = 0;
    for (int k = 0; k < 4; ++k) {
      if (pixels[k].wide) {
        if (seen == wanted) which = k;
        ++seen;
      }
    }
    Pixel p = pick_pixel(pick_pixel(pixels[0], pixels[1], which == 1), pick_pixel(pixels[2], pixels[3], which == 3),
                         which >= 2);
    ivec2 texel = ivec2(floor(p.s)) + ivec2(n % 4 - 1, n / 4 - 1);
    Match m = match_texel(read_texel(texel), p.center, p.normal, p.tolerance);
    vec2 d = vec2(texel) - p.s;
    float distance_weight = exp2(-0.5 * dot(d, d));
    float add = distance_weight * m.weight * m.value;
    float add_weight = distance_weight * m.weight;
    for (int k = 0; k < 4; ++k) {
      if (k == which) {
        pixels[k].sum += add;
        pixels[k].weight_sum += add_weight;
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    Pixel p = pixels[k];
    float value = p.usable && p.weight_sum > 1e-6 ? p.sum / p.weight_sum : 255.0;
    imageStore(uintOutput, first + ivec2(k % 2, k / 2), uvec4(uint(clamp(value, 0.0, 255.0) + 0.5)));
  }
}

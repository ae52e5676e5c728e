#version 450
#extension GL_GOOGLE_include_directive : require
// Edge-aware blur of the AO term over each pixel's 3x3 neighbourhood, a
// 2x4 block of pixels per invocation. The depth edges, made
// symmetric between neighbours, weight the taps; intermediate passes blur
// harder (a fifth of the centre weight) than the last, which also undoes
// the main pass's storage scale.
//   GTAO_FINAL_PASS

#include "gtao_common.glsl"
#include "gtao_edges.glsl"

layout(set = 0, binding = 2) uniform utexture2D uintInput;
layout(set = 0, binding = 3) uniform texture2D edgesInput;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D uintOutput;

float term_at(ivec2 p) {
  return float(texelFetch(usampler2D(uintInput, pointClamp), clamp_visible(p), 0).r) / 255.0;
}

// The terms of four texels along the row from `p`.
vec4 terms_at(ivec2 p) {
  return vec4(term_at(p), term_at(p + ivec2(1, 0)), term_at(p + ivec2(2, 0)), term_at(p + ivec2(3, 0)));
}

vec4 edges_at(ivec2 p) { return unpack_edges(texelFetch(sampler2D(edgesInput, pointClamp), clamp_visible(p), 0).r); }

void add_sample(float value, float weight, inout float sum, inout float weight_sum) {
  sum += weight * value;
  weight_sum += weight;
}

// One pixel's blur: `above`, `middle` and `below` hold the terms of the
// rows through it (left, own, right), `edges_*` the edges of the pixel and
// of its four neighbours.
float blurred(vec3 above, vec3 middle, vec3 below, vec4 edges_c, vec4 edges_l, vec4 edges_t, vec4 edges_r,
              vec4 edges_b, float blur_amount) {
  const float diagonal_weight = 0.85 * 0.5;
  // An edge is seen from both of its pixels; keep it only if both agree.
  edges_c *= vec4(edges_l.y, edges_r.x, edges_t.w, edges_b.z);
  const float leak_threshold = 2.5;
  const float leak_strength = 0.5;
  float edginess = (clamp(4.0 - leak_threshold - dot(edges_c, vec4(1.0)), 0.0, 1.0) / (4.0 - leak_threshold)) *
                   leak_strength;
  edges_c = clamp(edges_c + edginess, 0.0, 1.0);

  float weight_tl = diagonal_weight * (edges_c.x * edges_l.z + edges_c.z * edges_t.x);
  float weight_tr = diagonal_weight * (edges_c.z * edges_t.y + edges_c.y * edges_r.z);
  float weight_bl = diagonal_weight * (edges_c.w * edges_b.x + edges_c.x * edges_l.w);
  float weight_br = diagonal_weight * (edges_c.y * edges_r.w + edges_c.w * edges_b.y);

  float weight_sum = blur_amount;
  float sum = middle.y * weight_sum;
  add_sample(middle.x, edges_c.x, sum, weight_sum);
  add_sample(middle.z, edges_c.y, sum, weight_sum);
  add_sample(above.y, edges_c.z, sum, weight_sum);
  add_sample(below.y, edges_c.w, sum, weight_sum);
  add_sample(above.x, weight_tl, sum, weight_sum);
  add_sample(above.z, weight_tr, sum, weight_sum);
  add_sample(below.x, weight_bl, sum, weight_sum);
  add_sample(below.z, weight_br, sum, weight_sum);
  return sum / weight_sum;
}

void store_blurred(ivec2 p, float value) {
#if GTAO_FINAL_PASS
  value *= kOcclusionTermScale;
#endif
  imageStore(uintOutput, p, uvec4(store_term(value)));
}

const int kRows = 4;  // per invocation; the recording's dispatch counts on it

void main() {
#if GTAO_FINAL_PASS
  float blur_amount = gtao.DenoiseBlurBeta;
#else
  float blur_amount = gtao.DenoiseBlurBeta / 5.0;
#endif
  ivec2 base = ivec2(gl_GlobalInvocationID.xy) * ivec2(2, kRows);
  // The 2x4 pixels share most of what they read: the terms of the 4x6
  // texels around them, the edges of the rows through them and of the
  // pixels above and below. Index y of both holds the row y - 1 from the
  // block's top, index x the column x - 1 from its left.
  vec4 terms[kRows + 2];
  for (int y = 0; y < kRows + 2; ++y) terms[y] = terms_at(base + ivec2(-1, y - 1));
  vec4 edges[kRows + 2][4];
  for (int y = 1; y <= kRows; ++y)
    for (int x = 0; x < 4; ++x) edges[y][x] = edges_at(base + ivec2(x - 1, y - 1));
  for (int x = 1; x < 3; ++x) {
    edges[0][x] = edges_at(base + ivec2(x - 1, -1));
    edges[kRows + 1][x] = edges_at(base + ivec2(x - 1, kRows));
  }
  int height = imageSize(uintOutput).y;
  for (int y = 1; y <= kRows; ++y) {
    ivec2 p = base + ivec2(0, y - 1);
    // The last workgroup of a column may reach past the image.
    if (p.y >= height) break;
    store_blurred(p, blurred(terms[y - 1].xyz, terms[y].xyz, terms[y + 1].xyz, edges[y][1], edges[y][0],
                             edges[y - 1][1], edges[y][2], edges[y + 1][1], blur_amount));
    store_blurred(p + ivec2(1, 0), blurred(terms[y - 1].yzw, terms[y].yzw, terms[y + 1].yzw, edges[y][2], edges[y][1],
                                           edges[y - 1][2], edges[y][3], edges[y + 1][2], blur_amount));
  }
}

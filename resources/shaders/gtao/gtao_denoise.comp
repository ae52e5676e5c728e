#version 450
#extension GL_GOOGLE_include_directive : require
// Edge-aware blur of the AO term over each pixel's 3x3 neighbourhood, two
// horizontally adjacent pixels per invocation. The depth edges, made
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

vec4 edges_at(ivec2 p) { return unpack_edges(texelFetch(sampler2D(edgesInput, pointClamp), clamp_visible(p), 0).r); }

void add_sample(float value, float weight, inout float sum, inout float weight_sum) {
  sum += weight * value;
  weight_sum += weight;
}

void main() {
#if GTAO_FINAL_PASS
  const bool final_apply = true;
#else
  const bool final_apply = false;
#endif
  float blur_amount = final_apply ? gtao.DenoiseBlurBeta : gtao.DenoiseBlurBeta / 5.0;
  const float diagonal_weight = 0.85 * 0.5;
  ivec2 base = ivec2(gl_GlobalInvocationID.x * 2u, gl_GlobalInvocationID.y);
  // The two pixels share most of what they read: the terms of the 4x3
  // texels around them and the edges of the row through them.
  float terms[3][4];
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) terms[y][x] = term_at(base + ivec2(x - 1, y - 1));
  vec4 row_edges[4];
  for (int x = 0; x < 4; ++x) row_edges[x] = edges_at(base + ivec2(x - 1, 0));
  for (int side = 0; side < 2; ++side) {
    ivec2 p = base + ivec2(side, 0);
    vec4 edges_l = row_edges[side];
    vec4 edges_t = edges_at(p + ivec2(0, -1));
    vec4 edges_r = row_edges[side + 2];
    vec4 edges_b = edges_at(p + ivec2(0, 1));
    vec4 edges_c = row_edges[side + 1];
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

    // The centre column of this pixel among the terms.
    int c = side + 1;
    float weight_sum = blur_amount;
    float sum = terms[1][c] * weight_sum;
    add_sample(terms[1][c - 1], edges_c.x, sum, weight_sum);
    add_sample(terms[1][c + 1], edges_c.y, sum, weight_sum);
    add_sample(terms[0][c], edges_c.z, sum, weight_sum);
    add_sample(terms[2][c], edges_c.w, sum, weight_sum);
    add_sample(terms[0][c - 1], weight_tl, sum, weight_sum);
    add_sample(terms[0][c + 1], weight_tr, sum, weight_sum);
    add_sample(terms[2][c - 1], weight_bl, sum, weight_sum);
    add_sample(terms[2][c + 1], weight_br, sum, weight_sum);
    float value = sum / weight_sum;
    if (final_apply) value *= kOcclusionTermScale;
    imageStore(uintOutput, p, uvec4(store_term(value)));
  }
}

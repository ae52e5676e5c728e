#version 450
#extension GL_GOOGLE_include_directive : require
// Edge-aware blur of the AO term over each pixel's 3x3 neighbourhood, a
// 2x2 block of pixels per invocation. The depth edges, made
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

void main() {
#if GTAO_FINAL_PASS
  float blur_amount = gtao.DenoiseBlurBeta;
#else
  float blur_amount = gtao.DenoiseBlurBeta / 5.0;
#endif
  ivec2 base = ivec2(gl_GlobalInvocationID.xy * 2u);
  // The 2x2 pixels share most of what they read: the terms of the 4x4
  // texels around them, the edges of the two rows through them and of the
  // pixels above and below.
  vec4 terms_0 = terms_at(base + ivec2(-1, -1));
  vec4 terms_1 = terms_at(base + ivec2(-1, 0));
  vec4 terms_2 = terms_at(base + ivec2(-1, 1));
  vec4 terms_3 = terms_at(base + ivec2(-1, 2));
  vec4 upper_0 = edges_at(base + ivec2(-1, 0));
  vec4 upper_1 = edges_at(base);
  vec4 upper_2 = edges_at(base + ivec2(1, 0));
  vec4 upper_3 = edges_at(base + ivec2(2, 0));
  vec4 lower_0 = edges_at(base + ivec2(-1, 1));
  vec4 lower_1 = edges_at(base + ivec2(0, 1));
  vec4 lower_2 = edges_at(base + ivec2(1, 1));
  vec4 lower_3 = edges_at(base + ivec2(2, 1));
  store_blurred(base, blurred(terms_0.xyz, terms_1.xyz, terms_2.xyz, upper_1, upper_0,
                              edges_at(base + ivec2(0, -1)), upper_2, lower_1, blur_amount));
  store_blurred(base + ivec2(1, 0), blurred(terms_0.yzw, terms_1.yzw, terms_2.yzw, upper_2, upper_1,
                                            edges_at(base + ivec2(1, -1)), upper_3, lower_2, blur_amount));
  store_blurred(base + ivec2(0, 1), blurred(terms_1.xyz, terms_2.xyz, terms_3.xyz, lower_1, lower_0, upper_1,
                                            lower_2, edges_at(base + ivec2(0, 2)), blur_amount));
  store_blurred(base + ivec2(1, 1), blurred(terms_1.yzw, terms_2.yzw, terms_3.yzw, lower_2, lower_1, upper_2,
                                            lower_3, edges_at(base + ivec2(1, 2)), blur_amount));
}

#version 450
#extension GL_GOOGLE_include_directive : require
// One axis of a separable 5-tap binomial blur of the AO term that stays on
// the centre's surface: a tap counts only when its normal agrees with the
// centre's and both lie within a few depth-scaled tolerances of each
// other's plane.

#include "gtao_common.glsl"

layout(set = 0, binding = 2) uniform utexture2D uintInput;
layout(set = 0, binding = 3) uniform utexture2D normalsInput;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D uintOutput;
layout(set = 0, binding = 9) uniform texture2D linearDepthInput;

const float kBinomial[5] = float[5](1.0, 4.0, 6.0, 4.0, 1.0);

float depth_at(ivec2 p) { return texelFetch(sampler2D(linearDepthInput, pointClamp), p, 0).r; }

vec3 normal_at(ivec2 p) { return unpack_normal(texelFetch(usampler2D(normalsInput, pointClamp), p, 0).r); }

// The smaller one-sided difference along `axis`, or the other side where
// one is missing or unusable.
vec3 surface_step(ivec2 p, vec3 center, ivec2 axis) {
  ivec2 a = p + axis;
  ivec2 b = p - axis;
  float za = inside_visible(a) ? depth_at(a) : -1.0;
  float zb = inside_visible(b) ? depth_at(b) : -1.0;
  bool use_a = depth_usable(za);
  bool use_b = depth_usable(zb);
  vec3 forward = use_a ? view_position_at(a, za) - center : vec3(0.0);
  vec3 backward = use_b ? center - view_position_at(b, zb) : vec3(0.0);
  if (use_a && use_b) return abs(za - center.z) <= abs(zb - center.z) ? forward : backward;
  return use_a ? forward : backward;
}

// The plane normal from depth alone, facing the camera.
vec3 depth_normal(ivec2 p, vec3 center) {
  vec3 n = cross(surface_step(p, center, ivec2(1, 0)), surface_step(p, center, ivec2(0, 1)));
  float length_squared = dot(n, n);
  if (!(length_squared > 0.0)) return vec3(0.0, 0.0, -1.0);
  n *= inversesqrt(length_squared);
  return dot(n, center) > 0.0 ? -n : n;
}

void main() {
  ivec2 pix = ivec2(gl_GlobalInvocationID.xy);
  ivec2 p = clamp_visible(pix);
  uint own = texelFetch(usampler2D(uintInput, pointClamp), p, 0).r;
  float z = depth_at(p);
  if (!depth_usable(z)) {
    imageStore(uintOutput, pix, uvec4(own));
    return;
  }
  vec3 center = view_position_at(p, z);
  vec3 normal = normal_at(p);
  bool supplied = suppliedNormals != 0u;
  vec3 plane = supplied ? depth_normal(p, center) : normal;
  float tolerance = max(0.0002, 0.75 * z * max(abs(gtao.NDCToViewMul_x_PixelSize.x),
                                                abs(gtao.NDCToViewMul_x_PixelSize.y)));
  ivec2 axis = smoothAxis == 0u ? ivec2(1, 0) : ivec2(0, 1);
  float sum = 0.0;
  float weight_sum = 0.0;
  for (int k = -2; k <= 2; ++k) {
    ivec2 t = p + axis * (k * int(smoothStep));
    if (!inside_visible(t)) continue;
    float zt = depth_at(t);
    if (!depth_usable(zt)) continue;
    vec3 nt = normal_at(t);
    float agreement = dot(normal, nt);
    if (agreement < 0.9) continue;
    vec3 tap = view_position_at(t, zt);
    vec3 tap_plane = supplied ? depth_normal(t, tap) : nt;
    float r = max(abs(dot(plane, tap - center)), abs(dot(tap_plane, tap - center))) / tolerance;
    if (r > 3.0) continue;
    float weight = kBinomial[k + 2] * exp2(-r * r) * pow(clamp(agreement, 0.0, 1.0), 32.0);
    sum += weight * float(texelFetch(usampler2D(uintInput, pointClamp), t, 0).r);
    weight_sum += weight;
  }
  float value = weight_sum > 0.0 ? sum / weight_sum : float(own);
  imageStore(uintOutput, pix, uvec4(uint(clamp(value, 0.0, 255.0) + 0.5)));
}

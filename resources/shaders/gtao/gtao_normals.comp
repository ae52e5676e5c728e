#version 450
#extension GL_GOOGLE_include_directive : require
// The view-space normal of each pixel: the supplied one when there is one,
// else reconstructed from the depth of the pixel and its four neighbours,
// weighting the four triangles by how continuous their edges are. On the
// border of the visible area the missing side mirrors the one inside.

#include "gtao_common.glsl"
#include "gtao_edges.glsl"

layout(set = 0, binding = 2) uniform texture2D floatInput;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D uintOutput;
layout(set = 0, binding = 10) uniform utexture2D selectedNormalInput;

float depth_at(ivec2 p) { return view_depth(texelFetch(sampler2D(floatInput, pointClamp), p, 0).r); }

vec3 reconstruct_normal(ivec2 p) {
  ivec2 last = ivec2(sourceSize) - 1;
  float cz = depth_at(p);
  vec3 c = view_position_at(p, cz);
  bool has_l = p.x > 0, has_r = p.x < last.x, has_t = p.y > 0, has_b = p.y < last.y;
  float lz = has_l ? depth_at(p + ivec2(-1, 0)) : cz;
  float rz = has_r ? depth_at(p + ivec2(1, 0)) : cz;
  float tz = has_t ? depth_at(p + ivec2(0, -1)) : cz;
  float bz = has_b ? depth_at(p + ivec2(0, 1)) : cz;
  vec3 l = view_position_at(p + ivec2(-1, 0), lz);
  vec3 r = view_position_at(p + ivec2(1, 0), rz);
  vec3 t = view_position_at(p + ivec2(0, -1), tz);
  vec3 b = view_position_at(p + ivec2(0, 1), bz);
  // One-sided differences where a neighbour lies outside the visible area.
  if (!has_l) l = 2.0 * c - r;
  if (!has_r) r = 2.0 * c - l;
  if (!has_t) t = 2.0 * c - b;
  if (!has_b) b = 2.0 * c - t;
  vec4 edges = calculate_edges(cz, l.z, r.z, t.z, b.z);
  vec4 accepted = clamp(vec4(edges.x * edges.z, edges.z * edges.y, edges.y * edges.w, edges.w * edges.x) + 0.01,
                        0.0, 1.0);
  vec3 dl = normalize(l - c);
  vec3 dr = normalize(r - c);
  vec3 dt = normalize(t - c);
  vec3 db = normalize(b - c);
  vec3 n = accepted.x * cross(dl, dt) + accepted.y * cross(dt, dr) + accepted.z * cross(dr, db) +
           accepted.w * cross(db, dl);
  return normalize(n);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 source = clamp_visible(p);
  uint supplied = suppliedNormals != 0u ? texelFetch(usampler2D(selectedNormalInput, pointClamp), source, 0).r : 0u;
  imageStore(uintOutput, p, uvec4(supplied != 0u ? supplied : pack_normal(reconstruct_normal(source))));
}

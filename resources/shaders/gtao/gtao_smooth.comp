#version 450
#extension GL_GOOGLE_include_directive : require
// One axis of a separable 5-tap binomial blur of the AO term that stays on
// the centre's surface: a tap counts only when its normal agrees with the
// centre's and both lie within a few depth-scaled tolerances of each
// other's plane.
//
// Pixels one step apart along the axis share four of their five taps, so
// each invocation smooths a chain of kChain such pixels: it reads the
// chain's kChain + 4 taps once, in order (depth, term, normal and the plane
// normal, which costs four more depth reads), and slides a window of five
// over them. What two taps agree on (their normals' term and their
// distances from each other's planes) does not depend on which of them is
// the centre, so each pair is weighed once for both of its pixels. A row
// of the axis is cut into blocks of kChain steps; the step invocations of
// a block take its kChain-pixel chains in turn.

#include "gtao_common.glsl"

layout(set = 0, binding = 2) uniform utexture2D uintInput;
layout(set = 0, binding = 3) uniform utexture2D normalsInput;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D uintOutput;
layout(set = 0, binding = 9) uniform texture2D linearDepthInput;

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

const int kChain = 16;  // kGtaoSmoothChain of the recording (gtao_rules.h)

ivec2 along_axis(int along, int across) { return smoothAxis == 0u ? ivec2(along, across) : ivec2(across, along); }

// What a tap reads of one texel.
struct Tap {
  float z;  // -1 outside the visible area
  float value;
  vec3 position;  // view-space position at the texel's centre
  vec3 normal;
  vec3 plane;  // the normal of its plane test
};

Tap read_tap(ivec2 t) {
  ivec2 inside = clamp_visible(t);
  Tap tap;
  tap.z = inside_visible(t) ? depth_at(inside) : -1.0;
  tap.value = float(texelFetch(usampler2D(uintInput, pointClamp), inside, 0).r);
  tap.position = view_position_at(inside, tap.z);
  tap.normal = normal_at(inside);
  tap.plane = suppliedNormals != 0u ? depth_normal(inside, tap.position) : tap.normal;
  return tap;
}

// What two taps agree on, the same whichever is the centre: the offset
// between them only changes sign when they swap, which no absolute value
// and no normal agreement sees.
struct Pair {
  float agreement;  // of their normals
  float normal_term;
  float distance;  // the larger of each one's distance from the other's plane
};

Pair pair_of(Tap first, Tap second) {
  Pair pair;
  pair.agreement = dot(first.normal, second.normal);
  pair.normal_term = pow(clamp(pair.agreement, 0.0, 1.0), 32.0);
  vec3 offset = second.position - first.position;
  pair.distance = max(abs(dot(first.plane, offset)), abs(dot(second.plane, offset)));
  return pair;
}

// Adds one tap of the centre's five, `binomial` its place's weight.
void add_tap(Tap tap, Pair pair, float binomial, float tolerance, inout float sum, inout float weight_sum) {
  if (!depth_usable(tap.z) || pair.agreement < 0.9) return;
  float r = pair.distance / tolerance;
  if (r > 3.0) return;
  float weight = binomial * exp2(-r * r) * pair.normal_term;
  sum += weight * tap.value;
  weight_sum += weight;
}

void main() {
  int step = int(smoothStep);
  ivec2 invocation = ivec2(gl_GlobalInvocationID.xy);
  int chain = smoothAxis == 0u ? invocation.x : invocation.y;
  int across = smoothAxis == 0u ? invocation.y : invocation.x;
  int first = chain / step * (kChain * step) + chain % step;
  ivec2 size = imageSize(uintOutput);
  int along_size = smoothAxis == 0u ? size.x : size.y;
  int last_visible = int(smoothAxis == 0u ? sourceSize.x : sourceSize.y) - 1;
  // Rows past the visible area repeat its last one.
  int row = clamp(across, 0, int(smoothAxis == 0u ? sourceSize.y : sourceSize.x) - 1);

  // The window: the taps two and one steps back, the centre, one and two
  // steps on; the pairs of the centre with those behind it, and of the tap
  // one back with the tap one on (the centre's next two-back pair).
  Tap back2 = read_tap(along_axis(first - 2 * step, row));
  Tap back1 = read_tap(along_axis(first - step, row));
  Tap own = read_tap(along_axis(first, row));
  Tap next1 = read_tap(along_axis(first + step, row));
  Pair pair_back2 = pair_of(back2, own);
  Pair pair_back1 = pair_of(back1, own);
  Pair pair_over = pair_of(back1, next1);

  uint last_stored = 0u;
  for (int i = 0; i < kChain; ++i) {
    int along = first + i * step;
    Tap next2 = read_tap(along_axis(along + 2 * step, row));
    Pair pair_next1 = pair_of(own, next1);
    Pair pair_next2 = pair_of(own, next2);
    if (along <= last_visible) {
      float value = own.value;
      if (depth_usable(own.z)) {
        float tolerance = max(0.0002, 0.75 * own.z * max(abs(gtao.NDCToViewMul_x_PixelSize.x),
                                                         abs(gtao.NDCToViewMul_x_PixelSize.y)));
        float sum = 0.0;
        float weight_sum = 0.0;
        add_tap(back2, pair_back2, 1.0, tolerance, sum, weight_sum);
        add_tap(back1, pair_back1, 4.0, tolerance, sum, weight_sum);
        add_tap(own, pair_of(own, own), 6.0, tolerance, sum, weight_sum);
        add_tap(next1, pair_next1, 4.0, tolerance, sum, weight_sum);
        add_tap(next2, pair_next2, 1.0, tolerance, sum, weight_sum);
        if (weight_sum > 0.0) value = sum / weight_sum;
      }
      uint stored = uint(clamp(value, 0.0, 255.0) + 0.5);
      imageStore(uintOutput, along_axis(along, across), uvec4(stored));
      if (along == last_visible) last_stored = stored;
    }
    back2 = back1;
    back1 = own;
    own = next1;
    next1 = next2;
    pair_back2 = pair_over;
    pair_back1 = pair_next1;
    pair_over = pair_next2;
  }
  // The padding past the visible area repeats its last pixel; the chain that
  // holds that pixel fills it.
  int padding_end = (last_visible - first) % step == 0 && last_visible >= first &&
                            last_visible < first + kChain * step
                        ? along_size
                        : 0;
  for (int padded = last_visible + 1; padded < padding_end; ++padded)
    imageStore(uintOutput, along_axis(padded, across), uvec4(last_stored));
}

#version 450
// The sun caster fragment stage: the game's alpha test on 8-bit alpha and
// reference values, the receiver plane of the surface, and on request the
// receiver-correction offset from the flat triangle towards the smooth
// surface its corner normals describe. Depth is the rasterised depth.

layout(constant_id = 1) const bool cutout = false;
layout(constant_id = 2) const bool smooth_receiver = false;
layout(constant_id = 3) const bool correction_pass = false;

layout(push_constant) uniform Camera {
  mat4 vp;
  vec4 origin;
  vec4 alpha;
  uint alpha_function;
  uint alpha_conversion;
} camera;

layout(set = 0, binding = 0) uniform sampler2D alpha_texture;

layout(location = 0) in vec3 world_position;
layout(location = 1) in vec2 alpha_uv;
layout(location = 2) flat in float pixel_alpha_scale;
layout(location = 3) flat in vec3 triangle0;
layout(location = 4) flat in vec3 triangle1;
layout(location = 5) flat in vec3 triangle2;
layout(location = 6) flat in vec3 smooth0;
layout(location = 7) flat in vec3 smooth1;
layout(location = 8) flat in vec3 smooth2;
layout(location = 9) in vec3 weights;

layout(location = 0) out vec4 receiver_plane;
layout(location = 1) out vec4 receiver_correction;

const uint kAlphaGreater = 5u;
const uint kConversionRounding = 1u;

// The alpha the game's fixed-point pipeline would compare, 0 to 255.
uint game_alpha(float value) {
  if (camera.alpha_conversion == kConversionRounding) {
    uint a16 = uint(roundEven(value * 65535.0));
    return (a16 + 127u) / 257u;
  }
  uint fixed_alpha = uint(value * 4096.0);
  return (fixed_alpha * 255u + 2047u) >> 12;
}

bool all_finite(vec3 v) { return !any(isnan(v)) && !any(isinf(v)); }

// The offset that lifts a point of the flat triangle onto the smooth
// surface; zero wherever the interpolation cannot be trusted.
vec4 correction() {
  vec3 e1 = triangle1 - triangle0;
  vec3 e2 = triangle2 - triangle0;
  vec3 geometric = cross(e1, e2);
  vec3 w = clamp(weights, 0.0, 1.0);
  float sum = w.x + w.y + w.z;
  if (!all_finite(w) || !(sum > 0.999 && sum < 1.001) || !(dot(geometric, geometric) > 1e-20)) return vec4(0.0);
  w /= sum;
  vec3 relative = w.y * e1 + w.z * e2;
  vec3 corners[3] = vec3[3](vec3(0.0), e1, e2);
  vec3 normals[3] = vec3[3](smooth0, smooth1, smooth2);
  vec3 offset = vec3(0.0);
  for (int i = 0; i < 3; ++i) {
    if (!all_finite(normals[i]) || !(dot(normals[i], geometric) > 0.0)) return vec4(0.0);
    float inward = min(0.0, dot(relative - corners[i], normals[i]));
    offset -= w[i] * inward * normals[i];
  }
  float distance = length(offset);
  if (!all_finite(offset) || isnan(distance) || isinf(distance)) return vec4(0.0);
  if (distance > camera.alpha.w) offset *= camera.alpha.w / distance;
  return vec4(offset, 1.0);
}

void main() {
  vec3 n = cross(dFdx(world_position), dFdy(world_position));
  if (cutout) {
    float value = clamp(texture(alpha_texture, alpha_uv).a * pixel_alpha_scale, 0.0, 1.0);
    uint alpha = game_alpha(value);
    uint reference = uint(camera.alpha.x * 255.0 + 0.5);
    bool passes = camera.alpha_function == kAlphaGreater ? alpha > reference : alpha >= reference;
    if (!passes) discard;
  }
  if (dot(n, n) > 1e-20) {
    n = normalize(n);
    receiver_plane = vec4(n, -dot(n, world_position));
  } else {
    receiver_plane = vec4(0.0);
  }
  receiver_correction = vec4(0.0);
  if (correction_pass && smooth_receiver) receiver_correction = correction();
}

#version 450
// The sun caster vertex stage: rebuilds a game draw's world positions from
// its vertices and per-instance poses (optionally bent), in positions
// relative to the receiver origin, and projects them into the sun's view.

layout(constant_id = 0) const bool bent = false;
layout(constant_id = 2) const bool smooth_receiver = false;
layout(constant_id = 4) const bool native_clip = false;

layout(push_constant) uniform Camera {
  mat4 vp;
  vec4 origin;  // receiver local origin; w 0
  vec4 alpha;   // x reference, yz clip offset per unit of w, w largest correction distance
  uint alpha_function;
  uint alpha_conversion;
} camera;

layout(set = 1, binding = 0, std430) readonly buffer NativeClips {
  mat4 matrices[];
} clips;

layout(location = 0) in vec3 position;
layout(location = 1) in vec4 instance0;
layout(location = 2) in vec4 instance1;
layout(location = 3) in vec4 instance2;
layout(location = 4) in vec4 instance3;
layout(location = 5) in vec4 bend;  // direction x, direction y, height scale, offset
layout(location = 6) in float alpha_scale;
layout(location = 7) in vec2 uv;
layout(location = 8) in vec3 corner0;
layout(location = 9) in vec3 corner1;
layout(location = 10) in vec3 corner2;
layout(location = 11) in vec3 normal0;
layout(location = 12) in vec3 normal1;
layout(location = 13) in vec3 normal2;
layout(location = 14) in vec3 barycentric;

layout(location = 0) out vec3 world_position;
layout(location = 1) out vec2 alpha_uv;
layout(location = 2) flat out float pixel_alpha_scale;
layout(location = 3) flat out vec3 triangle0;
layout(location = 4) flat out vec3 triangle1;
layout(location = 5) flat out vec3 triangle2;
layout(location = 6) flat out vec3 smooth0;
layout(location = 7) flat out vec3 smooth1;
layout(location = 8) flat out vec3 smooth2;
layout(location = 9) out vec3 weights;

// Bending sways a vertex by the fourth power of its height and keeps its
// distance from the object's origin.
vec3 bend_position(vec3 p) {
  float t = max(p.z, 0.0) * bend.z + bend.w;
  float q = t * t * t * t - bend.w;
  vec3 b = vec3(p.xy + bend.xy * q, p.z);
  float length_p = length(p);
  if (length_p == 0.0) return vec3(0.0);
  return b * (length_p / length(b));
}

void main() {
  vec3 local_position = bent ? bend_position(position) : position;
  mat4 pose = mat4(instance0, instance1, instance2, instance3);
  vec4 world = pose * vec4(local_position, 1.0);

  world_position = world.xyz - camera.origin.xyz;
  alpha_uv = uv;
  pixel_alpha_scale = alpha_scale;
  triangle0 = vec3(0.0);
  triangle1 = vec3(0.0);
  triangle2 = vec3(0.0);
  smooth0 = vec3(0.0);
  smooth1 = vec3(0.0);
  smooth2 = vec3(0.0);
  weights = vec3(0.0);
  if (smooth_receiver) {
    triangle0 = (pose * vec4(corner0, 1.0)).xyz - camera.origin.xyz;
    triangle1 = (pose * vec4(corner1, 1.0)).xyz - camera.origin.xyz;
    triangle2 = (pose * vec4(corner2, 1.0)).xyz - camera.origin.xyz;
    mat3 normal_matrix = transpose(inverse(mat3(pose)));
    smooth0 = normalize(normal_matrix * normal0);
    smooth1 = normalize(normal_matrix * normal1);
    smooth2 = normalize(normal_matrix * normal2);
    weights = barycentric;
  }

  vec4 clip = camera.vp * world;
  if (native_clip) clip = clips.matrices[gl_InstanceIndex] * vec4(local_position, 1.0);
  clip.y = -clip.y;
  clip.xy += camera.alpha.yz * clip.w;
  gl_Position = clip;
}

#version 450
// The model shadow's focus: refines the host's fit of the model map around
// the pixels the near model (the scene's depth winner) actually covers.
// Mode 0 runs one invocation per pixel of the camera viewport and merges the
// light-space extent of the winning pixels into `bounds`; mode 1 runs once
// and turns that extent into the refined warp and light rows in `result`,
// which the map draws read. The host never reads anything back.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

struct ModelUniforms {
  vec4 warp_rows[4];  // camera clip space to light space
  vec4 raster;
  vec4 light_rows[4];  // camera-relative positions to light space
  vec4 focus;          // map size, scale, centre x, centre y
};

struct ReceiverCamera {
  vec4 inverse_rows[4];
  vec4 viewport;
  vec4 clip_scale_bias;
  vec4 depth_range;
  uvec4 control;
};

layout(std430, set = 0, binding = 1) buffer ModelResult { ModelUniforms value; } result;
layout(std140, set = 0, binding = 2) uniform FocusInput {
  ModelUniforms initial;
  ReceiverCamera camera;
  vec4 padding;  // smallest margin x, y and smallest half size x, y, in light units
} source;
// Minimum x, y and maximum x, y as ordered words, then the winning pixels.
layout(std430, set = 0, binding = 3) buffer FocusBounds { uint values[8]; } bounds;
layout(set = 0, binding = 4) uniform sampler2D native_depth;
layout(set = 0, binding = 5) uniform sampler2D native_winners;
layout(push_constant) uniform Mode { int value; } mode;

shared uint group_min_x;
shared uint group_min_y;
shared uint group_max_x;
shared uint group_max_y;
shared uint group_count;

// Floats as unsigned words that order as the floats do.
uint ordered(float f) {
  uint u = floatBitsToUint(f);
  return (u & 0x80000000u) != 0u ? ~u : u | 0x80000000u;
}

float unordered(uint u) {
  return uintBitsToFloat((u & 0x80000000u) != 0u ? u & 0x7FFFFFFFu : ~u);
}

bool finite4(vec4 v) { return !any(isnan(v)) && !any(isinf(v)); }

// The camera-relative position of a pixel centre at a stored depth.
bool reconstruct(vec2 pixel, float depth, out vec3 position) {
  ReceiverCamera c = source.camera;
  vec2 ndc = (pixel + 0.5 - c.viewport.xy) / c.viewport.zw * 2.0 - 1.0;
  vec2 clip = (ndc - c.clip_scale_bias.zw) / c.clip_scale_bias.xy;
  float z = (depth - c.depth_range.x) / (c.depth_range.y - c.depth_range.x);
  vec4 point = vec4(clip, z, 1.0);
  vec4 h = vec4(dot(c.inverse_rows[0], point), dot(c.inverse_rows[1], point), dot(c.inverse_rows[2], point),
                dot(c.inverse_rows[3], point));
  if (!(abs(h.w) > 1e-20)) return false;
  position = h.xyz / h.w;
  return finite4(vec4(position, 1.0));
}

void merge() {
  if (gl_LocalInvocationIndex == 0u) {
    group_min_x = 0xFFFFFFFFu;
    group_min_y = 0xFFFFFFFFu;
    group_max_x = 0u;
    group_max_y = 0u;
    group_count = 0u;
  }
  barrier();
  vec2 size = source.camera.viewport.zw;
  vec2 local = vec2(gl_GlobalInvocationID.xy);
  if (local.x < size.x && local.y < size.y) {
    ivec2 pixel = ivec2(source.camera.viewport.xy + local);
    vec3 position;
    // The winner image holds 1 where the near model wrote the depth.
    if (texelFetch(native_winners, pixel, 0).r > 0.75 &&
        reconstruct(vec2(pixel), texelFetch(native_depth, pixel, 0).r, position)) {
      vec4 p = vec4(position, 1.0);
      vec2 light = vec2(dot(source.initial.light_rows[0], p), dot(source.initial.light_rows[1], p)) /
                   dot(source.initial.light_rows[3], p);
      if (finite4(vec4(light, 0.0, 1.0))) {
        atomicMin(group_min_x, ordered(light.x));
        atomicMin(group_min_y, ordered(light.y));
        atomicMax(group_max_x, ordered(light.x));
        atomicMax(group_max_y, ordered(light.y));
        atomicAdd(group_count, 1u);
      }
    }
  }
  barrier();
  if (gl_LocalInvocationIndex == 0u && group_count != 0u) {
    atomicMin(bounds.values[0], group_min_x);
    atomicMin(bounds.values[1], group_min_y);
    atomicMax(bounds.values[2], group_max_x);
    atomicMax(bounds.values[3], group_max_y);
    atomicAdd(bounds.values[4], group_count);
  }
}

// Narrows the map to the merged extent: a square window around its centre,
// never wider than the host's fit, never narrower than the smallest half
// size; rows 0 and 1 of both matrices are moved and scaled, the rest kept.
void fit() {
  ModelUniforms refined = source.initial;
  if (bounds.values[4] != 0u) {
    vec2 low = vec2(unordered(bounds.values[0]), unordered(bounds.values[1]));
    vec2 high = vec2(unordered(bounds.values[2]), unordered(bounds.values[3]));
    vec2 centre = (low + high) * 0.5;
    vec2 half_span = (high - low) * 0.5 + source.padding.xy;
    float half_size = clamp(max(half_span.x, half_span.y), max(source.padding.z, source.padding.w), 1.0);
    float scale = 1.0 / half_size;
    // The window stays inside the host's map.
    centre = clamp(centre, vec2(-1.0 + half_size), vec2(1.0 - half_size));
    for (int row = 0; row < 2; ++row) {
      refined.light_rows[row] = (source.initial.light_rows[row] - centre[row] * source.initial.light_rows[3]) * scale;
      refined.warp_rows[row] = (source.initial.warp_rows[row] - centre[row] * source.initial.warp_rows[3]) * scale;
    }
    refined.focus = vec4(source.initial.focus.x, scale, centre);
    bool usable = finite4(refined.focus);
    for (int row = 0; row < 4; ++row) usable = usable && finite4(refined.light_rows[row]) && finite4(refined.warp_rows[row]);
    if (!usable) refined = source.initial;
  }
  result.value = refined;
}

void main() {
  if (mode.value == 0) {
    merge();
  } else if (gl_GlobalInvocationID == uvec3(0u)) {
    fit();
  }
}

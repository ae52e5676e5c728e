#version 450
// Temporal accumulation of the AO term. Each pixel is carried into the
// previous frame with the rigid world camera; history texels whose stored
// surface lies on the current pixel's local plane of inverse depth (within
// what the depth buffer can resolve) are blended in with a weight that
// grows with their age, then the result is clamped to what the current
// neighbourhood makes plausible.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, std140) uniform Params {
  vec4 ray;                     // xy scale, zw offset: pixel position (0..1) to a view ray with z = 1
  vec4 to_previous_view[4];     // rows: current view space to the previous one
  vec4 previous_projection[4];  // rows
  uvec4 extent;                 // width, height, history valid, diagnostics on
  vec4 tuning;                  // full-age history weight, clear view z, current and previous 1/z precision
  vec4 clipping;                // sigma multiplier, neighbourhood radius
} settings;

layout(set = 0, binding = 1) uniform sampler2D depth_input;
layout(set = 0, binding = 2) uniform usampler2D ao_input;
layout(set = 0, binding = 3) uniform sampler2D history_input;
layout(set = 0, binding = 4, rgba32f) uniform writeonly image2D history_output;
layout(set = 0, binding = 5, r32ui) uniform writeonly uimage2D ao_output;
layout(set = 0, binding = 6, std430) buffer DiagnosticOutput {
  uint counts[];
} diagnostic_output;

// A 12x12 tile of the current AO: the group's 8x8 pixels and two on each side.
shared float current_tile[144];
shared uint diagnostic_group[7];

const uint kClear = 0u;
const uint kNoHistory = 1u;
const uint kOutside = 2u;
const uint kMissingHistory = 3u;
const uint kAccepted = 4u;
const uint kMature = 5u;
const uint kAgeSum = 6u;
const uint kOldest = 15u;
const float kFloatEpsilon = 1.1920929e-07;

ivec2 image_size() { return ivec2(settings.extent.xy); }

bool tiled() { return settings.clipping.x > 0.0 && settings.clipping.y > 1.5 && settings.extent.z != 0u; }

bool finite(float v) { return !isnan(v) && !isinf(v); }
bool finite(vec2 v) { return finite(v.x) && finite(v.y); }
bool finite(vec3 v) { return finite(v.xy) && finite(v.z); }
bool finite(vec4 v) { return finite(v.xyz) && finite(v.w); }

bool inside(ivec2 q) { return all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, image_size())); }

// Row vector times the matrix whose rows are given.
vec4 transform(vec4 v, vec4 rows[4]) { return v.x * rows[0] + v.y * rows[1] + v.z * rows[2] + v.w * rows[3]; }

// A depth the effect works with: in front of the camera and not the clear.
bool valid_depth(float z) {
  const float clear_z = settings.tuning.y;
  return z > 0.0 && finite(z) && abs(z - clear_z) > max(1e-4, 1e-4 * clear_z);
}

vec3 surface_ray(vec2 p) {
  return vec3(((p + 0.5) / vec2(image_size())) * settings.ray.xy + settings.ray.zw, 1.0);
}

float depth_at(ivec2 q) { return texelFetch(depth_input, q, 0).r; }

float ao_at(ivec2 q) { return float(texelFetch(ao_input, clamp(q, ivec2(0), image_size() - 1), 0).r) / 255.0; }

float current_neighbor(ivec2 p, ivec2 offset) {
  if (tiled()) {
    const ivec2 t = ivec2(gl_LocalInvocationID.xy) + 2 + offset;
    return current_tile[t.y * 12 + t.x];
  }
  return ao_at(p + offset);
}

// The slope of 1/z along one axis, from the side whose depth bends least.
bool current_axis(ivec2 p, float z, ivec2 axis, out float slope, out float step, out float curvature) {
  slope = 0.0;
  step = 1.0;
  curvature = 1.0 / 0.0;
  bool found = false;
  const int component = axis.x != 0 ? 0 : 1;
  for (int s = -1; s <= 1; s += 2) {
    const ivec2 near_pixel = p + s * axis;
    const ivec2 far_pixel = p + 2 * s * axis;
    if (!inside(near_pixel) || !inside(far_pixel)) continue;
    const float a = depth_at(near_pixel);
    const float b = depth_at(far_pixel);
    if (!valid_depth(a) || !valid_depth(b)) continue;
    const float bend = abs(1.0 / b - 2.0 / a + 1.0 / z);
    if (!found || bend < curvature) {
      found = true;
      curvature = bend;
      step = surface_ray(vec2(near_pixel))[component] - surface_ray(vec2(p))[component];
      slope = (1.0 / a - 1.0 / z) / step;
    }
  }
  return found && curvature <= max(4.0 * settings.tuning.z, 0.001 * abs(1.0 / z)) && finite(slope);
}

// The local plane of inverse depth through the pixel: a view point X lies
// on it when dot(plane, X) = 1.
bool current_plane(ivec2 p, float z, out vec3 plane, out vec2 step, out vec2 curvature) {
  plane = vec3(0.0);
  float slope_x;
  float slope_y;
  if (!current_axis(p, z, ivec2(1, 0), slope_x, step.x, curvature.x)) return false;
  if (!current_axis(p, z, ivec2(0, 1), slope_y, step.y, curvature.y)) return false;
  const vec3 ray = surface_ray(vec2(p));
  plane = vec3(slope_x, slope_y, 1.0 / z - slope_x * ray.x - slope_y * ray.y);
  return finite(plane);
}

// Whether the history texel at q, stored at view depth old_z in the
// previous frame, lies on the current pixel's plane within the error the
// two depth buffers and the plane fit allow.
bool matching_surface(ivec2 p, ivec2 q, float old_z, vec3 plane, vec2 step, vec2 curvature) {
  if (!(old_z > 0.0) || !finite(old_z)) return false;
  const vec2 size = vec2(image_size());
  const vec2 ndc = ((vec2(q) + 0.5) / size) * vec2(2.0, -2.0) + vec2(-1.0, 1.0);
  const vec4 pp0 = settings.previous_projection[0];
  const vec4 pp1 = settings.previous_projection[1];
  const vec4 pp2 = settings.previous_projection[2];
  const vec3 ray = vec3((ndc.x * pp2.w - pp2.x) / pp0.x, (ndc.y * pp2.w - pp2.y) / pp1.y, 1.0);
  const vec3 t = settings.to_previous_view[3].xyz;
  const vec3 r0 = settings.to_previous_view[0].xyz;
  const vec3 r1 = settings.to_previous_view[1].xyz;
  const vec3 r2 = settings.to_previous_view[2].xyz;
  const vec3 moved = old_z * ray - t;
  const vec3 x = vec3(dot(moved, r0), dot(moved, r1), dot(moved, r2));
  const vec3 d = vec3(dot(ray, r0), dot(ray, r1), dot(ray, r2));
  if (!(x.z > 0.0) || !finite(x)) return false;
  const vec2 f = (x.xy / x.z - surface_ray(vec2(p)).xy) / step;
  if (!finite(f)) return false;
  const vec2 af = abs(f);
  const float fit = settings.tuning.z * (abs(1.0 - f.x - f.y) + af.x + af.y) + dot(curvature, af * (1.0 + af));
  const float tolerance = abs(x.z) * fit + abs(dot(plane, d)) * old_z * old_z * settings.tuning.w +
                          (dot(abs(plane), abs(x)) + 1.0) * 16.0 * kFloatEpsilon;
  if (!finite(tolerance)) return false;
  return abs(dot(plane, x) - 1.0) <= tolerance;
}

// The matching history under the pixel's reprojection, bilinearly weighted.
bool gather_history(ivec2 p, float z, out vec2 moments, out float weight, out uint youngest, out bool covered) {
  moments = vec2(0.0);
  weight = 0.0;
  youngest = kOldest;
  covered = false;
  const vec3 view = surface_ray(vec2(p)) * z;
  const vec4 previous_view = transform(vec4(view, 1.0), settings.to_previous_view);
  const vec4 clip = transform(previous_view, settings.previous_projection);
  if (!(clip.w > 0.0) || !(previous_view.z > 0.0) || !finite(clip)) return false;
  const vec2 size = vec2(image_size());
  vec2 pixel = (clip.xy / clip.w * vec2(0.5, -0.5) + 0.5) * size - 0.5;
  if (any(lessThan(pixel, vec2(-0.001))) || any(greaterThan(pixel, size - 1.0 + 0.001))) return false;
  pixel = clamp(pixel, vec2(0.0), size - 1.0);
  covered = true;
  vec3 plane;
  vec2 step;
  vec2 curvature;
  if (!current_plane(p, z, plane, step, curvature)) return false;
  const vec2 base = floor(pixel);
  const vec2 fraction = pixel - base;
  for (int dy = 0; dy <= 1; ++dy) {
    for (int dx = 0; dx <= 1; ++dx) {
      const ivec2 q = ivec2(base) + ivec2(dx, dy);
      if (!inside(q)) continue;
      const float tap = (dx == 0 ? 1.0 - fraction.x : fraction.x) * (dy == 0 ? 1.0 - fraction.y : fraction.y);
      const vec4 texel = texelFetch(history_input, q, 0);
      if (!(tap > 1e-4) || !(texel.w >= 1.0) || !matching_surface(p, q, texel.y, plane, step, curvature)) continue;
      moments += tap * texel.xz;
      weight += tap;
      youngest = min(youngest, uint(texel.w));
    }
  }
  return weight > 0.5;
}

// Mean and standard deviation of the current AO around the pixel: a 3x3
// tent, refined with the radius 2 neighbourhood weighted by how close each
// value is to the pixel's own when the group shares its tile.
vec2 neighbourhood_statistics(ivec2 p, float current) {
  float mean = 0.0;
  float second = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      const float w = (x == 0 ? 2.0 : 1.0) * (y == 0 ? 2.0 : 1.0) / 16.0;
      const float a = current_neighbor(p, ivec2(x, y));
      mean += w * a;
      second += w * a * a;
    }
  }
  float sigma = sqrt(max(second - mean * mean, 0.0));
  if (!tiled()) return vec2(mean, sigma);
  const float range = 3.0 * sigma + 1.0 / 255.0;
  const float binomial[5] = float[5](1.0, 4.0, 6.0, 4.0, 1.0);
  float total = 0.0;
  mean = 0.0;
  second = 0.0;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      const float a = current_neighbor(p, ivec2(x, y));
      const float d = (a - current) / range;
      const float w = binomial[x + 2] * binomial[y + 2] * exp2(-d * d) / 256.0;
      total += w;
      mean += w * a;
      second += w * a * a;
    }
  }
  mean /= total;
  second /= total;
  return vec2(mean, sqrt(max(second - mean * mean, 0.0)));
}

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const uint local_index = gl_LocalInvocationIndex;
  const bool diagnose = settings.extent.w != 0u;
  if (diagnose && local_index < 7u) diagnostic_group[local_index] = 0u;
  if (tiled()) {
    const ivec2 corner = ivec2(gl_WorkGroupID.xy) * 8 - 2;
    for (uint i = local_index; i < 144u; i += 64u) {
      current_tile[i] = ao_at(corner + ivec2(int(i % 12u), int(i / 12u)));
    }
  }
  if (diagnose || tiled()) barrier();

  if (inside(p)) {
    const float z = depth_at(p);
    const float current = float(texelFetch(ao_input, p, 0).r) / 255.0;
    float result = current;
    float second = current * current;
    const bool eligible = valid_depth(z);
    uint age = eligible ? 1u : 0u;
    uint reason = kClear;
    if (eligible) {
      if (settings.extent.z == 0u) {
        reason = kNoHistory;
      } else {
        vec2 moments;
        float weight;
        uint youngest;
        bool covered;
        const bool taken = gather_history(p, z, moments, weight, youngest, covered);
        reason = covered ? kMissingHistory : kOutside;
        if (taken) {
          reason = kAccepted;
          float h = moments.x / weight;
          float s = moments.y / weight;
          const bool clamp_variance = settings.clipping.x > 0.0;
          if (clamp_variance) {
            const vec2 statistics = neighbourhood_statistics(p, current);
            const float r = settings.clipping.x * statistics.y + 1.0 / 255.0;
            const float clipped = clamp(h, max(0.0, statistics.x - r), min(1.0, statistics.x + r));
            s = max(s - h * h, 0.0) + clipped * clipped;
            h = clipped;
          }
          const float w =
              (youngest < kOldest ? float(youngest) / float(youngest + 1u) : settings.tuning.x) * weight;
          const float mean = mix(current, h, w);
          const float blended_second = mix(current * current, s, w);
          const float variance = max(blended_second - mean * mean, 0.0);
          float accumulated = mean;
          if (!clamp_variance) {
            float lo = 1.0;
            float hi = 0.0;
            for (int y = -1; y <= 1; ++y) {
              for (int x = -1; x <= 1; ++x) {
                const float a = current_neighbor(p, ivec2(x, y));
                lo = min(lo, a);
                hi = max(hi, a);
              }
            }
            const float u = 3.0 * sqrt(variance);
            accumulated = clamp(mean, max(0.0, lo - u), min(1.0, hi + u));
          }
          result = accumulated;
          second = variance + accumulated * accumulated;
          age = min(youngest + 1u, kOldest);
        }
      }
    }
    imageStore(history_output, p, vec4(result, eligible ? z : 0.0, second, float(age)));
    imageStore(ao_output, p, uvec4(uint(clamp(result, 0.0, 1.0) * 255.0 + 0.5)));
    if (diagnose) {
      atomicAdd(diagnostic_group[reason], 1u);
      if (age == kOldest) atomicAdd(diagnostic_group[kMature], 1u);
      atomicAdd(diagnostic_group[kAgeSum], age);
    }
  }

  if (diagnose) {
    barrier();
    if (local_index < 7u) {
      const uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
      diagnostic_output.counts[7u * group + local_index] = diagnostic_group[local_index];
    }
  }
}

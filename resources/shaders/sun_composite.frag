#version 450
#extension GL_GOOGLE_include_directive : require
// The Sun composite, one full-screen pass per stage:
//   0  visibility of the Sun per pixel: (visibility, eligibility, 0, 0)
//   1  depth-aware filter of stage 0's mask along x
//   2  the same along y, written as the factor the scene colour is
//      multiplied by
//   3  diagnostics: (native depth, receiver source, visibility, eligibility)
// A pixel that cannot be shaded is never discarded: it gets full
// visibility and the negated reason in the eligibility channel, which the
// filter stages skip and stage 2 turns into an unchanged colour. Reasons:
// 1 depth or viewport, 2 position, 3 plane, 4 ray parallel to the plane,
// 5 intersection behind the camera, 6 outside the Sun map, 7 light plane
// grazing, 8 no cascade, 9 no receiver.
// Built once for one atlas and once with VORLA_SUN_SEPARATE for four maps.

#define VORLA_SUN_SET 0
#define VORLA_SUN_CONSTANT_BINDING 4
#define VORLA_SUN_MAP_BINDING 2
#include "sun_visibility.glsl"

layout(set = 0, binding = 0) uniform sampler2D native_depth;
layout(set = 0, binding = 1) uniform sampler2D camera_depth;
layout(set = 0, binding = 3) uniform sampler2D receiver_planes;
layout(set = 0, binding = 5) uniform sampler2D shadow_mask;
layout(set = 0, binding = 6) uniform sampler2D receiver_correction;
layout(set = 0, binding = 7) uniform sampler2D model_depth;
layout(std140, set = 0, binding = 8) uniform ModelShadow {
  vec4 position_rows[4];
  vec4 raster;
  vec4 light_rows[4];
  vec4 focus;  // w: valid
} model;

layout(push_constant) uniform Pass { int stage; } pass;

// The receivers are native normal surfaces (or the pass's own depth).
layout(constant_id = 0) const bool native_receiver_mode = false;
// Reserved: one comparison tile reused at the smallest filter radius.
layout(constant_id = 1) const bool minimum_coverage_reuse = false;

layout(location = 0) out vec4 multiplier;

const uint kNoDomain = 0u;
const uint kMainDomain = 1u;
const uint kViewmodelDomain = 3u;

// The camera a domain's pixels were drawn with.
struct DomainCamera {
  vec4 rows[4];
  vec4 viewport;
  vec4 scale_bias;
  vec4 range;
  uvec4 control;
};

DomainCamera domain_camera(uint domain) {
  DomainCamera camera;
  if (domain == kViewmodelDomain) {
    camera.rows = sun.viewmodel_inverse_rows;
    camera.viewport = sun.viewmodel_viewport;
    camera.scale_bias = sun.viewmodel_clip_scale_bias;
    camera.range = sun.viewmodel_depth_range;
    camera.control = sun.viewmodel_control;
  } else {
    camera.rows = sun.receiver_inverse_rows;
    camera.viewport = sun.receiver_viewport;
    camera.scale_bias = sun.receiver_clip_scale_bias;
    camera.range = sun.receiver_depth_range;
    camera.control = sun.receiver_control;
  }
  return camera;
}

bool pass_local() { return sun.receiver_mode.x == 2u; }

vec3 not_a_position() { return vec3(uintBitsToFloat(0x7fc00000u)); }

bool finite4(vec4 v) { return !any(isnan(v)) && !any(isinf(v)); }

ivec2 image_extent() { return textureSize(camera_depth, 0); }

bool inside_image(ivec2 pixel) {
  return all(greaterThanEqual(pixel, ivec2(0))) && all(lessThan(pixel, image_extent()));
}

float native_depth_at(ivec2 pixel) { return texelFetch(native_depth, pixel, 0).r; }

uint domain_at(ivec2 pixel) {
  if (!pass_local() || sun.receiver_mode.y == 0u) return kMainDomain;
  float code = texelFetch(receiver_planes, pixel, 0).r;
  if (code > 0.99) return sun.receiver_mode.w != 0u ? kNoDomain : kMainDomain;
  if (code > 0.49 && code < 0.51 && sun.receiver_mode.z != 0u) return kViewmodelDomain;
  return kNoDomain;
}

// The NDC of a pixel centre over the replayed depth's extent.
vec2 pixel_ndc(vec2 centre) {
  vec2 extent = vec2(image_extent());
  return vec2(2.0 * centre.x / extent.x - 1.0 - 1.0 / extent.x, 1.0 - 2.0 * centre.y / extent.y + 1.0 / extent.y);
}

// A camera-relative position from an NDC point and a depth, through the
// replay camera's inverse.
vec3 reconstruct(vec2 ndc, float z) {
  vec4 q = sun.inverse_camera_relative * vec4(ndc, z, 1.0);
  return q.xyz / q.w;
}

// A camera-relative position from a pixel centre and its depth, through a
// native camera record.
vec3 native_position(vec2 centre, float z, DomainCamera camera) {
  vec2 t = (centre - camera.viewport.xy) / camera.viewport.zw;
  vec4 clip = vec4((2.0 * t - 1.0 - camera.scale_bias.zw) / camera.scale_bias.xy,
                   (z - camera.range.x) / (camera.range.y - camera.range.x), 1.0);
  vec4 q = vec4(dot(camera.rows[0], clip), dot(camera.rows[1], clip), dot(camera.rows[2], clip),
                dot(camera.rows[3], clip));
  if (!(abs(q.w) > camera.range.z) || !finite4(q)) return not_a_position();
  return q.xyz / q.w;
}

bool inside_viewport(vec2 centre, vec4 viewport) {
  return all(greaterThanEqual(centre, viewport.xy)) && all(lessThan(centre, viewport.xy + viewport.zw));
}

// The position a filter stage compares pixels by.
vec3 pixel_position(ivec2 pixel, uint domain) {
  vec2 centre = vec2(pixel) + 0.5;
  float z = native_depth_at(pixel);
  if (native_receiver_mode) return native_position(centre, z, domain_camera(domain));
  return reconstruct(pixel_ndc(centre), z);
}

// A neighbour that can help span the surface in pass-local main depth mode.
bool neighbour_position(ivec2 pixel, uint domain, DomainCamera camera, out vec3 position) {
  position = vec3(0.0);
  if (!inside_image(pixel)) return false;
  vec2 centre = vec2(pixel) + 0.5;
  if (!inside_viewport(centre, camera.viewport) || domain_at(pixel) != domain) return false;
  float z = native_depth_at(pixel);
  if (z < camera.range.x || z > camera.range.y || !(z < 1.0)) return false;
  position = native_position(centre, z, camera);
  return finite3(position);
}

// The shorter of the two one-sided differences along `axis`.
bool surface_difference(ivec2 pixel, ivec2 axis, vec3 p, uint domain, DomainCamera camera, out vec3 difference) {
  vec3 after;
  vec3 before;
  bool has_after = neighbour_position(pixel + axis, domain, camera, after);
  bool has_before = neighbour_position(pixel - axis, domain, camera, before);
  vec3 forward = after - p;
  vec3 backward = p - before;
  if (has_after && (!has_before || dot(forward, forward) <= dot(backward, backward))) {
    difference = forward;
    return true;
  }
  difference = backward;
  return has_before;
}

// The receiver plane (normal, offset) at a pixel; zero when there is none.
vec4 plane_at(ivec2 pixel, vec3 p, uint domain) {
  if (pass_local()) {
    DomainCamera camera = domain_camera(domain);
    vec3 dx;
    vec3 dy;
    if (!surface_difference(pixel, ivec2(1, 0), p, domain, camera, dx) ||
        !surface_difference(pixel, ivec2(0, 1), p, domain, camera, dy)) {
      return vec4(0.0);
    }
    vec3 n = cross(dx, dy);
    float length2 = dot(n, n);
    if (!(length2 > camera.range.w) || isinf(length2)) return vec4(0.0);
    n *= inversesqrt(length2);
    return vec4(n, -dot(n, p));
  }
  vec4 texel = texelFetch(receiver_planes, pixel, 0);
  if (!native_receiver_mode) return texel;
  if (!(texel.w > 0.5 && texel.w < 1.5) || !finite3(texel.xyz) || !finite3(p)) return vec4(0.0);
  return vec4(texel.xyz, -dot(texel.xyz, p));
}

bool usable_plane(vec4 plane) {
  float length2 = dot(plane.xyz, plane.xyz);
  return length2 > 1e-20 && !isinf(length2) && !isnan(length2);
}

// Where the Sun map is read: the position moved by the receiver's
// correction when one was drawn for it.
vec3 lookup_position(ivec2 pixel, vec3 world) {
  if (!(sun.cascades[0].parameters.w > 0.5)) return world;
  vec4 offset = texelFetch(receiver_correction, pixel, 0);
  if (!(offset.w > 0.5 && offset.w < 1.5) || !finite4(offset) || dot(offset.xyz, offset.xyz) > 1.0201) return world;
  return world + offset.xyz;
}

// The pixel a viewmodel clip position falls on, or false off the viewport.
bool viewmodel_pixel(vec4 clip, out ivec2 pixel) {
  vec2 ndc = clip.xy / clip.w;
  vec2 t = (ndc * sun.viewmodel_clip_scale_bias.xy + sun.viewmodel_clip_scale_bias.zw + 1.0) * 0.5;
  vec2 centre = sun.viewmodel_viewport.xy + t * sun.viewmodel_viewport.zw;
  pixel = ivec2(floor(centre));
  return finite3(vec3(centre, 0.0)) && inside_viewport(centre, sun.viewmodel_viewport) && inside_image(pixel);
}

vec4 viewmodel_clip(vec3 point) {
  vec4 p = vec4(point, 1.0);
  return vec4(dot(sun.viewmodel_clip_rows[0], p), dot(sun.viewmodel_clip_rows[1], p),
              dot(sun.viewmodel_clip_rows[2], p), dot(sun.viewmodel_clip_rows[3], p));
}

// The viewmodel's stored surface at a pixel: its normalised depth and
// position; false when the pixel holds no usable viewmodel surface.
bool viewmodel_surface(ivec2 pixel, out float depth, out vec3 position) {
  depth = 0.0;
  position = vec3(0.0);
  if (domain_at(pixel) != kViewmodelDomain) return false;
  DomainCamera camera = domain_camera(kViewmodelDomain);
  float stored = native_depth_at(pixel);
  depth = (stored - camera.range.x) / (camera.range.y - camera.range.x);
  if (!(depth >= 0.0 && depth <= 1.0)) return false;
  position = native_position(vec2(pixel) + 0.5, stored, camera);
  return finite3(position);
}

// A short screen-space march towards the Sun over the viewmodel's own depth,
// so that a weapon shadows itself where the Sun maps are too coarse.
float contact_visibility(vec3 p, vec4 plane, uint domain) {
  vec4 contact = sun.viewmodel_contact;
  if (domain != kViewmodelDomain || !(contact.x > 0.0)) return 1.0;
  vec3 n = normalize(plane.xyz);
  if (dot(n, p) > 0.0) n = -n;
  vec3 to_sun = sun.contact_to_sun.xyz;
  if (!(dot(n, to_sun) > 0.0)) return 1.0;
  float range = contact.x;
  vec3 start = p + n * contact.z;
  // Each point is compared with the depth stored at its own pixel: a
  // surface whose depth changes across the screen (a wall rising towards
  // the eye) is crossed where the point passes from in front of the stored
  // depth to behind it.
  vec3 previous = start;
  float previous_a = 0.0;
  bool previous_known = false;
  {
    vec4 clip = viewmodel_clip(start);
    ivec2 pixel;
    float depth;
    vec3 stored;
    if (clip.w > sun.viewmodel_depth_range.z && viewmodel_pixel(clip, pixel) &&
        viewmodel_surface(pixel, depth, stored)) {
      previous_a = clip.z - depth * clip.w;
      previous_known = true;
    }
  }
  for (int k = 1; k <= 8; ++k) {
    vec3 point = start + to_sun * (range * float(k) / 8.0);
    vec4 clip = viewmodel_clip(point);
    if (!(clip.w > sun.viewmodel_depth_range.z)) break;
    float ndc_z = clip.z / clip.w;
    if (!(ndc_z >= 0.0 && ndc_z <= 1.0)) break;
    ivec2 pixel;
    if (!viewmodel_pixel(clip, pixel)) break;
    float depth;
    vec3 blocker;
    bool surface = viewmodel_surface(pixel, depth, blocker);
    float a_current = clip.z - depth * clip.w;
    if (surface && previous_known && dot(blocker - p, n) > contact.z && previous_a * a_current <= 0.0 &&
        abs(previous_a - a_current) >= 1e-10) {
      float f = clamp(previous_a / (previous_a - a_current), 0.0, 1.0);
      vec3 hit = mix(previous, point, f);
      ivec2 hit_pixel;
      float hit_depth;
      vec3 hit_surface;
      vec4 hit_clip = viewmodel_clip(hit);
      if (hit_clip.w > sun.viewmodel_depth_range.z && viewmodel_pixel(hit_clip, hit_pixel) &&
          viewmodel_surface(hit_pixel, hit_depth, hit_surface) && distance(hit_surface, hit) <= contact.y) {
        float travelled = (float(k) - 1.0 + f) * range / 8.0;
        return 1.0 - contact.w * (1.0 - smoothstep(0.7 * range, range, travelled));
      }
    }
    previous = point;
    previous_a = a_current;
    previous_known = surface;
  }
  return 1.0;
}

// The native model shadow map's say for viewmodel pixels.
float model_visibility(vec3 p, uint domain) {
  if (domain != kViewmodelDomain || sun.model_shadow.x == 0.0 || !(model.focus.w >= 0.5)) return 1.0;
  vec4 h = vec4(p, 1.0);
  vec4 q = vec4(dot(model.light_rows[0], h), dot(model.light_rows[1], h), dot(model.light_rows[2], h),
                dot(model.light_rows[3], h));
  vec3 l = q.xyz / q.w;
  if (!finite3(l) || abs(l.x) > 1.0 || abs(l.y) > 1.0 || l.z < 0.0 || l.z > 1.0) return 1.0;
  ivec2 size = textureSize(model_depth, 0);
  vec2 centre = vec2(l.x * 0.5 + 0.5, 0.5 - l.y * 0.5) * vec2(size) - 0.5;
  vec2 weight = fract(centre);
  float lit[4];
  for (int k = 0; k < 4; ++k) {
    ivec2 tap = clamp(ivec2(floor(centre)) + ivec2(k & 1, k >> 1), ivec2(0), size - 1);
    lit[k] = l.z <= texelFetch(model_depth, tap, 0).r + sun.model_shadow.y ? 1.0 : 0.0;
  }
  return mix(mix(lit[0], lit[1], weight.x), mix(lit[2], lit[3], weight.x), weight.y);
}

// How much of the shadow survives under water: light scattered along the
// Sun's and the eye's paths through the water fills it in.
float water_contrast(vec3 p) {
  vec4 water = sun.water;
  if (!(water.w >= 0.5) || !(p.z < water.x)) return 1.0;
  float depth = water.x - p.z;
  float sun_path = depth / max(0.05, water.z);
  vec3 eye = sun.water_eye.xyz;
  float view_path = distance(p, eye);
  if (eye.z > water.x) view_path *= clamp(depth / max(1e-6, eye.z - p.z), 0.0, 1.0);
  return exp(-min(80.0, water.y * (sun_path + view_path)));
}

vec4 refuse(uint reason) { return vec4(1.0, -float(reason), 0.0, 0.0); }

vec4 visibility_stage(ivec2 pixel, vec2 centre, uint domain) {
  float z = native_depth_at(pixel);
  vec3 world;
  vec4 plane;
  if (native_receiver_mode) {
    DomainCamera camera = domain_camera(domain);
    bool depth_ok = camera.control == uvec4(2u, 1u, 0u, 0u) && inside_viewport(centre, camera.viewport) &&
                    z >= 0.0 && z <= 1.0;
    if (pass_local()) depth_ok = depth_ok && z >= camera.range.x && z <= camera.range.y && z < 1.0;
    if (!depth_ok) return refuse(1u);
    world = native_position(centre, z, camera);
    if (!finite3(world)) return refuse(2u);
    plane = plane_at(pixel, world, domain);
    if (!usable_plane(plane)) return refuse(3u);
  } else {
    float replayed = texelFetch(camera_depth, pixel, 0).r;
    if (!(replayed >= 0.0 && replayed < 1.0 && z >= 0.0 && z < 1.0)) return refuse(1u);
    vec2 ndc = pixel_ndc(centre);
    vec3 native_point = reconstruct(ndc, z);
    vec3 replayed_point = reconstruct(ndc, replayed);
    vec3 deeper = reconstruct(ndc, min(z + sun.parameters.y, 0.99999994));
    float tolerance = sun.parameters.z + min(0.03, 2.0 * distance(native_point, deeper));
    if (!finite3(native_point) || !finite3(replayed_point) || !finite3(deeper) ||
        distance(native_point, replayed_point) > tolerance) {
      return refuse(2u);
    }
    plane = plane_at(pixel, native_point, domain);
    if (!usable_plane(plane)) return refuse(3u);
    // The receiver's own surface along the pixel's ray, not the depth's
    // quantised one.
    vec3 origin = reconstruct(ndc, 0.0);
    vec3 ray = reconstruct(ndc, 0.5) - origin;
    float facing = dot(plane.xyz, ray);
    if (!(abs(facing) > 1e-8 * sqrt(dot(plane.xyz, plane.xyz) * dot(ray, ray)))) return refuse(4u);
    float t = -(dot(plane.xyz, origin) + plane.w) / facing;
    world = origin + ray * t;
    if (!(t >= 0.0) || !finite3(world)) return refuse(5u);
  }
  float visibility;
  uint reason = sampled_sun_visibility(world, lookup_position(pixel, world), plane, domain, visibility);
  if (reason != 0u) return refuse(reason);
  visibility = min(visibility, min(contact_visibility(world, plane, domain), model_visibility(world, domain)));
  visibility = 1.0 - (1.0 - visibility) * water_contrast(world);
  return vec4(visibility, 1.0, 0.0, 0.0);
}

// Whether a filter tap lies on the centre's surface, and how far off it.
bool tap_on_surface(ivec2 tap, uint domain, vec4 centre_plane, vec3 centre_normal, out float offset) {
  offset = 0.0;
  if (pass_local()) {
    if (domain_at(tap) != domain) return false;
  } else {
    vec3 m = texelFetch(receiver_planes, tap, 0).xyz;
    if (!(dot(centre_normal, m) > 0.9 * sqrt(dot(centre_normal, centre_normal) * dot(m, m)))) return false;
  }
  vec3 p = pixel_position(tap, domain);
  if (!finite3(p)) return false;
  offset = (dot(centre_plane.xyz, p) + centre_plane.w) * inversesqrt(dot(centre_plane.xyz, centre_plane.xyz));
  return abs(offset) < 0.05;
}

vec4 filter_stage(ivec2 pixel, uint domain, ivec2 axis, vec4 fallback) {
  vec4 centre_mask = texelFetch(shadow_mask, pixel, 0);
  if (!(centre_mask.y >= 0.5)) return fallback;
  vec3 p = pixel_position(pixel, domain);
  vec4 plane = plane_at(pixel, p, domain);
  bool centre_usable = usable_plane(plane) && finite3(p);
  float total = 6.0 * centre_mask.x;
  float weight = 6.0;
  for (int offset = -2; offset <= 2; ++offset) {
    if (offset == 0 || !centre_usable) continue;
    ivec2 tap = pixel + axis * offset;
    if (!inside_image(tap)) continue;
    vec4 mask = texelFetch(shadow_mask, tap, 0);
    float d;
    if (!(mask.y >= 0.5) || !tap_on_surface(tap, domain, plane, plane.xyz, d)) continue;
    float w = (abs(offset) == 1 ? 4.0 : 1.0) * exp(-d * d / 0.0002);
    total += w * mask.x;
    weight += w;
  }
  float v = total / weight;
  if (pass.stage == 1) return vec4(v, 1.0, 0.0, 0.0);
  return vec4(vec3(1.0 - sun.parameters.x * (1.0 - v)), 1.0);
}

void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  vec2 centre = gl_FragCoord.xy;
  int stage = pass.stage;
  vec4 fallback = stage == 2 ? vec4(1.0) : vec4(1.0, 0.0, 0.0, 0.0);
  if (stage == 3) {
    float source = pass_local() ? (sun.receiver_mode.y != 0u ? texelFetch(receiver_planes, pixel, 0).r : 1.0)
                                : texelFetch(camera_depth, pixel, 0).r;
    vec4 mask = texelFetch(shadow_mask, pixel, 0);
    multiplier = vec4(native_depth_at(pixel), source, mask.x, mask.y);
    return;
  }
  uint domain = domain_at(pixel);
  if (domain == kNoDomain) {
    multiplier = stage == 2 ? fallback : refuse(9u);
    return;
  }
  if (stage == 0) {
    multiplier = visibility_stage(pixel, centre, domain);
  } else {
    multiplier = filter_stage(pixel, domain, stage == 1 ? ivec2(1, 0) : ivec2(0, 1), fallback);
  }
}

/*
 * Supplies starting values and range checks for the 3D and EAX parameter records. The validators
 * are pure functions built on finite_in_range and usable_direction; they report whether a record
 * is acceptable and never clamp or repair it. Limits are inclusive, and one bad field rejects the
 * whole record.
 */
#include "runtime/audio/audio_properties.h"

#include <cmath>
#include <cstring>

namespace vorla::audio {

// The size field is filled in, so the record passes valid_ds3d_buffer as it stands. Both cone
// angles at 360 degrees make the source sound equally in all directions.
Ds3dBuffer default_ds3d_buffer() {
  return {64, {0, 0, 0}, {0, 0, 0}, 360, 360, {0, 0, 1}, 0, 1.0f, 1e9f, kDs3dModeNormal};
}

// Front (0,0,1) and top (0,1,0) have the cross product (-1,0,0), so the pair passes the
// orientation check in valid_ds3d_listener.
Ds3dListener default_ds3d_listener() {
  return {64, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, 1.0f, 1.0f, 1.0f};
}

EaxListenerProperties default_eax_listener_properties() {
  return {-1000, -100, 0.0f, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 0, 7.5f, 1.0f, -5.0f, 0x3F};
}

// Flags 7 sets the three kEaxBuffer...Auto bits together.
EaxBufferProperties default_eax_buffer_properties() {
  return {0, 0, 0, 0, 0.0f, 0, 0.0f, 0, 0.25f, 1.5f, 0, 1.0f, 7};
}

bool finite_in_range(float value, float low, float high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// The limit applies to the square, so a vector must be longer than 1e-6: (1e-7,0,0) squares to
// 1e-14 and fails. Unit length is not required.
bool usable_direction(float x, float y, float z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && x * x + y * y + z * z > 1e-12f;
}

namespace {

bool finite(const Vector3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Integer fields are compared as floats, as the property ranges are stated.
bool in_range(int32_t value, float low, float high) {
  // Whole numbers up to 2^24 convert to float exactly, far beyond the limits used here, so
  // rounding cannot move a value across a bound.
  return finite_in_range(static_cast<float>(value), low, high);
}

}  // namespace

// The inside cone may not exceed the outside one: 90 inside 60 fails. The cone orientation need
// only be finite, so a zero vector passes.
bool valid_ds3d_buffer(const Ds3dBuffer& p) {
  return p.size == sizeof(Ds3dBuffer) && finite(p.position) && finite(p.velocity) &&
         p.outside_cone_angle <= 360 && p.inside_cone_angle <= p.outside_cone_angle &&
         finite(p.cone_orientation) && in_range(p.cone_outside_volume, -10000, 0) &&
         finite_in_range(p.min_distance, 1e-6f, 1e15f) &&
         finite_in_range(p.max_distance, p.min_distance, 1e15f) && p.mode <= kDs3dModeDisabled;
}

bool valid_ds3d_listener(const Ds3dListener& p) {
  if (p.size != sizeof(Ds3dListener) || !finite(p.position) || !finite(p.velocity)) return false;
  const Vector3& f = p.front;
  const Vector3& t = p.top;
  if (!usable_direction(f.x, f.y, f.z) || !usable_direction(t.x, t.y, t.z)) return false;
  // Parallel vectors have a zero cross product and define no orientation: front (0,0,1) with top
  // (0,0,2) is rejected. They need not be perpendicular.
  const Vector3 cross{f.y * t.z - f.z * t.y, f.z * t.x - f.x * t.z, f.x * t.y - f.y * t.x};
  return usable_direction(cross.x, cross.y, cross.z) &&
         finite_in_range(p.distance_factor, 1e-6f, 1e6f) &&
         finite_in_range(p.rolloff_factor, 0.0f, 10.0f) &&
         finite_in_range(p.doppler_factor, 0.0f, 10.0f);
}

// The record has no size field, so the caller must check the byte count first, as eax_set does.
// Environments 0 to 25 and the low six flag bits are accepted.
bool valid_eax_listener_properties(const EaxListenerProperties& p) {
  return in_range(p.room, -10000, 0) && in_range(p.room_hf, -10000, 0) &&
         finite_in_range(p.room_rolloff_factor, 0.0f, 10.0f) &&
         finite_in_range(p.decay_time, 0.1f, 20.0f) &&
         finite_in_range(p.decay_hf_ratio, 0.1f, 2.0f) && in_range(p.reflections, -10000, 1000) &&
         finite_in_range(p.reflections_delay, 0.0f, 0.3f) && in_range(p.reverb, -10000, 2000) &&
         finite_in_range(p.reverb_delay, 0.0f, 0.1f) && p.environment < 26 &&
         finite_in_range(p.environment_size, 1.0f, 100.0f) &&
         finite_in_range(p.environment_diffusion, 0.0f, 1.0f) &&
         finite_in_range(p.air_absorption_hf, -100.0f, 0.0f) && p.flags < 64;
}

bool valid_eax_buffer_properties(const EaxBufferProperties& p) {
  return in_range(p.direct, -10000, 1000) && in_range(p.direct_hf, -10000, 0) &&
         in_range(p.room, -10000, 1000) && in_range(p.room_hf, -10000, 0) &&
         finite_in_range(p.room_rolloff_factor, 0.0f, 10.0f) && in_range(p.obstruction, -10000, 0) &&
         finite_in_range(p.obstruction_lf_ratio, 0.0f, 1.0f) && in_range(p.occlusion, -10000, 0) &&
         finite_in_range(p.occlusion_lf_ratio, 0.0f, 1.0f) &&
         finite_in_range(p.occlusion_room_ratio, 0.0f, 10.0f) &&
         in_range(p.outside_volume_hf, -10000, 0) &&
         finite_in_range(p.air_absorption_factor, 0.0f, 10.0f) && p.flags < 8;
}

bool same_bytes(const EaxListenerProperties& a, const EaxListenerProperties& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

}  // namespace vorla::audio

/*
 * Decides from plain numbers whether a character pressed against a steep contact has a low step in
 * front of it. Tests on state, contact and speed come first and cost no cast; a candidate then
 * needs a usable box and a floor of acceptable rise under each of the side offsets. Nothing is
 * remembered between calls: data enters through the inputs and the caller's cast, and leaves in
 * the decision, which also carries the measurements behind a refusal.
 */
#include "runtime/fixes/step_lookahead.h"

#include <cmath>

namespace vorla::fixes {
namespace {

constexpr float kLeastProbe = 0.005f;
constexpr float kLongestProbe = 0.25f;
constexpr float kLeastSpeed = 0.00001f;
constexpr float kIntoSurface = -0.1f;
constexpr float kLeastBoxHeight = 0.2f;
constexpr float kGreatestBoxHeight = 4.0f;
constexpr float kGreatestHalfWidth = 1.5f;
constexpr float kProbeClearance = 0.01f;
constexpr float kLeastStateValue = -3.0f;
constexpr float kGreatestStateValue = 0.1f;

bool finite(const Vector3& v) { return floats_all_finite3(v.x, v.y, v.z); }
bool finite(float value) { return std::isfinite(value); }

// The bounding box is left out here: box_holds checks it after the notice, so a bad box counts as
// a refused candidate.
bool inputs_finite(const StepInputs& in) {
  return finite(in.position) && finite(in.contact_normal) && finite(in.desired_velocity) &&
         finite(in.base_velocity) && finite(in.frame_time) && finite(in.support_offset) &&
         finite(in.support_height) && finite(in.state_value) && finite(in.motion_value);
}

// The update is one the lookahead is for: airborne against a steep contact,
// with a frame no longer than the horizon.
bool is_candidate(const StepInputs& in) {
  return inputs_finite(in) && in.standing_on_static_room && in.state_flag == 0 && in.flags[2] == 0 &&
         in.frame_time > 0.0f && in.frame_time <= kStepHorizon && !(in.motion_value > 0.0f) &&
         in.state_value >= kLeastStateValue && in.state_value <= kGreatestStateValue &&
         in.contact_normal.y > kLeastContactNormalY && in.contact_normal.y < kSteepNormalY &&
         in.support_height > 0.0f && std::fabs(in.support_offset - in.support_height) <= kFloorTolerance;
}

bool box_holds(const StepInputs& in, float floor) {
  const Vector3& m = in.box_min;
  const Vector3& big = in.box_max;
  // Strict ordering on each axis also keeps the half width computed later above zero.
  if (!finite(m) || !finite(big) || !(m.x < big.x && m.y < big.y && m.z < big.z)) return false;
  const float height = big.y - floor;
  return height >= kLeastBoxHeight && height <= kGreatestBoxHeight;
}

// Whether the side's cast found a floor of the static level to step onto.
bool side_holds(const CastHit& hit, const CastProbe& probe, float floor, StepDecision& decision) {
  // Recorded before the tests, so that a rejected landing still reports what was hit.
  decision.hit_body = hit.body;
  decision.hit_static_room = hit.static_room;
  decision.hit_normal_y = hit.normal.y;
  decision.hit_height = probe.origin.y - hit.distance;
  // Written as a negated range, so a distance that is not a number fails too.
  if (!finite(hit.normal.x) || !(hit.distance >= 0.0f && hit.distance <= probe.length)) return false;
  if (!hit.body || !hit.static_room || !finite(decision.hit_height)) return false;
  if (!finite(hit.normal) || !(hit.normal.y > kSteepNormalY)) return false;
  const float rise = decision.hit_height - floor;
  return rise > kStepMinRise && rise <= kStepMaxRise;
}

}  // namespace

uint32_t step_cast_mask(uint8_t first_flag, uint8_t second_flag) {
  if (!first_flag) return second_flag ? 0xA0002 : 0xA0004;
  return second_flag ? 0xA0102 : 0xA0204;
}

StepDecision look_ahead_for_step(const StepInputs& in, DownwardCast cast, void* context,
                                 CandidateNotice on_candidate) {
  StepDecision decision;
  if (!is_candidate(in)) return decision;
  // Distance covered in a thirtieth of a second: 3 units per second give 0.1, and speeds outside
  // roughly 0.15 to 7.5 end here.
  const float probe = std::hypot(in.base_velocity.x, in.base_velocity.z) / 30.0f;
  if (!finite(probe) || probe < kLeastProbe || probe > kLongestProbe) return decision;
  const float speed = std::hypot(in.desired_velocity.x, in.desired_velocity.z);
  if (!(speed >= kLeastSpeed)) return decision;
  const float ux = in.desired_velocity.x / speed;
  const float uz = in.desired_velocity.z / speed;
  // The unit heading against the normal: heading (1, 0) with normal x -0.8 gives -0.8 and passes,
  // while sliding along the surface gives 0 and is refused.
  if (!(ux * in.contact_normal.x + uz * in.contact_normal.z < kIntoSurface)) return decision;
  const float floor = in.position.y + in.support_height - in.support_offset;

  if (on_candidate) on_candidate(context);
  decision.verdict = StepVerdict::CandidateRefused;
  decision.probe_distance = probe;
  decision.floor_height = floor;
  if (!box_holds(in, floor)) return decision;
  // Half the box's extent across the heading: moving along x, a box 0.6 deep in z gives 0.3.
  const float half_width =
      (std::fabs(ux) * (in.box_max.z - in.box_min.z) + std::fabs(uz) * (in.box_max.x - in.box_min.x)) * 0.5f;
  if (!(half_width > 0.0f && half_width <= kGreatestHalfWidth)) return decision;

  decision.mask = step_cast_mask(in.flags[0], in.flags[1]);
  for (const float side : kSideOffsets) {
    CastProbe cast_probe;
    // The sideways direction is (-uz, ux), the heading turned a quarter; side 0.7 with half width
    // 0.3 shifts the origin by 0.21.
    cast_probe.origin = {in.position.x + probe * ux - half_width * uz * side,
                         in.box_max.y + kStepMaxRise + kProbeClearance,
                         in.position.z + probe * uz + half_width * ux * side};
    // Reaches just below the floor: box top 3.0 and floor 1.0 give origin 3.16 and length 2.17,
    // and a hit at 2.06 is a rise of 0.10.
    cast_probe.length = cast_probe.origin.y - floor + kProbeClearance;
    cast_probe.mask = decision.mask;
    const CastHit hit = cast(context, cast_probe);
    if (!side_holds(hit, cast_probe, floor, decision)) {
      decision.verdict = StepVerdict::LandingRejected;
      decision.side = side;
      return decision;
    }
  }
  // The hit fields now describe the last side cast, and side stays 0.
  decision.verdict = StepVerdict::Accepted;
  return decision;
}

}  // namespace vorla::fixes

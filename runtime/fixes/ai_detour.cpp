/*
 * Steers a stalled character around an obstacle, one small step per movement call.
 * step_ai_recovery validates the observation, binds the record to the current goal, task and
 * destination, and then runs one of three phases: watching progress, searching for a free detour,
 * or walking it. The search and the walk both rely on test_detour_clearance, which casts body and
 * floor queries along one segment. After the last leg the decision asks for a resume, and
 * find_resume_cursor works out which route node may follow. All state between calls lives in the
 * caller's record and probe.
 */
#include "runtime/fixes/ai_detour.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace vorla::fixes {
namespace {

// Time and distance limits of the recovery (seconds and metres).
constexpr float kLongestFrame = 0.25f;
constexpr float kRebindDistance = 0.3f;
constexpr float kPositionJump = 5.0f;
constexpr float kDetourTimeLimit = 6.0f;
constexpr float kWaypointReach = 0.4f;
constexpr float kLegReach = 0.18f;
constexpr float kProbeInterval = 0.2f;
constexpr float kProgress = 0.12f;
constexpr float kDestinationGain = 0.25f;
constexpr float kStallTime = 3.0f;
constexpr uint32_t kMostAttempts = 3;
constexpr float kSearchDrift = 0.25f;
constexpr uint32_t kCandidates = 6;
constexpr float kTimeoutCooldown = 2.0f;
constexpr float kReachedCooldown = 1.0f;
constexpr float kRejectedCooldown = 5.0f;
constexpr float kBackStep = 0.2f;
constexpr float kFarWaypoint = 2.0f;
constexpr float kWaypointMargin = 0.4f;
constexpr float kLongestApproach = 2.2f;
constexpr float kShortestNextLeg = 0.5f;
constexpr float kLongestPastWaypoint = 1.4f;
constexpr float kFarthestBase = 3.5f;

// The standing envelope and the floor walk of a clearance test.
constexpr float kLowestEnvelope = 0.35f;
constexpr float kEnvelopeStep = 0.15f;
// The extra 0.001 keeps the 1.85 level in the loop despite rounding in the repeated additions:
// 0.35, 0.50 and so on to 1.85 gives 11 heights.
constexpr float kHighestEnvelope = 1.851f;
constexpr std::array<float, 3> kEnvelopeOffsets = {-0.14f, 0.0f, 0.14f};
constexpr float kFloorSpacing = 0.15f;
constexpr std::array<float, 3> kFloorOffsets = {-0.22f, 0.0f, 0.22f};
constexpr float kFloorReach = 0.3f;
constexpr float kLeastFloorNormalY = 0.75f;
constexpr float kLargestFloorRise = 0.18f;

// Resumption of the route.
constexpr float kLeastProgress = 0.4f;
constexpr float kProgressOvershoot = 0.2f;
constexpr float kLargestLateral = 0.45f;
constexpr float kLargestGroundDrift = 0.2f;

struct EventName {
  AiRecoveryEvent event;
  const char* name;
};
constexpr EventName kEventNames[] = {
    {AiRecoveryEvent::None, ""},
    {AiRecoveryEvent::Stalled, "stalled"},
    {AiRecoveryEvent::DetourStart, "detour-start"},
    {AiRecoveryEvent::DetourNextLeg, "detour-next-leg"},
    {AiRecoveryEvent::DetourReached, "detour-reached"},
    {AiRecoveryEvent::ClearanceRejected, "clearance-rejected"},
    {AiRecoveryEvent::DetourTimeout, "detour-timeout"},
    {AiRecoveryEvent::NativeTaskChanged, "native-task-changed"},
};
// Catches a table whose size changes; a new event needs both an entry here and a new count.
static_assert(std::size(kEventNames) == 8);

bool finite(const Vector3& v) { return floats_all_finite3(v.x, v.y, v.z); }


AiRecoveryDecision event_only(AiRecoveryEvent event) { return {event, false, {}, false}; }

AiRecoveryDecision steer_toward(AiRecoveryEvent event, const Vector3& position, const Vector3& target) {
  return {event, true, horizontal_direction(position, target), false};
}

// Clears the record; a search or detour that was running is reported.
AiRecoveryEvent clear_record(AiRecoveryRecord& record) {
  // Read before the record is zeroed, since the flags are lost with it.
  const bool running = record.searching || record.active;
  record = {};
  return running ? AiRecoveryEvent::NativeTaskChanged : AiRecoveryEvent::None;
}

// `next` is left out on purpose of this test: build_candidate checks it and can do without it. A
// frame longer than 0.25 s counts as invalid and so clears the record.
bool observation_valid(const AiRecoveryObservation& o) {
  return o.eligible && o.goal != 0 && o.task != 0 && finite(o.position) && finite(o.ground) &&
         finite(o.waypoint) && finite(o.destination) && std::isfinite(o.dt) && o.dt >= 0.0f &&
         o.dt <= kLongestFrame;
}

// Height is compared separately because the other distances are horizontal. A move of more than 5
// m from the anchor is treated as a jump, not as walking.
bool needs_rebinding(const AiRecoveryRecord& r, const AiRecoveryObservation& o) {
  return !r.bound || r.goal != o.goal || r.task != o.task ||
         horizontal_distance(r.destination, o.destination) > kRebindDistance ||
         std::fabs(r.destination.y - o.destination.y) > kRebindDistance ||
         horizontal_distance(r.anchor, o.position) > kPositionJump;
}

AiRecoveryDecision step_detour(AiRecoveryRecord& r, const AiRecoveryObservation& o, ClearanceProbe& probe,
                               bool probes_allowed) {
  AiRecoveryEvent event = AiRecoveryEvent::None;
  if (horizontal_distance(o.position, r.leg_target) < kLegReach) {
    if (r.leg == kDetourLegs - 1) {
      // Ends the walk and restarts progress watching from here, with a one second cooldown before
      // stall time counts again.
      r.active = 0;
      r.resume_pending = 1;
      r.anchor = o.position;
      r.best_distance = horizontal_distance(o.position, o.destination);
      r.stall = 0.0f;
      r.cooldown = kReachedCooldown;
      return {AiRecoveryEvent::DetourReached, false, {}, true};
    }
    ++r.leg;
    r.leg_target = r.legs[r.leg];
    // A full timer makes the new leg due for a clearance test at once, before the character is
    // steered along it.
    r.probe_timer = kProbeInterval;
    event = AiRecoveryEvent::DetourNextLeg;
  }
  if (r.probe_timer < kProbeInterval) return steer_toward(event, o.position, r.leg_target);
  // The timer stays full, so the test is retried on a later call; until then the character is not
  // steered.
  if (!probes_allowed) return event_only(event);
  r.probe_timer = 0.0f;
  // Tests from the present ground point rather than the leg's start, so only the part still to be
  // walked matters.
  if (test_detour_clearance(probe, o.ground, r.leg_target)) {
    r.active = 0;
    r.stall = 0.0f;
    r.cooldown = kTimeoutCooldown;
    return event_only(AiRecoveryEvent::ClearanceRejected);
  }
  return steer_toward(event, o.position, r.leg_target);
}

AiRecoveryDecision watch_progress(AiRecoveryRecord& r, const AiRecoveryObservation& o) {
  if (horizontal_distance(r.anchor, o.position) > kProgress) {
    r.anchor = o.position;
    r.stall = 0.0f;
    const float remaining = horizontal_distance(o.position, o.destination);
    // Attempts are forgiven only for a real gain on the destination. With a best distance of 10,
    // reaching 9.8 changes nothing, while 9.7 resets the attempts and becomes the new best. Small
    // gains still add up, because the best distance is kept until then.
    if (remaining + kDestinationGain < r.best_distance) {
      r.attempts = 0;
      r.best_distance = remaining;
    }
    return event_only(AiRecoveryEvent::None);
  }
  // After three attempts no stall is counted until the destination gain above or a rebinding
  // resets them.
  if (r.cooldown <= 0.0f && r.attempts < kMostAttempts) {
    r.stall += o.dt;
    if (r.stall >= kStallTime) {
      r.searching = 1;
      r.candidate = 0;
      r.probe = 0;
      return event_only(AiRecoveryEvent::Stalled);
    }
  }
  return event_only(AiRecoveryEvent::None);
}

AiRecoveryDecision give_up_search(AiRecoveryRecord& r) {
  ++r.attempts;
  r.searching = 0;
  r.stall = 0.0f;
  r.cooldown = kRejectedCooldown;
  return event_only(AiRecoveryEvent::ClearanceRejected);
}

// Builds the three detour points of the record's current candidate; false
// when the detour would start too far from the character's feet.
bool build_candidate(AiRecoveryRecord& r, const AiRecoveryObservation& o, const Vector3& dir,
                     const Vector3& lateral) {
  r.saved_waypoint = o.waypoint;
  r.saved_next = o.next;
  r.resume_pending = 0;
  // Candidates alternate sides and widen in pairs. With no earlier attempts the offsets are 0.9,
  // -0.9, 1.3, -1.3, 1.7 and -1.7. Each attempt flips the starting side and adds 0.3, up to the
  // cap of 2.0, so a retry does not repeat the same points.
  const float sign = (r.attempts + r.candidate) % 2 == 0 ? 1.0f : -1.0f;
  const float offset =
      sign * std::min(2.0f, 0.9f + 0.4f * static_cast<float>(r.candidate / 2) + 0.3f * static_cast<float>(r.attempts));
  const float to_waypoint = horizontal_distance(o.position, o.waypoint);
  Vector3 base = o.waypoint;
  // Picks where the detour rejoins the route. A waypoint 5 m away gives a point 2.2 m ahead, and
  // one 2.3 m away gives 1.9 m. A near waypoint is passed instead: a next leg of 1 m adds 0.6 m,
  // one of 3 m adds 1.4 m.
  if (to_waypoint > kFarWaypoint) {
    base = o.ground + dir * std::min(to_waypoint - kWaypointMargin, kLongestApproach);
  } else if (finite(o.next)) {
    const float next_leg = horizontal_distance(o.waypoint, o.next);
    if (next_leg > kShortestNextLeg)
      base = o.waypoint + horizontal_direction(o.waypoint, o.next) * std::min(0.6f * next_leg, kLongestPastWaypoint);
  }
  if (horizontal_distance(o.ground, base) > kFarthestBase) return false;
  // The first point is beside the character and slightly back, the second beside the base, and the
  // third the base itself. All take the ground height, so the path is flat.
  r.legs[0] = o.ground + lateral * offset - dir * kBackStep;
  r.legs[1] = base + lateral * offset;
  r.legs[2] = base;
  for (Vector3& leg : r.legs) leg.y = o.ground.y;
  return true;
}

AiRecoveryDecision search(AiRecoveryRecord& r, const AiRecoveryObservation& o, ClearanceProbe& probe,
                          bool probes_allowed) {
  if (!probes_allowed) return event_only(AiRecoveryEvent::None);
  // The character moved by its own means while the search ran, so the stall is over and the
  // candidate no longer fits.
  if (horizontal_distance(r.anchor, o.position) > kSearchDrift) {
    r.searching = 0;
    r.stall = 0.0f;
    r.anchor = o.position;
    return event_only(AiRecoveryEvent::NativeTaskChanged);
  }
  const Vector3 dir = horizontal_direction(o.position, o.waypoint);
  const Vector3 lateral{-dir.z, 0.0f, dir.x};
  if (r.probe == 0 && !build_candidate(r, o, dir, lateral)) return give_up_search(r);
  // Probes 0 to 2 test ground to the first point, first to second, and second to third. Probe 3
  // repeats the opening segment from the current ground point, since the character may have
  // drifted since probe 0.
  const Vector3& from = r.probe == 0 || r.probe == 3 ? o.ground : r.legs[r.probe - 1];
  const Vector3& to = r.probe == 0 || r.probe == 3 ? r.legs[0] : r.legs[r.probe];
  if (test_detour_clearance(probe, from, to)) {
    // One blocked segment discards the whole candidate; the next one is built on the following
    // permitted call, when probe is 0 again.
    ++r.candidate;
    r.probe = 0;
    if (r.candidate >= kCandidates) return give_up_search(r);
    return event_only(AiRecoveryEvent::None);
  }
  if (++r.probe < 4) return event_only(AiRecoveryEvent::None);
  r.leg_target = r.legs[0];
  ++r.attempts;
  r.leg = 0;
  r.searching = 0;
  r.active = 1;
  r.detour_elapsed = 0.0f;
  // Probe 3 has just cleared this leg, so its next test can wait a full interval.
  r.probe_timer = 0.0f;
  return steer_toward(AiRecoveryEvent::DetourStart, o.position, r.legs[0]);
}

}  // namespace

const char* ai_recovery_event_name(AiRecoveryEvent event) {
  for (const EventName& entry : kEventNames)
    if (entry.event == event) return entry.name;
  return "";
}

AiRecoveryDecision step_ai_recovery(AiRecoveryRecord& r, const AiRecoveryObservation& o, ClearanceProbe& probe,
                                    bool probes_allowed) {
  // The order of the checks matters: invalid values must not reach the distance tests, and a
  // zero-length frame returns before it can rebind or advance anything.
  if (!observation_valid(o)) return event_only(clear_record(r));
  if (o.dt == 0.0f) return event_only(AiRecoveryEvent::None);
  if (needs_rebinding(r, o)) {
    const AiRecoveryEvent event = clear_record(r);
    r.bound = 1;
    r.goal = o.goal;
    r.task = o.task;
    r.anchor = o.position;
    r.destination = o.destination;
    r.best_distance = horizontal_distance(o.position, o.destination);
    return event_only(event);
  }
  if (r.active) {
    r.detour_elapsed += o.dt;
    r.probe_timer += o.dt;
    if (r.detour_elapsed > kDetourTimeLimit) {
      r.active = 0;
      r.anchor = o.position;
      r.stall = 0.0f;
      r.cooldown = kTimeoutCooldown;
      return event_only(AiRecoveryEvent::DetourTimeout);
    }
  }
  // Close to the waypoint the game steers alone: the cooldown and stall time stand still, although
  // the detour's timers above have already advanced.
  if (horizontal_distance(o.position, o.waypoint) < kWaypointReach) return event_only(AiRecoveryEvent::None);
  r.cooldown = std::max(r.cooldown - o.dt, 0.0f);
  if (r.active) return step_detour(r, o, probe, probes_allowed);
  if (!r.searching) return watch_progress(r, o);
  return search(r, o, probe, probes_allowed);
}

bool test_detour_clearance(ClearanceProbe& probe, const Vector3& a, const Vector3& b) {
  probe.budget->probed_this_frame = true;
  probe.start = a;
  probe.end = b;
  const auto count_query = [&probe] {
    ++probe.checks;
    ++probe.budget->queries;
  };
  const float length = horizontal_distance(a, b);
  // A segment of almost no length has no direction; the zero vector avoids a division by zero and
  // makes the side offsets coincide.
  const Vector3 along = length > kDirectionEpsilon ? Vector3{(b.x - a.x) / length, 0.0f, (b.z - a.z) / length}
                                                   : Vector3{0.0f, 0.0f, 0.0f};
  const Vector3 lateral{-along.z, 0.0f, along.x};

  for (float height = kLowestEnvelope; height <= kHighestEnvelope; height += kEnvelopeStep) {
    for (const float side : kEnvelopeOffsets) {
      const Vector3 shift = lateral * side + Vector3{0.0f, height, 0.0f};
      count_query();
      if (probe.queries->body_hit(probe.world, a + shift, b + shift)) {
        probe.reason = "standing-envelope-obstacle";
        return true;
      }
    }
  }

  // Samples are at most 0.15 m apart: 1 m needs 7, hence 21 floor queries. A zero length still
  // gets one sample, and the loop includes the end point but not the start.
  const uint32_t samples = std::max(1u, static_cast<uint32_t>(std::ceil(length / kFloorSpacing)));
  bool blocked = false;
  for (uint32_t i = 1; i <= samples && !blocked; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(samples);
    for (const float side : kFloorOffsets) {
      const Vector3 sample = a + (b - a) * t + lateral * side;
      Vector3 hit{};
      Vector3 normal{};
      count_query();
      if (!probe.queries->floor_hit(probe.world, sample + Vector3{0.0f, kFloorReach, 0.0f},
                                    sample - Vector3{0.0f, kFloorReach, 0.0f}, hit, normal)) {
        probe.reason = "missing-floor";
        blocked = true;
        break;
      }
      // The rise is measured against the segment's start, not the previous sample, so a gentle
      // slope also fails once it adds up to more than 0.18 m. For a unit normal, 0.75 allows about
      // 41 degrees.
      if (!finite(hit) || !finite(normal) || normal.y < kLeastFloorNormalY ||
          std::fabs(hit.y - a.y) > kLargestFloorRise) {
        blocked = true;
        break;
      }
    }
  }
  if (blocked && std::string_view(probe.reason) == "clear") probe.reason = "unsafe-floor-height-or-slope";
  return blocked;
}

// Returns the unchanged cursor whenever a condition fails, so an unclear case leaves the route as
// it was.
uint32_t find_resume_cursor(const ResumePoints& p, uint32_t cursor, uint32_t node_count,
                            std::span<const Vector3> nodes) {
  if (node_count < 2 || node_count > kLongestResumedRoute || nodes.size() != node_count || cursor >= node_count)
    return cursor;
  if (!finite(p.position) || !finite(p.ground) || !finite(p.saved_waypoint) || !finite(p.saved_next) ||
      !finite(p.destination) || !finite(p.last_leg))
    return cursor;
  if (same_route_point(p.saved_waypoint, p.destination)) return cursor;
  if (std::fabs(p.ground.y - p.last_leg.y) > kLargestGroundDrift) return cursor;
  if (!same_route_point(nodes.back(), p.destination)) return cursor;
  const Vector3 d = horizontal_direction(p.saved_waypoint, p.saved_next);
  const float dx = p.position.x - p.saved_waypoint.x;
  const float dz = p.position.z - p.saved_waypoint.z;
  // Splits the offset from the saved waypoint into a part along the leg and a part across it. On a
  // 3 m leg along x, an offset of (1, 0.3) in x and z gives progress 1 and lateral 0.3, which is
  // accepted; progress may run from 0.4 to 3.2.
  const float progress = d.x * dx + d.z * dz;
  const float lateral = std::fabs(d.z * dx - d.x * dz);
  // Written as negated comparisons so that a NaN also fails.
  if (!(progress >= kLeastProgress) ||
      !(progress <= horizontal_distance(p.saved_waypoint, p.saved_next) + kProgressOvershoot) ||
      !(lateral <= kLargestLateral))
    return cursor;
  uint32_t found = 0;
  uint32_t matches = 0;
  for (uint32_t i = 0; i + 1 < node_count; ++i) {
    if (same_route_point(nodes[i], p.saved_waypoint) && same_route_point(nodes[i + 1], p.saved_next)) {
      found = i + 1;
      ++matches;
    }
  }
  // A route that passes the same pair twice is ambiguous, and no match means the route has
  // changed.
  if (matches != 1) return cursor;
  // Never moves the route backwards: a match at node 4 gives 5, but a cursor already at 6 stays
  // there.
  return std::max(found, cursor);
}

}  // namespace vorla::fixes

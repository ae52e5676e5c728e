#pragma once
// The detour that walks a stalled character around what blocks its route:
// one record per character, a stall after 3 s without progress, a search
// for three detour points whose segments the game's own collision queries
// prove free (one segment per frame over all characters), the walk along
// them, and the place on the route where the game may steer again. Pure
// single-precision arithmetic over values the caller read from the game.

#include <cstdint>
#include <span>

#include "runtime/fixes/route_geometry.h"

namespace vorla::fixes {

enum class AiRecoveryEvent : int32_t {
  None = 0,
  Stalled = 1,
  DetourStart = 2,
  DetourNextLeg = 3,
  DetourReached = 4,
  ClearanceRejected = 5,
  DetourTimeout = 6,
  NativeTaskChanged = 7,
};

// The name of the event in its log line ("" for None).
const char* ai_recovery_event_name(AiRecoveryEvent event);

inline constexpr uint32_t kDetourLegs = 3;

// One character's recovery; all zero when unbound. Game words (goal) keep
// their 4-byte width.
struct AiRecoveryRecord {
  uint32_t goal;
  uint32_t task;
  Vector3 anchor;       // position at the last progress mark
  Vector3 destination;  // at binding time
  Vector3 leg_target;   // where the detour steers now
  Vector3 legs[kDetourLegs];
  Vector3 saved_waypoint;  // when the current candidate was built
  Vector3 saved_next;
  float stall;
  float detour_elapsed;
  float cooldown;
  float probe_timer;
  float best_distance;  // to the destination
  uint32_t candidate;
  uint32_t attempts;
  uint32_t probe;  // next segment of the candidate to test, 0 to 3
  uint32_t leg;    // 0 to 2
  uint8_t bound;
  uint8_t searching;
  uint8_t active;
  uint8_t resume_pending;
};
static_assert(sizeof(AiRecoveryRecord) == 144);

// What one movement call shows of a character.
struct AiRecoveryObservation {
  uint32_t goal;
  uint32_t task;
  Vector3 position;
  Vector3 ground;  // where the standing envelope and the floor probes start
  Vector3 waypoint;
  Vector3 destination;
  float dt;
  bool eligible;
  Vector3 next;  // the node after the waypoint (the waypoint itself at the end)
};

struct AiRecoveryDecision {
  AiRecoveryEvent event;
  bool steer;
  Vector3 direction;
  bool resume;
};

// The game's collision query: a body test (no outputs) or a floor test that
// fills the hit position and normal; true when the segment hits.
class CollisionQueries {
 public:
  virtual ~CollisionQueries() = default;
  virtual bool body_hit(uint32_t world, const Vector3& start, const Vector3& end) = 0;
  virtual bool floor_hit(uint32_t world, const Vector3& start, const Vector3& end, Vector3& hit,
                         Vector3& normal) = 0;
};

// What every clearance test of a frame shares: at most one segment is
// tested between two frames over all characters, and every query counts.
struct ClearanceBudget {
  bool probed_this_frame = false;
  uint64_t queries = 0;
};

struct ClearanceProbe {
  CollisionQueries* queries;
  ClearanceBudget* budget;
  uint32_t world;
  uint32_t checks = 0;
  const char* reason = "clear";
  Vector3 start{};  // of the last tested segment
  Vector3 end{};
};

// One step of the record's state machine for one movement call.
AiRecoveryDecision step_ai_recovery(AiRecoveryRecord& record, const AiRecoveryObservation& observation,
                                    ClearanceProbe& probe, bool probes_allowed);

// Whether a character standing at `start` can walk to `end`: a standing
// envelope of body segments and a walk of floor probes. True when blocked,
// with the probe's reason.
bool test_detour_clearance(ClearanceProbe& probe, const Vector3& start, const Vector3& end);

// Where the route continues after a finished detour.
struct ResumePoints {
  Vector3 saved_waypoint;
  Vector3 saved_next;
  Vector3 destination;
  Vector3 last_leg;
  Vector3 position;
  Vector3 ground;
};

inline constexpr uint32_t kLongestResumedRoute = 256;

// The cursor the route continues at: the node after the one saved waypoint
// and next node pair when the character stands on that leg of the route;
// `cursor` otherwise. `nodes` holds the route's node positions, or nothing
// when `node_count` is outside 2 to kLongestResumedRoute.
uint32_t find_resume_cursor(const ResumePoints& points, uint32_t cursor, uint32_t node_count,
                            std::span<const Vector3> nodes);

}  // namespace vorla::fixes

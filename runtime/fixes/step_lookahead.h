#pragma once
// The character step lookahead as arithmetic: given what the game's
// character controller holds for one update, decide whether it presses into
// a low step whose top is a walkable floor of the static level within reach
// of one thirtieth of a second at the character's base speed. The caller
// reads the controller and answers the downward shape casts; nothing here
// touches the game.

#include <cstdint>

#include "runtime/fixes/route_geometry.h"

namespace vorla::fixes {

inline constexpr float kStepHorizon = 1.0f / 30.0f;    // the longest frame that looks ahead
inline constexpr float kStepMaxRise = 0.15f;
inline constexpr float kStepMinRise = 0.002f;          // exclusive
inline constexpr float kSteepNormalY = 0.64279f;       // cos 50°: walkable above it
inline constexpr float kLeastContactNormalY = 0.1f;
inline constexpr float kFloorTolerance = 0.05f;
inline constexpr float kSideOffsets[3] = {0.0f, -0.7f, 0.7f};

struct StepInputs {
  Vector3 position;          // the phantom's position
  Vector3 contact_normal;
  Vector3 desired_velocity;
  Vector3 base_velocity;     // of the motion record
  float frame_time;
  float support_offset;      // the controller's float at 0x90
  float support_height;      // the controller's float at 0xB0
  float state_value;         // the state record's float
  float motion_value;        // the motion record's float
  uint8_t state_flag;        // the state record's byte
  uint8_t flags[3];          // the move routine's three flag bytes
  bool standing_on_static_room;
  Vector3 box_min;           // the phantom's bounding box
  Vector3 box_max;
};

struct CastProbe {
  Vector3 origin;
  float length;
  uint32_t mask;
};

struct CastHit {
  const void* body;          // null: nothing hit
  bool static_room;
  Vector3 normal;
  float distance;            // along the cast
};

// Answers a downward cast; `context` is the caller's.
using DownwardCast = CastHit (*)(void* context, const CastProbe& probe);

enum class StepVerdict {
  NotCandidate,     // the update is not one the lookahead is for
  CandidateRefused, // a candidate whose bounding box or footprint does not hold
  LandingRejected,  // a side found no step to land on
  Accepted,
};

struct StepDecision {
  StepVerdict verdict = StepVerdict::NotCandidate;
  float probe_distance = 0;
  float floor_height = 0;
  uint32_t mask = 0;
  // The failing side of a landing rejection.
  float side = 0;
  float hit_height = 0;
  float hit_normal_y = 0;
  const void* hit_body = nullptr;
  bool hit_static_room = false;
};

// The collision filter of the casts for the move routine's first two flags.
uint32_t step_cast_mask(uint8_t first_flag, uint8_t second_flag);

// Told once the update counts as a candidate, before any cast (so that a
// cast that never returns still leaves the candidate counted).
using CandidateNotice = void (*)(void* context);

// Decides one update; casts the three sides in order 0, -0.7, +0.7 and
// stops at the first that fails.
StepDecision look_ahead_for_step(const StepInputs& inputs, DownwardCast cast, void* context,
                                 CandidateNotice on_candidate = nullptr);

}  // namespace vorla::fixes

/*
 * Carries out one recovery step on game objects known only by address. It recognises the movement
 * system, fetches the character's slot, builds an observation from the route and the call's
 * arguments, and passes it to step_ai_recovery. The decision is written back as steering, heading
 * and mode, and once a detour has ended the route cursor may be moved forward. Reads and writes go
 * through Memory, which throws on failure; AiRecovery::run turns that into the Fault outcome. The
 * probe budget is shared by all characters.
 */
#include "runtime/fixes/ai_recovery_run.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/core/log.h"
#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

// The game's movement system (byte offsets in its packed object).
constexpr uint32_t kCollisionWorld = 0x11;
// The layout is packed, so these words sit at odd addresses. Memory copies them byte by byte into
// locals and does not dereference them in place.
constexpr uint32_t kActor = 0x15;
constexpr uint32_t kFirstNode = 0x25;
// One past the last node; like kFirstNode it holds an address.
constexpr uint32_t kEndNode = 0x29;
// An index into the nodes, not an address.
constexpr uint32_t kCursor = 0x31;
constexpr uint32_t kHeading = 0x51;
constexpr uint32_t kLookahead = 0x82;
// The actor.
constexpr uint32_t kSteering = 0x26;
constexpr uint32_t kArrival = 0x3E;
// Route nodes.
constexpr uint32_t kNodeSize = 48;
constexpr uint32_t kNodePosition = 0x24;
constexpr uint32_t kRouteSpanLimit = 0x30030;  // at most 4096 nodes

// The run-time type information of the movement system: the word before
// the virtual table is the complete-object locator, whose type descriptor
// holds the decorated name.
constexpr uint32_t kLocatorTypeDescriptor = 12;
constexpr uint32_t kTypeDescriptorName = 8;
// Compared including its terminating zero, so a longer name with the same beginning does not
// match.
constexpr char kMovementSystemType[] = ".?AVMP_AI_MovementSystem@@";

constexpr uint64_t kSlotLifetimeMs = 1000;
constexpr float kLongestObservedFrame = 0.25f;
constexpr float kObservationPeriod = 5.0f;
constexpr float kObservedDrift = 0.12f;
constexpr float kDegreesPerRadian = 57.29578f;
// Also one of the two modes that recover accepts as eligible, so steering a character does not by
// itself end its eligibility.
constexpr int32_t kSteeredMode = 1;

// A game object that is not where the recovery expects it.
struct GameMemoryFault {};

// Turns the true/false answers of AiRecoveryGame into exceptions, so that recover reads as
// straight code and no failed read can pass as a zero value.
class Memory {
 public:
  explicit Memory(AiRecoveryGame& game) : game_(game) {}

  template <typename T>
  T read(uint32_t address, uint32_t offset = 0) {
    T value{};
    if (!game_.read(address + offset, &value, sizeof value)) throw GameMemoryFault{};
    return value;
  }
  template <typename T>
  void write(uint32_t address, uint32_t offset, const T& value) {
    if (!game_.write(address + offset, &value, sizeof value)) throw GameMemoryFault{};
  }

 private:
  AiRecoveryGame& game_;
};

// The other fields may be filled in although valid is false, for instance when the cursor is past
// the end, so valid must be tested before they are used.
struct Route {
  bool valid = false;
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t cursor = 0;
};

// Follows four reads: object to virtual table, the word before the table to the locator, the
// locator to the type descriptor, then the name. An unreadable step throws and ends as Fault,
// which stops the recovery; a readable name that differs just gives false, and this one call is
// skipped.
bool is_movement_system(Memory& memory, uint32_t system) {
  const auto table = memory.read<uint32_t>(system);
  const auto locator = memory.read<uint32_t>(table - 4);
  const auto descriptor = memory.read<uint32_t>(locator, kLocatorTypeDescriptor);
  const auto name = memory.read<std::array<char, sizeof kMovementSystemType>>(descriptor, kTypeDescriptorName);
  return std::memcmp(name.data(), kMovementSystemType, sizeof kMovementSystemType) == 0;
}

// For example, nodes from 0x1000 to 0x1090 span 144 bytes, which is 3 nodes, and cursors 0 to 2
// are valid. An empty route has count 0, so no cursor passes.
Route read_route(Memory& memory, uint32_t system) {
  Route route;
  route.first = memory.read<uint32_t>(system, kFirstNode);
  const auto end = memory.read<uint32_t>(system, kEndNode);
  route.cursor = memory.read<uint32_t>(system, kCursor);
  if (route.first == 0 || end < route.first) return route;
  const uint32_t span = end - route.first;
  // A span that is not a whole number of nodes is not a node array. The limit equals 4097 * 48, so
  // the comparison with >= still admits 4096 nodes.
  if (span % kNodeSize != 0 || span >= kRouteSpanLimit) return route;
  route.count = span / kNodeSize;
  route.valid = route.cursor < route.count;
  return route;
}

// Does no range check; index must be below route.count of a valid route. Node 2 has its position
// at first + 96 + 36.
Vector3 node_position(Memory& memory, const Route& route, uint32_t index) {
  return memory.read<Vector3>(route.first + index * kNodeSize, kNodePosition);
}

// The route's fields in a log line: 0/0 when it is not valid.
uint32_t logged_cursor(const Route& route) { return route.valid ? route.cursor : 0; }
uint32_t logged_count(const Route& route) { return route.valid ? route.count : 0; }

// Degrees from 0 up to 360, measured from +z towards +x: (0,0,1) gives 0, (1,0,0) gives 90, and
// (-1,0,0) gives -90, which becomes 270.
float heading_of(const Vector3& direction) {
  float heading = std::atan2(direction.x, direction.z) * kDegreesPerRadian;
  if (heading < 0.0f) heading += 360.0f;
  return heading;
}

void* as_pointer(uint32_t word) { return game_pointer(word); }

}  // namespace

// Searches for the system's own slot first, so a system never holds two. The returned reference
// points into the fixed array and stays usable for the whole call, but a later lookup may hand the
// same slot to another system.
AiRecoverySlot& AiRecoverySlots::lookup(uint32_t system, uint32_t actor, uint64_t now_ms) {
  AiRecoverySlot* chosen = nullptr;
  for (AiRecoverySlot& slot : slots_) {
    if (slot.key != system) continue;
    // A gap of exactly 1000 ms keeps the record, 1001 ms clears it. Progress measured for another
    // actor or before a long pause must not count as a stall now.
    if (slot.actor != actor || now_ms - slot.last_use_ms > kSlotLifetimeMs) slot.record = {};
    chosen = &slot;
    break;
  }
  if (!chosen) {
    for (AiRecoverySlot& slot : slots_) {
      // Key 0 can mark a free slot because recover turns away a null system before the lookup.
      if (slot.key == 0) {
        chosen = &slot;
        break;
      }
    }
    if (!chosen) {
      // The table is full, so the oldest last_use_ms loses its slot; among equals the lowest index
      // is taken.
      chosen = &slots_[0];
      for (AiRecoverySlot& slot : slots_)
        if (slot.last_use_ms < chosen->last_use_ms) chosen = &slot;
    }
    *chosen = {};
    chosen->key = system;
  }
  chosen->actor = actor;
  chosen->last_use_ms = now_ms;
  return *chosen;
}

// The call is counted before anything is checked, so calls also includes objects that are not
// recognised and calls that fault.
AiRecoveryOutcome AiRecovery::run(AiRecoveryGame& game, const AiMovementCall& call) {
  ++totals_.calls;
  try {
    return recover(game, call);
  } catch (const GameMemoryFault&) {
    return AiRecoveryOutcome::Fault;
  }
}

AiRecoveryOutcome AiRecovery::recover(AiRecoveryGame& game, const AiMovementCall& call) {
  Memory memory(game);
  const uint32_t system = call.movement_system;
  // An object of another type is no error: Done leaves the recovery running for other characters.
  if (system == 0 || !is_movement_system(memory, system)) return AiRecoveryOutcome::Done;
  const auto actor = memory.read<uint32_t>(system, kActor);
  if (actor == 0) return AiRecoveryOutcome::Done;
  AiRecoverySlot& slot = slots_.lookup(system, actor, game.now_ms());
  AiRecoveryRecord& record = slot.record;

  const Route route = read_route(memory, system);
  const auto world = memory.read<uint32_t>(system, kCollisionWorld);
  const auto mode = memory.read<int32_t>(call.mode);
  // Starts at zero, so with an invalid route the waypoint, next and destination stay zero;
  // eligible is false in that case.
  AiRecoveryObservation o{};
  o.goal = call.goal;
  o.task = call.task;
  o.position = memory.read<Vector3>(call.position);
  o.ground = memory.read<Vector3>(call.ground);
  o.dt = game.frame_time(call.time_object);
  if (route.valid) {
    o.waypoint = node_position(memory, route, route.cursor);
    // A valid route has at least one node, so count - 1 cannot wrap.
    o.destination = node_position(memory, route, route.count - 1);
    // At the last node there is nothing beyond: with 5 nodes and cursor 4, next repeats the
    // waypoint.
    o.next = route.cursor + 1 < route.count ? node_position(memory, route, route.cursor + 1) : o.waypoint;
  }
  o.eligible = route.valid && call.goal != 0 && (mode == 1 || mode == 2) && world != 0;

  ClearanceProbe probe{&game, &budget_, world};
  // Called for ineligible characters too, so that the record also sees the frames in which
  // recovery does not apply. The last argument permits a clearance test only if no character has
  // used this frame's probe yet.
  const AiRecoveryDecision decision = step_ai_recovery(record, o, probe, !budget_.probed_this_frame);

  // Diagnostics only: nothing in this block affects the decision. A NaN, zero, negative or
  // overlong frame time drops the current window, since it would distort the elapsed time.
  if (route.valid && call.goal != 0 && std::isfinite(o.dt) && o.dt > 0.0f && o.dt < kLongestObservedFrame) {
    // A timer of zero marks the start of a window, so the anchor is taken here.
    if (slot.observation_timer == 0.0f) slot.observation_anchor = o.position;
    slot.observation_timer += o.dt;
    if (slot.observation_timer >= kObservationPeriod) {
      // Compares the two ends of the window, not the path between them, so a character that walked
      // a circle back to its anchor is reported as well.
      if (horizontal_distance(slot.observation_anchor, o.position) < kObservedDrift)
        log_message(LogLevel::Info,
                    "AI recovery observation: actor_movement=%p native_mode=%d pushed=%d arrival=%u eligible=%u "
                    "dt=%.6f stall=%.3f active=%u searching=%u retry=%u waypoint_distance=%.3f "
                    "destination_distance=%.3f",
                    as_pointer(system), mode, static_cast<int>(static_cast<uint8_t>(call.pushed)),
                    static_cast<unsigned>(memory.read<uint8_t>(actor, kArrival)), o.eligible ? 1u : 0u,
                    static_cast<double>(o.dt), static_cast<double>(record.stall), record.active,
                    record.searching, record.attempts, static_cast<double>(horizontal_distance(o.position, o.waypoint)),
                    static_cast<double>(horizontal_distance(o.position, o.destination)));
      slot.observation_timer = 0.0f;
    }
  } else {
    slot.observation_timer = 0.0f;
  }

  if (decision.event == AiRecoveryEvent::None) {
    // No event took place, so a line is worth writing only if collision checks were made.
    if (probe.checks > 0 && log_level_enabled(LogLevel::Debug))
      log_message(LogLevel::Debug,
                  "AI recovery clearance: actor_movement=%p candidate=%u checks=%u active=%u reason=%s "
                  "target=(%.3f,%.3f,%.3f)",
                  as_pointer(system), record.candidate, probe.checks, record.active, probe.reason,
                  static_cast<double>(probe.end.x), static_cast<double>(probe.end.y),
                  static_cast<double>(probe.end.z));
  } else {
    if (decision.event == AiRecoveryEvent::DetourStart) ++totals_.detours;
    if (decision.event == AiRecoveryEvent::DetourReached) ++totals_.reached;
    // Counts both ways a detour fails: no free path was found, or the walk took too long.
    if (decision.event == AiRecoveryEvent::ClearanceRejected || decision.event == AiRecoveryEvent::DetourTimeout)
      ++totals_.failures;
    log_message(LogLevel::Info,
                "AI recovery: %s actor_movement=%p goal=%p route=%u/%u pos=(%.3f,%.3f,%.3f) "
                "waypoint=(%.3f,%.3f,%.3f) detour=(%.3f,%.3f,%.3f) attempt=%u leg=%u/3 resume=%u queries=%u "
                "reason=%s; script goal and completion untouched",
                ai_recovery_event_name(decision.event), as_pointer(system), as_pointer(call.goal),
                logged_cursor(route), logged_count(route), static_cast<double>(o.position.x),
                static_cast<double>(o.position.y), static_cast<double>(o.position.z),
                static_cast<double>(o.waypoint.x), static_cast<double>(o.waypoint.y),
                static_cast<double>(o.waypoint.z), static_cast<double>(record.leg_target.x),
                static_cast<double>(record.leg_target.y), static_cast<double>(record.leg_target.z),
                record.attempts, record.leg + 1, decision.resume ? 1u : 0u, probe.checks, probe.reason);
  }

  // Happens after the game's own update, so these three values replace what it left. Steering and
  // heading come from the same direction and must stay in agreement.
  if (decision.steer) {
    memory.write(actor, kSteering, decision.direction);
    memory.write(system, kHeading, heading_of(decision.direction));
    memory.write(call.mode, 0, kSteeredMode);
  }

  // Written as !(dt > 0) so that a NaN frame time also stops here.
  if (!record.resume_pending || !o.eligible || !(o.dt > 0.0f) || !game.has_route_steering())
    return AiRecoveryOutcome::Done;
  std::array<Vector3, kLongestResumedRoute> nodes;
  // Longer routes do not fit the buffer and single nodes leave nowhere to go. Both pass an empty
  // span, so the unfilled part of nodes is never exposed.
  const bool short_route = route.count >= 2 && route.count <= kLongestResumedRoute;
  if (short_route)
    for (uint32_t i = 0; i < route.count; ++i) nodes[i] = node_position(memory, route, i);
  const ResumePoints points{record.saved_waypoint, record.saved_next, record.destination,
                            record.legs[kDetourLegs - 1], o.position, o.ground};
  const uint32_t cursor = find_resume_cursor(points, route.cursor, route.count,
                                             std::span<const Vector3>(nodes.data(), short_route ? route.count : 0));
  // The cursor may only move forward. With the cursor at 4, a result of 4 or less changes nothing,
  // while 6 skips two nodes.
  if (cursor <= route.cursor) return AiRecoveryOutcome::Done;
  // Arrival flag, cursor and lookahead are set before the steering call, because the game steers
  // toward the waypoint that the cursor selects.
  memory.write(actor, kArrival, uint8_t{0});
  memory.write(system, kCursor, cursor);
  memory.write(system, kLookahead, std::numeric_limits<float>::max());
  const Vector3 steering = game.route_steering(system);
  // Tested before the writes below, so a NaN or infinity does not reach the actor's steering or
  // the heading.
  if (!floats_all_finite3(steering.x, steering.y, steering.z)) {
    log_message(LogLevel::Error, "AI recovery disabled: native resumed steering is nonfinite actor_movement=%p",
                as_pointer(system));
    return AiRecoveryOutcome::NonfiniteSteering;
  }
  memory.write(actor, kSteering, steering);
  memory.write(system, kHeading, heading_of(steering));
  log_message(LogLevel::Info,
              "AI recovery resume-route: actor_movement=%p goal=%p cursor=%u->%u/%u pos=(%.3f,%.3f,%.3f) "
              "next=(%.3f,%.3f,%.3f); physical bypass complete, native lookahead refreshed, final destination "
              "unchanged",
              as_pointer(system), as_pointer(call.goal), route.cursor, cursor, route.count,
              static_cast<double>(o.position.x), static_cast<double>(o.position.y),
              static_cast<double>(o.position.z), static_cast<double>(record.saved_next.x),
              static_cast<double>(record.saved_next.y), static_cast<double>(record.saved_next.z));
  return AiRecoveryOutcome::Done;
}

AiRecoveryTotals AiRecovery::totals() const {
  AiRecoveryTotals totals = totals_;
  // The queries are counted in the budget, where the probes run; the field in totals_ is not
  // updated here and is replaced in the copy.
  totals.queries = budget_.queries;
  return totals;
}

// Clearing the budget resets the query count too, so it stays in step with the other totals.
void AiRecovery::clear() {
  slots_.clear();
  budget_ = {};
  totals_ = {};
}

}  // namespace vorla::fixes

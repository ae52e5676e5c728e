#pragma once
// One recovery call after the game's movement update of a character: the
// movement system is recognised by its run-time type name, its character
// gets a slot, its route is read and checked, the detour state machine
// steps, and its decision is written back into the game's objects (the
// steering direction, the heading, the movement mode and, after a finished
// detour, the route cursor). Game objects keep their packed 32-bit layout
// and are reached through 4-byte addresses, so the whole call runs on
// fixture memory in every build.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/fixes/ai_detour.h"

namespace vorla::fixes {

// The game as the recovery reaches it.
class AiRecoveryGame : public CollisionQueries {
 public:
  // Copies game memory; false when any byte cannot be read or written.
  virtual bool read(uint32_t address, void* out, size_t length) = 0;
  virtual bool write(uint32_t address, const void* in, size_t length) = 0;
  // The frame time, in seconds, of the game's time update object.
  virtual float frame_time(uint32_t time_object) = 0;
  // Whether the game's route steering is at hand, and its steering toward
  // the movement system's current waypoint.
  virtual bool has_route_steering() = 0;
  virtual Vector3 route_steering(uint32_t movement_system) = 0;
  // The system's millisecond tick count.
  virtual uint64_t now_ms() = 0;
};

// The hooked movement call: the movement system and its seven arguments,
// each as the game's 4-byte word.
struct AiMovementCall {
  uint32_t movement_system;
  uint32_t time_object;
  uint32_t task;      // nonzero identity of the movement task
  uint32_t position;  // -> x, y, z
  uint32_t ground;    // -> x, y, z
  uint32_t goal;      // the script goal; 0 when none
  uint32_t mode;      // -> signed 32-bit movement mode
  uint32_t pushed;    // a byte flag, pushed as a word
};

struct AiRecoverySlot {
  uint32_t key;  // the movement system; 0 when free
  uint32_t actor;
  AiRecoveryRecord record;
  uint64_t last_use_ms;
  float observation_timer;
  Vector3 observation_anchor;
};
static_assert(sizeof(AiRecoverySlot) == 176);

inline constexpr size_t kAiRecoverySlots = 256;

// The characters' records, by movement system. A slot not used for more
// than a second, or whose system now moves another actor, starts clean;
// when every slot is taken the least recently used one is.
class AiRecoverySlots {
 public:
  AiRecoverySlot& lookup(uint32_t movement_system, uint32_t actor, uint64_t now_ms);
  void clear() { slots_ = {}; }

 private:
  std::array<AiRecoverySlot, kAiRecoverySlots> slots_{};
};

struct AiRecoveryTotals {
  uint64_t calls = 0;
  uint64_t queries = 0;  // kept by the clearance budget
  uint64_t detours = 0;
  uint64_t reached = 0;
  uint64_t failures = 0;
};

enum class AiRecoveryOutcome {
  Done,
  // A game object could not be read or written: the game's layout is not
  // the one the recovery knows.
  Fault,
  // The game steered the resumed route to a non-finite direction (logged).
  NonfiniteSteering,
};

class AiRecovery {
 public:
  // One call after the game's movement update (run_ai_recovery).
  AiRecoveryOutcome run(AiRecoveryGame& game, const AiMovementCall& call);
  // A new frame: one more clearance test may run.
  void begin_frame() { budget_.probed_this_frame = false; }
  AiRecoveryTotals totals() const;
  // Every record, count and the frame's probe back to a new process's.
  void clear();

 private:
  AiRecoveryOutcome recover(AiRecoveryGame& game, const AiMovementCall& call);

  AiRecoverySlots slots_;
  ClearanceBudget budget_;
  AiRecoveryTotals totals_;
};

}  // namespace vorla::fixes

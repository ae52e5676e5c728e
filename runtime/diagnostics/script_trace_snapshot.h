#pragma once
// The snapshot walk the script trace takes before the game's composite
// dispatch: every state machine under the composite, its state when it
// changed or its snapshot is due, and its timers that are due. Reads game
// memory only through GameMemory; the object names come from the game's own
// accessor through ScriptObjectNames.

#include <cstdint>

#include "runtime/diagnostics/script_trace_rules.h"
#include "runtime/diagnostics/script_trace_state_cache.h"

namespace vorla {

// Where records of the walk go.
class ScriptRecordSink {
 public:
  virtual void record(const char* kind, const char* text) = 0;

 protected:
  ~ScriptRecordSink() = default;
};

// The game's name accessor: sets `text` to the address of the name string of
// the object whose name part is at `holder`, or 0. False when the accessor
// faulted.
class ScriptObjectNames {
 public:
  virtual bool name_string(uintptr_t holder, uintptr_t& text) const = 0;

 protected:
  ~ScriptObjectNames() = default;
};

inline constexpr uint32_t kSnapshotStackDepth = 256;
inline constexpr uint32_t kSnapshotObjectLimit = 8192;
inline constexpr uint32_t kTimerStackDepth = 32;
inline constexpr uint32_t kTimerStepLimit = 512;

// A state machine's name (through its object base) and state name. False
// when the object base could not be read or the name accessor faulted: the
// name is then invalid.
bool describe_state_machine(const GameMemory& memory, const ScriptObjectNames& names,
                            uintptr_t fsm, char (&name)[kObjectNameCapacity],
                            char (&state)[kStateNameCapacity]);

class FsmSnapshotWalk {
 public:
  FsmSnapshotWalk(const GameMemory& memory, const ScriptObjectNames& names,
                  ScriptRecordSink& sink, FsmStateCache& cache)
      : memory_(memory), names_(names), sink_(sink), cache_(cache) {}

  // Walks the composite's tree at `now_ms`. Returns how many inspection
  // errors ended the walk or an observation (0 or more).
  uint32_t walk(uintptr_t composite, uint64_t now_ms, uint32_t snapshot_interval_ms);

 private:
  // False on an inspection error.
  bool observe(uintptr_t fsm, uint64_t now_ms, uint32_t snapshot_interval_ms);
  bool walk_timers(uintptr_t fsm, bool snapshot_due, int32_t running_timers);
  // Null, with an inspection error counted, when the name could not be read.
  const char* name_of(uintptr_t fsm);

  const GameMemory& memory_;
  const ScriptObjectNames& names_;
  ScriptRecordSink& sink_;
  FsmStateCache& cache_;
  uint32_t errors_ = 0;
  // The current object's texts; the name is read at most once per object.
  bool name_read_ = false;
  bool name_failed_ = false;
  char name_[kObjectNameCapacity] = {};
  char state_[kStateNameCapacity] = {};
};

}  // namespace vorla

/*
 * Walks the game's tree of state machines and sends text records about states and timers to a
 * sink. For each machine, observe() compares the state with what the cache last saw and decides
 * what is due, then walk_timers() goes through that machine's timer tree. Both share the name and
 * state buffers of the current machine, so observe() has to fill state_ before the timers are
 * read. The first failed read or exceeded limit ends the whole walk; records already sent stay.
 */
#include "runtime/diagnostics/script_trace_snapshot.h"

#include <algorithm>
#include <cstring>

namespace vorla {
namespace {

// The capacity must be at least 1, as room for the terminator is taken off it. A text too long for
// the buffer is cut.
void set_invalid(char* out, size_t capacity) {
  const size_t length = std::min(sizeof kInvalidGameString - 1, capacity - 1);
  std::memcpy(out, kInvalidGameString, length);
  out[length] = '\0';
}

}  // namespace

bool describe_state_machine(const GameMemory& memory, const ScriptObjectNames& names,
                            uintptr_t fsm, char (&name)[kObjectNameCapacity],
                            char (&state)[kStateNameCapacity]) {
  // Read before anything can fail, so the state is filled in on every return, and its content does
  // not affect the result.
  read_game_string(memory, fsm + GameLayout::kFsmState, state, sizeof state);
  uintptr_t base = 0;
  if (!memory.read_word(fsm, base) || base == 0) {
    set_invalid(name, sizeof name);
    return false;
  }
  uintptr_t text = 0;
  if (!names.name_string(base + GameLayout::kFsmNameHolder, text)) {
    set_invalid(name, sizeof name);
    return false;
  }
  // The accessor worked but gave no string. The name is marked invalid, yet the result is true, so
  // the walk goes on.
  if (text == 0) {
    set_invalid(name, sizeof name);
    return true;
  }
  read_game_string(memory, text, name, sizeof name);
  return true;
}

uint32_t FsmSnapshotWalk::walk(uintptr_t composite, uint64_t now_ms,
                               uint32_t snapshot_interval_ms) {
  errors_ = 0;
  uintptr_t root = 0;
  if (!memory_.read_word(composite, root)) return ++errors_;
  // An empty composite is no error.
  if (root == 0) return errors_;
  uintptr_t pending[kSnapshotStackDepth];
  uint32_t depth = 0;
  uint32_t visited = 0;
  pending[depth++] = root;
  while (depth > 0) {
    const uintptr_t fsm = pending[--depth];
    // A cycle in the game's tree shows as an endless walk.
    if (++visited > kSnapshotObjectLimit) return ++errors_;
    // observe() has already counted its error, so nothing is added here.
    if (!observe(fsm, now_ms, snapshot_interval_ms)) return errors_;
    uintptr_t child = 0;
    if (!memory_.read_word(fsm + GameLayout::kFsmFirstChild, child)) return ++errors_;
    while (child != 0) {
      // Guards the array, and also ends a sibling list that loops back on itself, which the visit
      // count would not see because it moves only in the outer loop.
      if (depth == kSnapshotStackDepth) return ++errors_;
      pending[depth++] = child;
      if (!memory_.read_word(child + GameLayout::kFsmNextSibling, child)) return ++errors_;
    }
  }
  return errors_;
}

// Asks for the name only when a record needs it and keeps the answer, failure included, so that an
// error is counted once for each machine. The scratch state buffer keeps state_ from being
// overwritten.
const char* FsmSnapshotWalk::name_of(uintptr_t fsm) {
  if (!name_read_) {
    char unused_state[kStateNameCapacity];
    name_failed_ = !describe_state_machine(memory_, names_, fsm, name_, unused_state);
    if (name_failed_) ++errors_;
    name_read_ = true;
  }
  return name_failed_ ? nullptr : name_;
}

bool FsmSnapshotWalk::observe(uintptr_t fsm, uint64_t now_ms, uint32_t snapshot_interval_ms) {
  name_read_ = false;
  uint32_t object_id = 0;
  int32_t running_timers = 0;
  if (!memory_.read_value(fsm + GameLayout::kFsmObjectId, object_id) ||
      !memory_.read_value(fsm + GameLayout::kFsmRunningTimers, running_timers)) {
    ++errors_;
    return false;
  }
  // A fresh entry has a due time of 0 and a hash of 0, so a machine seen for the first time is due
  // at once and normally counts as changed.
  FsmStateCache::Entry& entry = cache_.find(fsm, object_id);
  read_game_string(memory_, fsm + GameLayout::kFsmState, state_, sizeof state_);
  const uint32_t hash = fnv1a32(state_);
  const bool snapshot_due = now_ms >= entry.next_snapshot_ms;
  const bool changed = hash != entry.state_hash;
  // A due snapshot without running timers writes no state record; a change is recorded in any
  // case, and as "fsm_state" even when a snapshot is due too.
  if (changed || (snapshot_due && running_timers > 0)) {
    const char* name = name_of(fsm);
    if (name == nullptr) return false;
    char text[kStateTextCapacity];
    format_fsm_state_text(text, reinterpret_cast<const void*>(fsm), object_id, name, state_,
                          running_timers);
    sink_.record(changed ? "fsm_state" : "fsm_snapshot", text);
  }
  // Stored only after the record went out. When the name fails, the entry keeps its old hash and
  // the change is still seen on the next walk.
  entry.state_hash = hash;
  if (snapshot_due) {
    // Counted from this walk and not from the old due time: at 5000 with an interval of 1000 the
    // next is due at 6000, however late this one was.
    entry.next_snapshot_ms = now_ms + snapshot_interval_ms;
  } else if (running_timers <= 0) {
    return true;
  }
  return walk_timers(fsm, snapshot_due, running_timers);
}

bool FsmSnapshotWalk::walk_timers(uintptr_t fsm, bool snapshot_due, int32_t running_timers) {
  uintptr_t head = 0;
  uintptr_t node = 0;
  if (!memory_.read_word(fsm + GameLayout::kFsmTimerMap, head)) {
    ++errors_;
    return false;
  }
  if (head == 0) return true;
  if (!memory_.read_word(head + GameLayout::kTreeHeadRoot, node)) {
    ++errors_;
    return false;
  }
  // A missing child may be null or point back to the head node, so both end a branch.
  const auto none = [head](uintptr_t child) { return child == 0 || child == head; };
  uintptr_t pending[kTimerStackDepth];
  uint32_t depth = 0;
  uint32_t steps = 0;
  // In order: the leftmost pending node first, then its right subtree.
  while (!none(node) || depth > 0) {
    // Each node costs one step going down and one coming back, so 512 steps cover 256 timers, and
    // a cycle cannot run on.
    if (++steps > kTimerStepLimit) {
      ++errors_;
      return false;
    }
    if (!none(node)) {
      if (depth == kTimerStackDepth) {
        ++errors_;
        return false;
      }
      pending[depth++] = node;
      if (!memory_.read_word(node + GameLayout::kTreeLeft, node)) {
        ++errors_;
        return false;
      }
      continue;
    }
    node = pending[--depth];
    uintptr_t timer = 0;
    GameTimerView view;
    uintptr_t definition = 0;
    uint8_t paused = 0;
    uint8_t armed = 0;
    if (!memory_.read_word(node + GameLayout::kTreeTimer, timer) || timer == 0 ||
        !memory_.read_word(timer + GameLayout::kTimerDefinition, definition) ||
        !memory_.read_value(timer + GameLayout::kTimerElapsed, view.elapsed) ||
        !memory_.read_value(timer + GameLayout::kTimerPaused, paused) ||
        !memory_.read_value(timer + GameLayout::kTimerArmed, armed)) {
      ++errors_;
      return false;
    }
    // Read as bytes and compared with 0, because a game byte need not be exactly 0 or 1.
    view.paused = paused != 0;
    view.armed = armed != 0;
    uint8_t realtime = 0;
    if (definition == 0 ||
        !memory_.read_value(definition + GameLayout::kDefinitionRealtime, realtime) ||
        !memory_.read_value(definition + GameLayout::kDefinitionDuration, view.duration)) {
      ++errors_;
      return false;
    }
    view.realtime = realtime != 0;
    const bool due = game_timer_is_due(view.armed, view.paused, view.elapsed, view.duration);
    // A due timer is recorded on each walk that reaches it; one that is merely armed waits for the
    // snapshot interval.
    if (due || (view.armed && snapshot_due)) {
      const char* name = name_of(fsm);
      if (name == nullptr) return false;
      char timer_name[kStateNameCapacity];
      read_game_string(memory_, node + GameLayout::kTreeName, timer_name, sizeof timer_name);
      char text[kTimerTextCapacity];
      format_timer_text(text, reinterpret_cast<const void*>(fsm), name, state_, timer_name, view,
                        running_timers);
      sink_.record(due ? "timer_due" : "timer_snapshot", text);
    }
    if (!memory_.read_word(node + GameLayout::kTreeRight, node)) {
      ++errors_;
      return false;
    }
  }
  return true;
}

}  // namespace vorla

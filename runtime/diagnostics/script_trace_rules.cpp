/*
 * Works out the values and texts that the trace records, without keeping any state between calls.
 * Game strings come in through the GameMemory passed by the caller and land in a bounded buffer,
 * with a fixed text in place of one that cannot be read. The formatters then join such names with
 * numbers into buffers whose size is part of the parameter type, so a caller cannot pass a smaller
 * one.
 */
#include "runtime/diagnostics/script_trace_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vorla {
namespace {

// Needs a capacity of at least 1, since capacity - 1 would wrap at 0; read_game_string returns
// before that can happen.
void copy_cut(const char* text, char* out, size_t capacity) {
  const size_t length = std::min(std::strlen(text), capacity - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

uint32_t clamp_script_trace_cap_mib(uint32_t value) { return std::clamp<uint32_t>(value, 1, 256); }

uint32_t clamp_script_snapshot_interval_ms(uint32_t value) {
  return std::clamp<uint32_t>(value, 100, 10000);
}

// Each step can be undone (xor with a right shift, multiplication by an odd number), so different
// inputs never share a result, and 0 stays 0.
uint32_t lowbias32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

uint32_t fnv1a32(const char* text) {
  uint32_t hash = 0x811C9DC5u;
  for (const char* at = text; *at != '\0'; ++at) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and would
    // change the hash.
    hash ^= static_cast<uint8_t>(*at);
    hash *= 16777619u;
  }
  return hash;
}

bool game_timer_is_due(bool armed, bool paused, float elapsed, float duration) {
  if (!armed || paused) return false;
  // An infinite or NaN time is never due.
  if (!std::isfinite(elapsed) || !std::isfinite(duration)) return false;
  // With a duration of 5, an elapsed time of 4.99995 is due and 4.9998 is not.
  return static_cast<double>(elapsed) + 0.0001 >= static_cast<double>(duration);
}

void read_game_string(const GameMemory& memory, uintptr_t address, char* out, size_t capacity) {
  if (capacity == 0) return;
  uint32_t size = 0;
  uint32_t string_capacity = 0;
  // Both fields are checked before any text is read, so a stale object with random contents is
  // mostly rejected here.
  if (!memory.read_value(address + GameLayout::kStringSize, size) ||
      !memory.read_value(address + GameLayout::kStringCapacity, string_capacity) ||
      size > string_capacity || size > GameLayout::kStringMaxSize ||
      string_capacity > GameLayout::kStringMaxCapacity) {
    copy_cut(kInvalidGameString, out, capacity);
    return;
  }
  uintptr_t text = address + GameLayout::kStringBuffer;
  // Below a capacity of 16 the text lies in the object itself; from 16 up the same place holds a
  // pointer to it. Capacity 15 reads inline, 31 follows the pointer.
  if (string_capacity >= GameLayout::kStringInlineCapacity &&
      !memory.read_word(address + GameLayout::kStringBuffer, text)) {
    copy_cut(kInvalidGameString, out, capacity);
    return;
  }
  // A 300-byte string read into a 240-byte buffer keeps its first 239 bytes.
  const size_t length = std::min<size_t>(size, capacity - 1);
  // An empty string needs no read, so a null text pointer is accepted for it.
  if (length > 0 && (text == 0 || !memory.read(text, out, length))) {
    copy_cut(kInvalidGameString, out, capacity);
    return;
  }
  out[length] = '\0';
}

void format_fsm_command_text(char (&out)[kCommandTextCapacity], const void* object,
                             const char* name, const char* state, const char* event,
                             unsigned result) {
  // The result stands last and would be cut first, but names from record_command's buffers total
  // at most 577 characters and leave room for it.
  std::snprintf(out, sizeof out, "object=%p name=%s state=%s event=%s result=%u", object, name,
                state, event, result);
}

void format_fsm_state_text(char (&out)[kStateTextCapacity], const void* object,
                           uint32_t object_id, const char* name, const char* state,
                           int32_t running_timers) {
  std::snprintf(out, sizeof out, "object=%p oid=%08x name=%s state=%s running_timers=%d", object,
                static_cast<unsigned>(object_id), name, state, static_cast<int>(running_timers));
}

void format_timer_text(char (&out)[kTimerTextCapacity], const void* object, const char* name,
                       const char* state, const char* timer_name, const GameTimerView& timer,
                       int32_t running_timers) {
  // Nine significant digits are enough to recover each float exactly from the text.
  std::snprintf(out, sizeof out,
                "object=%p name=%s state=%s timer=%s armed=%u paused=%u elapsed=%.9g "
                "duration=%.9g realtime=%u running_count=%d",
                object, name, state, timer_name, timer.armed ? 1u : 0u, timer.paused ? 1u : 0u,
                static_cast<double>(timer.elapsed), static_cast<double>(timer.duration),
                timer.realtime ? 1u : 0u, static_cast<int>(running_timers));
}

void format_queue_status_text(char (&out)[kStatusTextCapacity], const ScriptQueueStatus& status) {
  std::snprintf(out, sizeof out,
                "pending=%d lock_depth=%d excluded_sender_classes=%u inspection_errors=%u "
                "foreign_thread_snapshots_skipped=%u",
                static_cast<int>(status.pending), static_cast<int>(status.lock_depth),
                static_cast<unsigned>(status.excluded_sender_classes),
                static_cast<unsigned>(status.inspection_errors),
                static_cast<unsigned>(status.foreign_thread_snapshots_skipped));
}

}  // namespace vorla

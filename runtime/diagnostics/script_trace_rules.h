#pragma once
// The script trace's plain rules: the hashes of its state cache, its
// settings limits, when a game timer is due, the layout of the game objects
// it reads, the reading of game strings and the texts of its records. Free of
// platform headers: game memory is reached through GameMemory.

#include <cstddef>
#include <cstdint>

namespace vorla {

// Record kinds and fixed texts.
inline constexpr char kScriptCoverageText[] =
    "native posted/delivered/warning sinks; EXE FSM-command and composite-dispatch imports; "
    "state snapshots; timer_due is observed before original dispatch, not proof of successful "
    "action; F8 marks reproduction";
inline constexpr char kScriptMarkerText[] = "F8 user reproduction marker";
inline constexpr char kInvalidGameString[] = "<invalid-string>";

// Bounded record texts and the longest name, state, timer and event read.
inline constexpr size_t kCommandTextCapacity = 900;
inline constexpr size_t kStateTextCapacity = 700;
inline constexpr size_t kTimerTextCapacity = 1000;
inline constexpr size_t kStatusTextCapacity = 220;
inline constexpr size_t kObjectNameCapacity = 240;  // 239 characters
inline constexpr size_t kStateNameCapacity = 160;   // also timer names
inline constexpr size_t kEventNameCapacity = 180;

// Settings limits.
inline constexpr uint32_t kDefaultScriptTraceMaxMiB = 64;
inline constexpr uint32_t kDefaultScriptSnapshotMs = 500;
uint32_t clamp_script_trace_cap_mib(uint32_t value);      // 1 to 256
uint32_t clamp_script_snapshot_interval_ms(uint32_t value);  // 100 to 10,000

// Every this many ms the per-frame tick writes a status record.
inline constexpr uint64_t kScriptStatusPeriodMs = 5000;

uint32_t lowbias32(uint32_t x);
uint32_t fnv1a32(const char* text);

// Armed, not paused, and elapsed (with a 0.0001 tolerance) has reached a
// finite duration.
bool game_timer_is_due(bool armed, bool paused, float elapsed, float duration);

// Where the game keeps what the trace reads, in bytes. The game is 32-bit;
// the 64-bit build reads pointer-sized words at the same offsets except
// where a wider pointer would overlap the next field.
struct GameLayout {
  static constexpr size_t kWord = sizeof(void*);
  // A game string: the inline buffer (or the text pointer) after 4 bytes.
  static constexpr size_t kStringBuffer = 4;
  static constexpr size_t kStringSize = 20;
  static constexpr size_t kStringCapacity = 24;
  static constexpr uint32_t kStringInlineCapacity = 16;
  static constexpr uint32_t kStringMaxSize = 65536;
  static constexpr uint32_t kStringMaxCapacity = 16777216;
  // A state machine; its first word is the object base.
  static constexpr size_t kFsmNameHolder = 48;  // from the object base
  static constexpr size_t kFsmObjectId = 416;
  static constexpr size_t kFsmState = 428;
  static constexpr size_t kFsmFirstChild = 488;
  static constexpr size_t kFsmNextSibling = 240;
  static constexpr size_t kFsmTimerMap = 592;
  static constexpr size_t kFsmRunningTimers = 600;
  // The timer map: the head node's second word is the root.
  static constexpr size_t kTreeHeadRoot = 4;
  static constexpr size_t kTreeLeft = 0;
  static constexpr size_t kTreeRight = 8;
  static constexpr size_t kTreeName = 12;
  static constexpr size_t kTreeTimer = 40;
  // A timer and its definition.
  static constexpr size_t kTimerDefinition = kWord == 4 ? 88 : 80;
  static constexpr size_t kTimerElapsed = 92;
  static constexpr size_t kTimerPaused = 96;
  static constexpr size_t kTimerArmed = 97;
  static constexpr size_t kDefinitionRealtime = 4;
  static constexpr size_t kDefinitionDuration = 8;
  // The message queue's status exports.
  static constexpr size_t kQueuePending = 20;
  static constexpr size_t kFiltersBegin = 4;
  static constexpr size_t kFiltersEnd = 4 + kWord;
  static constexpr size_t kFilterEntry = 4;
};
static_assert(GameLayout::kTimerDefinition + GameLayout::kWord <= GameLayout::kTimerElapsed);
static_assert(GameLayout::kFiltersBegin + GameLayout::kWord <= GameLayout::kFiltersEnd);

// Memory the trace does not own. Every read is checked: a false result is
// an unreadable address, never a fault.
class GameMemory {
 public:
  virtual bool read(uintptr_t address, void* out, size_t size) const = 0;

  template <typename T>
  bool read_value(uintptr_t address, T& out) const {
    return read(address, &out, sizeof out);
  }
  bool read_word(uintptr_t address, uintptr_t& out) const { return read_value(address, out); }

 protected:
  ~GameMemory() = default;
};

// Copies the game string at `address` into `out` (at most capacity - 1
// bytes and a NUL). An unreadable or implausible string reads as
// "<invalid-string>".
void read_game_string(const GameMemory& memory, uintptr_t address, char* out, size_t capacity);

// Record texts, cut to their bounded buffers.
void format_fsm_command_text(char (&out)[kCommandTextCapacity], const void* object,
                             const char* name, const char* state, const char* event,
                             unsigned result);
void format_fsm_state_text(char (&out)[kStateTextCapacity], const void* object,
                           uint32_t object_id, const char* name, const char* state,
                           int32_t running_timers);
struct GameTimerView {
  bool armed = false;
  bool paused = false;
  float elapsed = 0;
  float duration = 0;
  bool realtime = false;
};
void format_timer_text(char (&out)[kTimerTextCapacity], const void* object, const char* name,
                       const char* state, const char* timer_name, const GameTimerView& timer,
                       int32_t running_timers);
struct ScriptQueueStatus {
  int32_t pending = -1;
  int32_t lock_depth = -1;
  uint32_t excluded_sender_classes = 0;
  uint32_t inspection_errors = 0;
  uint32_t foreign_thread_snapshots_skipped = 0;
};
void format_queue_status_text(char (&out)[kStatusTextCapacity], const ScriptQueueStatus& status);

}  // namespace vorla

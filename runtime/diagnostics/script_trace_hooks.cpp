// The script trace's stand-ins for the game's functions. Each forwards to
// the game's own function with the same arguments and result, and leaves
// the thread's last-error value as the game left it around its own work.

#include <windows.h>

#include <cstring>

#include "runtime/core/last_error.h"
#include "runtime/core/trace/trace_session.h"
#include "runtime/diagnostics/script_trace_context.h"
#include "runtime/diagnostics/script_trace_game_memory.h"

namespace vorla {
namespace {

// Lets the snapshot walk write through append_script_record, so its records get the same session
// and frame number as the hooks' own.
class SessionRecords final : public ScriptRecordSink {
 public:
  void record(const char* kind, const char* text) override { append_script_record(kind, text); }
};

// The patch keeps its function as a bare pointer and nothing checks the cast: Function must have
// the calling convention and signature that belong to this patch.
template <typename Function>
Function game_function(ScriptPatchIndex patch) {
  return reinterpret_cast<Function>(script_trace_context().patches[patch].game_function);
}

// Reached through kSinkTable when the game prints to a sink. `self` converts straight to
// ScriptSink because the table pointer is its first member.
void VORLA_GAME_THISCALL sink_text(void* self, const char* text) {
  auto* sink = static_cast<ScriptSink*>(self);
  {
    // The scope closes before the game's object prints, so that object sees the caller's
    // last-error value and whatever it sets itself reaches the caller.
    LastErrorKeeper kept;
    append_script_record(sink->name, text);
  }
  // Loaded once, so the null test and the call use the same pointer even when clear_verbose resets
  // it on another thread.
  void* downstream = sink->downstream.load();
  if (downstream == nullptr) return;
  GameVerboseText print = nullptr;
  // The object's first word points to its function table, and the copy takes that table's first
  // entry.
  std::memcpy(&print, *static_cast<void* const*>(downstream), sizeof print);
  print(downstream, text);
}

const void* const kSinkTable[1] = {reinterpret_cast<const void*>(&sink_text)};

// Keeps the given object as the sink's downstream and hands the game the sink in its place, so
// messages are recorded and still reach that object.
void register_verbose(ScriptSinkIndex index, ScriptPatchIndex patch, void* verbose) {
  ScriptSink& sink = script_trace_context().sinks[index];
  {
    LastErrorKeeper kept;
    // The exported pointer can hold the sink, so a caller may pass the sink back. Storing it as
    // its own downstream would make sink_text call itself without end.
    if (verbose != &sink) sink.downstream.store(verbose);
    append_script_record("sink_reconfigured", sink.name);
  }
  // The console's object is served through the sink, which stays in place.
  game_function<GameSetVerbose>(patch)(&sink);
}

// The game's clear runs first, and only afterwards is the sink put back, because the clear would
// otherwise act on the restored pointer.
void clear_verbose(ScriptSinkIndex index, ScriptPatchIndex patch) {
  game_function<GameClearVerbose>(patch)();
  // Built after the game's call, so the value it preserves is the one that call left.
  LastErrorKeeper kept;
  ScriptSink& sink = script_trace_context().sinks[index];
  sink.downstream.store(nullptr);
  // The exchange happens only while the slot is null: an object that another thread has registered
  // in the meantime is not overwritten.
  InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(sink.slot), &sink, nullptr);
  append_script_record("sink_reconfigured", sink.name);
}

void VORLA_GAME_FASTCALL set_sent_messages_object(void* verbose) {
  register_verbose(kSentSink, kSetSentPatch, verbose);
}
void VORLA_GAME_FASTCALL clear_sent_messages_object() { clear_verbose(kSentSink, kClearSentPatch); }
void VORLA_GAME_FASTCALL set_warnings_object(void* verbose) {
  register_verbose(kWarningsSink, kSetWarningsPatch, verbose);
}
void VORLA_GAME_FASTCALL clear_warnings_object() {
  clear_verbose(kWarningsSink, kClearWarningsPatch);
}

// Reads the machine's name and state afresh on each call. A failed description adds one inspection
// error, and the record is written all the same.
void record_command(const char* kind, void* fsm, const void* command, unsigned result) {
  ScriptTraceContext& context = script_trace_context();
  const ProcessGameMemory memory;
  const GameObjectNames names(context.get_name);
  char name[kObjectNameCapacity];
  char state[kStateNameCapacity];
  char event[kEventNameCapacity];
  if (!describe_state_machine(memory, names, reinterpret_cast<uintptr_t>(fsm), name, state))
    context.inspection_errors.fetch_add(1);
  // An unreadable command shows as the invalid-string text and is not counted as an inspection
  // error.
  read_game_string(memory, reinterpret_cast<uintptr_t>(command), event, sizeof event);
  char text[kCommandTextCapacity];
  format_fsm_command_text(text, fsm, name, state, event, result);
  append_script_record(kind, text);
}

// Writes one record before and one after the game's function, so the pair shows the state the
// command found and the state it left. The 0 in the enter record only fills the field, as there is
// no result yet.
uint8_t VORLA_GAME_THISCALL send_fsm_command(void* fsm, const void* command) {
  if (script_trace_recording()) {
    LastErrorKeeper kept;
    record_command("fsm_command_enter", fsm, command, 0);
  }
  const uint8_t result = game_function<GameSendFsmCommand>(kSendFsmCommandPatch)(fsm, command);
  // Asked again because the session may have stopped during the call; an enter record can
  // therefore lack its return record.
  if (script_trace_recording()) {
    LastErrorKeeper kept;
    record_command("fsm_command_return", fsm, command, result);
  }
  return result;
}

// Names, memory and record sink are built for each call; only context.cache carries over from one
// walk to the next, and it has no lock.
void snapshot_before_dispatch(void* composite) {
  ScriptTraceContext& context = script_trace_context();
  // The state cache belongs to the trace thread alone.
  if (GetCurrentThreadId() != context.trace_thread) {
    context.foreign_thread_snapshots.fetch_add(1);
    return;
  }
  const uint64_t now = context.clock.load()();
  const ProcessGameMemory memory;
  const GameObjectNames names(context.get_name);
  SessionRecords records;
  FsmSnapshotWalk walk(memory, names, records, context.cache);
  const uint32_t errors =
      walk.walk(reinterpret_cast<uintptr_t>(composite), now, context.snapshot_interval_ms);
  if (errors != 0) context.inspection_errors.fetch_add(errors);
}

// The snapshot comes before the dispatch, so it shows the state machines as they were before these
// messages were handled.
void VORLA_GAME_THISCALL send_messages(void* composite) {
  if (script_trace_recording()) {
    LastErrorKeeper kept;
    snapshot_before_dispatch(composite);
  }
  game_function<GameSendMessages>(kSendMessagesPatch)(composite);
}

}  // namespace

ScriptTraceContext& script_trace_context() {
  static ScriptTraceContext context;
  return context;
}

void* script_trace_hook(ScriptPatchIndex patch) {
  switch (patch) {
    case kSendMessagesPatch: return reinterpret_cast<void*>(&send_messages);
    case kSendFsmCommandPatch: return reinterpret_cast<void*>(&send_fsm_command);
    case kSetSentPatch: return reinterpret_cast<void*>(&set_sent_messages_object);
    case kClearSentPatch: return reinterpret_cast<void*>(&clear_sent_messages_object);
    case kSetWarningsPatch: return reinterpret_cast<void*>(&set_warnings_object);
    case kClearWarningsPatch: return reinterpret_cast<void*>(&clear_warnings_object);
    // The count is no patch; it is listed so that the switch names each enumerator, and it yields
    // null.
    case kScriptPatchCount: break;
  }
  return nullptr;
}

const void* const* script_sink_table() { return kSinkTable; }

// A session whose error is nonzero turns recording off, while the hooks keep forwarding to the
// game.
bool script_trace_recording() {
  const ScriptTraceContext& context = script_trace_context();
  if (!context.installed.load()) return false;
  const TraceSession* session = context.session.load();
  return session != nullptr && session->error() == 0;
}

// Looks at the session alone and not at `installed`, so a record can be written as soon as the
// session pointer is set.
void append_script_record(const char* kind, const char* text) {
  ScriptTraceContext& context = script_trace_context();
  TraceSession* session = context.session.load();
  if (session != nullptr) session->append(kind, text, context.frame.load());
}

// An absent export and a failed read both show -1 for pending and lock_depth; only the failed read
// also raises the error count.
void append_script_queue_status() {
  ScriptTraceContext& context = script_trace_context();
  const ProcessGameMemory memory;
  ScriptQueueStatus status;
  bool fault = false;
  if (context.pending_list != nullptr &&
      !memory.read_value(reinterpret_cast<uintptr_t>(context.pending_list) +
                             GameLayout::kQueuePending,
                         status.pending)) {
    status.pending = -1;
    fault = true;
  }
  if (context.lock_depth != nullptr &&
      !memory.read_value(reinterpret_cast<uintptr_t>(context.lock_depth), status.lock_depth)) {
    status.lock_depth = -1;
    fault = true;
  }
  if (context.verbose_filters != nullptr) {
    const auto filters = reinterpret_cast<uintptr_t>(context.verbose_filters);
    uintptr_t begin = 0;
    uintptr_t end = 0;
    // The class count is the distance between the vector's two pointers over the entry size:
    // 0x1000 to 0x100C is 12 bytes, so 3 entries. An end below its begin would wrap to a huge
    // count and is treated as a fault.
    if (memory.read_word(filters + GameLayout::kFiltersBegin, begin) &&
        memory.read_word(filters + GameLayout::kFiltersEnd, end) && end >= begin) {
      status.excluded_sender_classes =
          static_cast<uint32_t>((end - begin) / GameLayout::kFilterEntry);
    } else {
      fault = true;
    }
  }
  // Several failed reads in one call add a single error, and it is added before the count is
  // loaded so that this record includes it.
  if (fault) context.inspection_errors.fetch_add(1);
  status.inspection_errors = context.inspection_errors.load();
  status.foreign_thread_snapshots_skipped = context.foreign_thread_snapshots.load();
  char text[kStatusTextCapacity];
  format_queue_status_text(text, status);
  append_script_record("queue_status", text);
}

}  // namespace vorla

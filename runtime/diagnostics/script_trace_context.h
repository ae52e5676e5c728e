#pragma once
// What the script trace's hooks and its installation share: the three sinks
// the game prints through, the six import patches, the game functions, the
// session and the counters. One object per process.

#include <atomic>
#include <cstdint>

#include "runtime/diagnostics/script_trace_abi.h"
#include "runtime/diagnostics/script_trace_import.h"
#include "runtime/diagnostics/script_trace_state_cache.h"

namespace vorla {

class TraceSession;

// Stands in for one of the game's X_MessageQueueVerbose pointers: the game
// calls it as such an object, so its first word is a table of one function.
struct ScriptSink {
  const void* const* table;
  const char* name;  // also the kind of its records
  std::atomic<void*> downstream;  // the game's own verbose object, or null
  void** slot;  // the exported pointer
};

enum ScriptSinkIndex : uint32_t { kPostedSink, kSentSink, kWarningsSink, kScriptSinkCount };

// In installation order.
enum ScriptPatchIndex : uint32_t {
  kSendMessagesPatch,
  kSendFsmCommandPatch,
  kSetSentPatch,
  kClearSentPatch,
  kSetWarningsPatch,
  kClearWarningsPatch,
  kScriptPatchCount
};

struct ScriptTraceContext {
  ScriptSink sinks[kScriptSinkCount] = {};
  ImportPatch patches[kScriptPatchCount] = {};
  GameGetName get_name = nullptr;
  // The optional status exports (null when absent).
  const void* pending_list = nullptr;
  const void* verbose_filters = nullptr;
  const void* lock_depth = nullptr;

  std::atomic<TraceSession*> session{nullptr};
  std::atomic<bool> installed{false};
  uint32_t trace_thread = 0;
  uint32_t snapshot_interval_ms = 0;
  std::atomic<uint64_t (*)()> clock{nullptr};  // ms

  std::atomic<uint32_t> inspection_errors{0};
  std::atomic<uint32_t> foreign_thread_snapshots{0};
  std::atomic<uint64_t> frame{0};
  FsmStateCache cache;  // the trace thread's only
};

ScriptTraceContext& script_trace_context();

// The hook that stands in for each patch's game function.
void* script_trace_hook(ScriptPatchIndex patch);
// The function table every sink carries.
const void* const* script_sink_table();

// Whether hooks record: installed, and the session has not stopped.
bool script_trace_recording();
void append_script_record(const char* kind, const char* text);

// The status record's text from the optional exports; a fault counts an
// inspection error.
void append_script_queue_status();

}  // namespace vorla

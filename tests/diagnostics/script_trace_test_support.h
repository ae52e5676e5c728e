#pragma once
// What the script trace tests share: the stand-ins of the game's modules
// loaded once per test program, the trace pointed at them with a settable
// clock, game objects laid out at the game's byte offsets, and the records
// of the trace file.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/diagnostics/script_trace_modules.h"
#include "tests/diagnostics/diagnostics_test_support.h"

namespace vorla::testing {

// The loaded stand-ins (pinned once the trace installs, so loaded for the
// program's life) and their exported test state.
struct ScriptFixtureModules {
  HMODULE message;
  HMODULE objects;
  HMODULE level;
  HMODULE console;
  HMODULE host;
};
const ScriptFixtureModules& script_fixture_modules();

// An export of a stand-in, by name; fails the test when absent.
template <typename T>
T* fixture_export(HMODULE module, const char* name) {
  return reinterpret_cast<T*>(GetProcAddress(module, name));
}

// The game's description with the stand-ins' digests and the host module as
// the game executable.
ScriptTraceModules script_fixture_description();

// The exported sink pointers of the message stand-in.
void** fixture_sink_slot(int sink);  // 0 posted, 1 sent, 2 warnings

// Drives the stand-ins as the game would.
void fixture_print(int sink, const char* text);
void fixture_console(int command, void* verbose);
void fixture_dispatch(void* composite);
uint8_t fixture_command(void* fsm, const void* command);

// A verbose object of the game's kind that keeps what it was given.
struct RecordingVerbose {
  const void* const* table;
  std::vector<std::string> texts;
};
RecordingVerbose make_recording_verbose();

struct TraceLine {
  std::string kind;
  std::string text;
};

// One test's trace: settings and diagnostics folder, fixture modules, a
// clock the test moves; everything is undone with the object.
class ScriptTraceScope {
 public:
  explicit ScriptTraceScope(const ScriptTraceModules& modules = script_fixture_description());
  ~ScriptTraceScope();
  ScriptTraceScope(const ScriptTraceScope&) = delete;
  ScriptTraceScope& operator=(const ScriptTraceScope&) = delete;

  DiagnosticsSettings& settings() { return settings_; }
  // Writes the settings with the trace on, plus `extra` lines.
  void configure(const std::string& extra = "");
  void set_now(uint64_t ms);
  // The trace files written so far in the diagnostics folder.
  std::vector<std::filesystem::path> trace_files() const;
  // Ends the trace (closing its file) and returns the one file's records.
  std::vector<TraceLine> finish();

 private:
  ScriptTraceModules modules_;
  DiagnosticsSettings settings_;
};

std::vector<TraceLine> read_trace_lines(const std::filesystem::path& file);
std::vector<TraceLine> lines_of_kind(const std::vector<TraceLine>& lines, const std::string& kind);

// Game objects at the game's byte offsets, in blocks that never move.
class GameObjects {
 public:
  uint8_t* block(size_t size);
  // A game string written into `at` (inline when short, else pointing to
  // kept text).
  void put_string(uint8_t* at, const std::string& text);
  template <typename T>
  static void put(uint8_t* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
  }
  static void put_pointer(uint8_t* at, const void* pointer) { put(at, pointer); }

  // A state machine with its object base (name at base + 48).
  uint8_t* state_machine(const std::string& name, const std::string& state, uint32_t object_id);
  void set_state(uint8_t* fsm, const std::string& state);
  void add_child(uint8_t* parent, uint8_t* child);
  // Appends a timer to the machine's timer map (in order) and counts it.
  uint8_t* add_timer(uint8_t* fsm, const std::string& name, bool armed, bool paused,
                     float elapsed, float duration, bool realtime);
  uint8_t* composite(uint8_t* root);

 private:
  std::deque<std::vector<uint8_t>> blocks_;
  std::deque<std::string> texts_;
};

}  // namespace vorla::testing

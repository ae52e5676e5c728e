#include "tests/diagnostics/script_trace_test_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/diagnostics/script_trace_testing.h"
#include "tests/support/fixtures/game_modules.h"
#include "tests/support/scratch.h"

namespace vorla::testing {
namespace {

// At namespace scope because test_clock takes no arguments and so has nowhere else to find the
// time. Atomic, so a test may move the time while another thread reads it.
std::atomic<uint64_t> g_now{0};
uint64_t test_clock() { return g_now.load(); }

HMODULE load_fixture(const char* name) {
  const std::wstring path = fixture_game_file(name).wstring();
  // The console and host stand-ins import from the stand-ins beside them.
  const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // This check does not stop the test: on failure the null handle is still returned and stored by
  // the caller.
  EXPECT_NE(module, nullptr) << name << " error " << GetLastError();
  return module;
}

std::string digest_text(const char* file) {
  static std::deque<std::string> kept;
  kept.push_back(fixture_file_digest(file));
  return kept.back();
}

// Layout of the game's objects, in bytes (see the trace's reading rules).
constexpr size_t kFsmBytes = 608;
// The name string starts at 48 and takes 28 bytes: 4 that put_string leaves alone, 16 for text or
// a pointer, 4 for the size and 4 for the capacity.
constexpr size_t kBaseBytes = 48 + 28;
constexpr size_t kNodeBytes = 48;
constexpr size_t kTimerBytes = 100;
// The elapsed time sits at 92. A 4-byte pointer at 88 ends just before it, but an 8-byte one would
// run to 96 and overlap it, so 64-bit builds put the pointer at 80.
constexpr size_t kTimerDefinitionAt = sizeof(void*) == 4 ? 88 : 80;

void print_recorded(void* self, const char* text) {
  static_cast<RecordingVerbose*>(self)->texts.emplace_back(text);
}
// RecordingVerbose holds this table's address in its first field, where a C++ object with virtual
// functions keeps its table pointer. A call through slot 0 therefore lands in print_recorded.
const void* const kRecordingTable[1] = {reinterpret_cast<const void*>(&print_recorded)};

template <typename Function>
Function fixture_function(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

// The handles are filled in by position, so this list must keep the field order of
// ScriptFixtureModules; all five have the same type and a swap would still compile.
const ScriptFixtureModules& script_fixture_modules() {
  static const ScriptFixtureModules modules = {
      load_fixture("X_MessageMFC.dll"), load_fixture("X_GameObjectsMFC.dll"),
      load_fixture("X_LevelRuntimeMFC.dll"), load_fixture("X_BasicModesMFC.dll"),
      load_fixture("ScriptTraceHost.dll")};
  return modules;
}

// The description holds the digests as raw character pointers. The strings are static so that
// those pointers stay valid in each returned copy, however long a test keeps it.
ScriptTraceModules script_fixture_description() {
  static const std::string message = digest_text("X_MessageMFC.dll");
  static const std::string objects = digest_text("X_GameObjectsMFC.dll");
  static const std::string level = digest_text("X_LevelRuntimeMFC.dll");
  static const std::string console = digest_text("X_BasicModesMFC.dll");
  ScriptTraceModules modules = script_trace_game_modules();
  modules.message.digest = message.c_str();
  modules.game_objects.digest = objects.c_str();
  modules.level_runtime.digest = level.c_str();
  modules.basic_modes.digest = console.c_str();
  modules.executable = L"ScriptTraceHost.dll";
  return modules;
}

// The result is the address of the exported pointer variable, so writing through it installs or
// removes a sink. The index must be 0 to 2 and is not checked.
void** fixture_sink_slot(int sink) {
  static const char* const kNames[3] = {
      "?sm_pMQVPostedMessages@X_MessageQueue@@0PAVX_MessageQueueVerbose@@A",
      "?sm_pMQVSentMessages@X_MessageQueue@@0PAVX_MessageQueueVerbose@@A",
      "?sm_pMQVWarnings@X_MessageQueue@@0PAVX_MessageQueueVerbose@@A"};
  return fixture_export<void*>(script_fixture_modules().message, kNames[sink]);
}

void fixture_print(int sink, const char* text) {
  using Print = void (*)(int, const char*);
  // The lookup goes by name alone, so the Print type has to match the exported function's real
  // signature; the same holds for the three functions below.
  fixture_function<Print>(script_fixture_modules().message, "mq_print")(sink, text);
}

void fixture_console(int command, void* verbose) {
  using Console = void (*)(int, void*);
  fixture_function<Console>(script_fixture_modules().console, "console_command")(command, verbose);
}

void fixture_dispatch(void* composite) {
  using Dispatch = void (*)(void*);
  fixture_function<Dispatch>(script_fixture_modules().host, "host_dispatch")(composite);
}

uint8_t fixture_command(void* fsm, const void* command) {
  using Command = uint8_t (*)(void*, const void*);
  return fixture_function<Command>(script_fixture_modules().host, "host_command")(fsm, command);
}

RecordingVerbose make_recording_verbose() { return RecordingVerbose{kRecordingTable, {}}; }

ScriptTraceScope::ScriptTraceScope(const ScriptTraceModules& modules) : modules_(modules) {
  script_fixture_modules();
  forget_script_trace_for_testing();
  for (int sink = 0; sink < 3; ++sink) *fixture_sink_slot(sink) = nullptr;
  // The trace is given the address of the member, not of the constructor's argument, which may be
  // a temporary. This is also why the scope cannot be copied.
  set_script_trace_modules_for_testing(&modules_);
  g_now.store(1000);
  set_script_trace_clock_for_testing(&test_clock);
}

ScriptTraceScope::~ScriptTraceScope() {
  // The trace is ended first, while the description, clock and sinks it was using are still in
  // place.
  forget_script_trace_for_testing();
  set_script_trace_modules_for_testing(nullptr);
  set_script_trace_clock_for_testing(nullptr);
  set_script_trace_cap_bytes_for_testing(0);
  set_script_trace_before_hooks_for_testing(nullptr);
  // A test may have left a slot pointing at its own local recording object, which would dangle for
  // the next test.
  for (int sink = 0; sink < 3; ++sink) *fixture_sink_slot(sink) = nullptr;
}

void ScriptTraceScope::configure(const std::string& extra) {
  // The fixed text ends with a line break, so `extra` starts on a line of its own and stays in
  // [Diagnostics] unless it opens another section.
  ASSERT_TRUE(settings_.apply("[Diagnostics]\r\nMode=Diagnostics\r\nScriptTrace=1\r\n" + extra));
}

void ScriptTraceScope::set_now(uint64_t ms) { g_now.store(ms); }

std::vector<std::filesystem::path> ScriptTraceScope::trace_files() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(settings_.ini_path().parent_path())) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start of the name, which makes
    // this a prefix test.
    if (name.rfind("VORLA-ScriptTrace-", 0) == 0) files.push_back(entry.path());
  }
  return files;
}

std::vector<TraceLine> ScriptTraceScope::finish() {
  // Ending the trace closes its file, so the last records are there to be read.
  forget_script_trace_for_testing();
  const std::vector<std::filesystem::path> files = trace_files();
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return {};
  return read_trace_lines(files.front());
}

std::vector<TraceLine> read_trace_lines(const std::filesystem::path& file) {
  // The writer may be halfway through a line while a test polls the file:
  // only lines that end are read.
  const std::string text = read_file(file);
  std::vector<TraceLine> lines;
  size_t start = 0;
  // A tail without a line break ends the loop unread: two full lines followed by half a third give
  // two records. A complete line that is not valid JSON, or lacks either key, throws.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    const nlohmann::json record = nlohmann::json::parse(text.substr(start, end - start));
    lines.push_back({record.at("kind").get<std::string>(), record.at("text").get<std::string>()});
    start = end + 1;
  }
  return lines;
}

std::vector<TraceLine> lines_of_kind(const std::vector<TraceLine>& lines,
                                     const std::string& kind) {
  std::vector<TraceLine> found;
  for (const TraceLine& line : lines)
    if (line.kind == kind) found.push_back(line);
  return found;
}

uint8_t* GameObjects::block(size_t size) {
  // Growing a deque at its end does not move its elements, so earlier addresses stay valid. The
  // zero fill matters too: a new object's child, sibling and timer links all read as null.
  blocks_.emplace_back(size, uint8_t{0});
  return blocks_.back().data();
}

void GameObjects::put_string(uint8_t* at, const std::string& text) {
  const auto size = static_cast<uint32_t>(text.size());
  // "Idle" is stored inline with size 4 and capacity 15, while a text of 16 characters is stored
  // as a pointer with size and capacity 16. The inline copy writes no terminator and relies on the
  // bytes after it being zero.
  if (text.size() < 16) {
    std::memcpy(at + 4, text.data(), text.size());
    put<uint32_t>(at + 20, size);
    put<uint32_t>(at + 24, 15);
  } else {
    texts_.push_back(text);
    put_pointer(at + 4, texts_.back().c_str());
    put<uint32_t>(at + 20, size);
    put<uint32_t>(at + 24, size);
  }
}

uint8_t* GameObjects::state_machine(const std::string& name, const std::string& state,
                                    uint32_t object_id) {
  uint8_t* base = block(kBaseBytes);
  put_string(base + 48, name);
  uint8_t* fsm = block(kFsmBytes);
  put_pointer(fsm, base);
  put<uint32_t>(fsm + 416, object_id);
  put_string(fsm + 428, state);
  return fsm;
}

void GameObjects::set_state(uint8_t* fsm, const std::string& state) {
  // Without this, writing "Run" over "Idle" would leave the bytes "Rune" behind a size of 3.
  std::memset(fsm + 428, 0, 28);
  put_string(fsm + 428, state);
}

// Children form a list: the parent's first child is at 488 and each child's next sibling at 240,
// with null at the end. Add a child only once, since linking the last child again would point it
// at itself and the next walk would not end.
void GameObjects::add_child(uint8_t* parent, uint8_t* child) {
  uint8_t* first = nullptr;
  std::memcpy(&first, parent + 488, sizeof first);
  if (first == nullptr) {
    put_pointer(parent + 488, child);
    return;
  }
  uint8_t* last = first;
  for (uint8_t* next = nullptr;; last = next) {
    std::memcpy(&next, last + 240, sizeof next);
    if (next == nullptr) break;
  }
  put_pointer(last + 240, child);
}

uint8_t* GameObjects::add_timer(uint8_t* fsm, const std::string& name, bool armed, bool paused,
                                float elapsed, float duration, bool realtime) {
  uint8_t* head = nullptr;
  std::memcpy(&head, fsm + 592, sizeof head);
  if (head == nullptr) {
    head = block(16);
    put_pointer(fsm + 592, head);
  }
  uint8_t* definition = block(12);
  put<uint8_t>(definition + 4, realtime ? 1 : 0);
  put<float>(definition + 8, duration);
  uint8_t* timer = block(kTimerBytes);
  put_pointer(timer + kTimerDefinitionAt, definition);
  put<float>(timer + 92, elapsed);
  put<uint8_t>(timer + 96, paused ? 1 : 0);
  put<uint8_t>(timer + 97, armed ? 1 : 0);
  uint8_t* node = block(kNodeBytes);
  put_pointer(node + 0, head);  // no left child: the head stands for none
  put_pointer(node + 8, head);
  // put_string skips its first 4 bytes, so it starts writing at 16 and leaves an 8-byte pointer at
  // 8 whole.
  put_string(node + 12, name);
  put_pointer(node + 40, timer);
  // Appended as the rightmost node, so the in-order walk meets timers in
  // the order they were added.
  uint8_t* root = nullptr;
  std::memcpy(&root, head + 4, sizeof root);
  if (root == nullptr) {
    put_pointer(head + 4, node);
  } else {
    uint8_t* last = root;
    for (uint8_t* next = nullptr;; last = next) {
      std::memcpy(&next, last + 8, sizeof next);
      // An absent right child is the head, not null; only an empty map's root is null. After
      // adding A, B and C the root is A, the right links run A, B, C, and C's points to the head.
      if (next == head) break;
    }
    put_pointer(last + 8, node);
  }
  int32_t running = 0;
  std::memcpy(&running, fsm + 600, sizeof running);
  put<int32_t>(fsm + 600, running + 1);
  return timer;
}

uint8_t* GameObjects::composite(uint8_t* root) {
  uint8_t* composite = block(sizeof(void*));
  put_pointer(composite, root);
  return composite;
}

}  // namespace vorla::testing

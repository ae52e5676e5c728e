// The script trace over stand-ins of the game's four modules and of the
// game executable's imports: installation and its refusals, the sinks and
// the console, state-machine commands, the snapshot walk, the status tick
// and the stop at the file cap.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/core/trace/trace_session_testing.h"
#include "runtime/diagnostics/script_trace.h"
#include "runtime/diagnostics/script_trace_import.h"
#include "runtime/diagnostics/script_trace_testing.h"
#include "tests/diagnostics/script_trace_test_support.h"

namespace vorla {
namespace {

using testing::fixture_command;
using testing::fixture_console;
using testing::fixture_dispatch;
using testing::fixture_export;
using testing::fixture_print;
using testing::fixture_sink_slot;
using testing::GameObjects;
using testing::lines_of_kind;
using testing::RecordingVerbose;
using testing::script_fixture_description;
using testing::script_fixture_modules;
using testing::ScriptTraceScope;
using testing::TraceLine;

// The names are the mangled forms the linker exports. They serve both as export names and as
// import names, so each character has to match.
constexpr char kSendMessages[] = "?sendMessages@X_FSMComposite@@QAEXXZ";
constexpr char kSendFsmCommand[] =
    "?sendFSMCommand@X_LevelRuntimeFSM@@QAE_NABV?$basic_string@DU?$char_traits@D@std@@V?$R_"
    "Allocator@D@@@std@@@Z";
constexpr char kSetSent[] = "?setSentMessagesObject@X_MessageQueue@@SIXPAVX_MessageQueueVerbose@@@Z";
// The fixed end of the enabled line, after the snapshot interval. The installation test compares
// that line in full, while the others match a prefix or a part from the middle.
constexpr char kEnabledTail[] =
    "; native callbacks forwarded; F8 adds marker; gameplay timing unchanged";

// The address comes from the module's export table, so a hook in another module's import slot does
// not change it. That makes it a usable reference for whether a slot is hooked.
void* game_function(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

// The host's import slot still holds the game's own function (the trace's
// hook is not in it).
bool host_imports_game_function(const char* name) {
  // The host imports from the objects module, so the expected address is looked up there. False
  // means hooked or not found at all, so tests that expect false after installation also expect
  // true after removal.
  const auto& modules = script_fixture_modules();
  return find_unique_import_slot(modules.host, name, game_function(modules.objects, name)) !=
         nullptr;
}

// The same check for the console, whose imports come from the message module.
bool console_imports_game_function(const char* name) {
  const auto& modules = script_fixture_modules();
  return find_unique_import_slot(modules.console, name, game_function(modules.message, name)) !=
         nullptr;
}

// The kind has to match exactly, the text only in part, because records also hold object addresses
// that differ from run to run. An empty list gives false.
bool any_line_contains(const std::vector<TraceLine>& lines, const std::string& kind,
                       const std::string& text) {
  for (const TraceLine& line : lines)
    if (line.kind == kind && line.text.find(text) != std::string::npos) return true;
  return false;
}

// The fixture modules' exports are shared by the tests of this process, so what one test writes
// into them is still there for the next unless it is reset.
class ScriptTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    *fixture_export<int32_t>(script_fixture_modules().message, "mq_lock_depth") = 0;
    *fixture_export<uint8_t>(script_fixture_modules().objects, "go_command_result") = 0;
  }

  // `extra` holds further settings lines, each ended by \r\n. A failing ASSERT here returns from
  // this helper only; the calling test goes on.
  void install(const std::string& extra = "") {
    scope_.configure(extra);
    start_script_trace();
    ASSERT_EQ(scope_.settings().count("Script trace enabled: file="), 1u) << scope_.settings().log();
  }

  // Tests that loop over cases build their own scope for each case and leave this one
  // unconfigured.
  ScriptTraceScope scope_;
};

// Fills the message module's status data first, because the first status line is written during
// installation and has to show these values.
TEST_F(ScriptTraceTest, InstallsOverTheGameModulesAndRecordsCoverageAndStatus) {
  const auto& modules = script_fixture_modules();
  GameObjects objects;
  // Two pending messages, three filtered sender classes, lock depth 2.
  uint8_t* pending = fixture_export<uint8_t>(modules.message, "mq_pending_list");
  // The list's element count lies at offset 20; the status line reports it as pending=2.
  GameObjects::put<int32_t>(pending + 20, 2);
  uint8_t* filters = fixture_export<uint8_t>(modules.message, "mq_verbose_filters");
  uint8_t* entries = objects.block(12);
  // A begin and an end pointer 12 bytes apart: with 4-byte entries that reads as three excluded
  // sender classes. The entries' contents play no part in the count.
  GameObjects::put_pointer(filters + 4, entries);
  GameObjects::put_pointer(filters + 4 + sizeof(void*), entries + 12);
  *fixture_export<int32_t>(modules.message, "mq_lock_depth") = 2;

  install();
  EXPECT_FALSE(host_imports_game_function(kSendMessages));
  EXPECT_FALSE(host_imports_game_function(kSendFsmCommand));
  EXPECT_FALSE(console_imports_game_function(kSetSent));
  // The game has registered no objects in this test, so a pointer in a slot is the trace's own
  // sink.
  for (int sink = 0; sink < 3; ++sink) EXPECT_NE(*fixture_sink_slot(sink), nullptr);

  const std::vector<std::filesystem::path> files = scope_.trace_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string file = files.front().filename().string();
  const std::string expected_prefix = "VORLA-ScriptTrace-" + std::to_string(GetCurrentProcessId()) + "-";
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(file.rfind(expected_prefix, 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 6), ".jsonl");
  const std::string enabled = "Script trace enabled: file=" + files.front().string() +
                              " cap_mib=64 snapshot_ms=500" + kEnabledTail;
  EXPECT_EQ(scope_.settings().count(enabled), 1u) << scope_.settings().log();

  // Later calls return at once.
  start_script_trace();
  // The short prefix would also match a refusal, so a count of 1 shows that the second call logged
  // nothing at all.
  EXPECT_EQ(scope_.settings().count("Script trace"), 1u);

  // finish() also removes the trace, so the checks for installed hooks have to come before it and
  // those for restored imports after it.
  const std::vector<TraceLine> lines = scope_.finish();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].kind, "session");
  EXPECT_EQ(lines[1].kind, "coverage");
  EXPECT_EQ(lines[1].text,
            "native posted/delivered/warning sinks; EXE FSM-command and composite-dispatch "
            "imports; state snapshots; timer_due is observed before original dispatch, not "
            "proof of successful action; F8 marks reproduction");
  // No tick runs in this test, so this status line stems from installation itself.
  EXPECT_EQ(lines[2].kind, "queue_status");
  EXPECT_EQ(lines[2].text,
            "pending=2 lock_depth=2 excluded_sender_classes=3 inspection_errors=0 "
            "foreign_thread_snapshots_skipped=0");
  // Removal gave the game its functions back.
  EXPECT_TRUE(host_imports_game_function(kSendMessages));
  EXPECT_TRUE(console_imports_game_function(kSetSent));
  // Empty the list and the filter vector again: the exports outlast this test, and the vector
  // points into a block of `objects`, which ends here. SetUp resets the lock depth.
  GameObjects::put<int32_t>(pending + 20, 0);
  std::memset(filters, 0, 32);
}

// The three status exports are optional: installation succeeds without them. Pending count and
// lock depth then read -1, but the excluded classes read 0, just as with an empty filter list.
TEST_F(ScriptTraceTest, AbsentStatusExportsReadAsUnknown) {
  ScriptTraceModules modules = script_fixture_description();
  modules.pending_list = "?sm_rnlMissing@@2HA";
  modules.verbose_filters = "?sm_vecMissing@@0HA";
  modules.lock_depth = "?sm_iMissing@@0HA";
  set_script_trace_modules_for_testing(&modules);
  *fixture_export<int32_t>(script_fixture_modules().message, "mq_lock_depth") = 5;
  // The real lock depth is 5 at this point, so the -1 below shows that the missing name was used
  // and not the real export.
  install();
  const std::vector<TraceLine> status = lines_of_kind(scope_.finish(), "queue_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].text,
            "pending=-1 lock_depth=-1 excluded_sender_classes=0 inspection_errors=0 "
            "foreign_thread_snapshots_skipped=0");
}

// A module that is not loaded yet is no refusal. The start call returns without a log line or a
// file, and a later call can still install, unlike after the refusals tested further down.
TEST_F(ScriptTraceTest, WaitsWithoutVerdictWhileAModuleIsMissing) {
  ScriptTraceModules missing = script_fixture_description();
  missing.level_runtime.name = L"X_NotLoadedMFC.dll";
  set_script_trace_modules_for_testing(&missing);
  scope_.configure();
  start_script_trace();
  start_script_trace();
  EXPECT_EQ(scope_.settings().count("Script trace"), 0u);
  EXPECT_TRUE(scope_.trace_files().empty());

  const ScriptTraceModules present = script_fixture_description();
  // The description is handed over by address, so it stays a local of the test until the last
  // start call is done.
  set_script_trace_modules_for_testing(&present);
  start_script_trace();
  EXPECT_EQ(scope_.settings().count("Script trace enabled"), 1u) << scope_.settings().log();
  forget_script_trace_for_testing();
}

// Without a Mode line the switch alone decides. Mode=None and an unknown mode both turn the trace
// off despite ScriptTrace=1, and only the unknown one is logged.
TEST_F(ScriptTraceTest, WhetherTheTraceIsWantedFollowsModeAndSwitch) {
  struct Case {
    const char* settings;
    bool wanted;
    bool unknown_mode;
  };
  const Case cases[] = {
      {"Mode=None\r\nScriptTrace=1\r\n", false, false},
      {"Mode=diagnostics\r\nScriptTrace=1\r\n", true, false},
      {"Mode=Overlay\r\nScriptTrace=1\r\n", true, false},
      {"ScriptTrace=1\r\n", true, false},
      {"Mode=Overlay\r\nScriptTrace=0\r\n", false, false},
      {"Mode=Verbose\r\nScriptTrace=1\r\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ScriptTraceScope scope;
    // The whole section is given as text here, so that the fourth case really has no Mode line.
    ASSERT_TRUE(scope.settings().apply(std::string("[Diagnostics]\r\n") + c.settings));
    start_script_trace();
    EXPECT_EQ(scope.settings().count("Script trace enabled"), c.wanted ? 1u : 0u);
    EXPECT_EQ(scope.trace_files().size(), c.wanted ? 1u : 0u);
    EXPECT_EQ(scope.settings().count("Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys"),
              c.unknown_mode ? 1u : 0u);
  }
}

// Values out of range are moved to the nearest limit and not refused: the cap lies in 1 to 256
// MiB, the interval in 100 to 10000 ms. So 0 becomes 1 and 60000 becomes 10000.
TEST_F(ScriptTraceTest, SettingsAreLimited) {
  struct Case {
    const char* settings;
    const char* expected;
  };
  // The semicolon closes the number; without it, snapshot_ms=100 would also match
  // snapshot_ms=1000.
  const Case cases[] = {
      {"ScriptTraceMaxMiB=0\r\nScriptSnapshotMs=50\r\n", " cap_mib=1 snapshot_ms=100;"},
      {"ScriptTraceMaxMiB=1000\r\nScriptSnapshotMs=60000\r\n", " cap_mib=256 snapshot_ms=10000;"},
      {"ScriptTraceMaxMiB=8\r\nScriptSnapshotMs=2500\r\n", " cap_mib=8 snapshot_ms=2500;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ScriptTraceScope scope;
    scope.configure(c.settings);
    start_script_trace();
    EXPECT_EQ(scope.settings().count(c.expected), 1u) << scope.settings().log();
  }
}

// Two slots hold a game object before installation and the third is empty, so the sinks are tested
// both with and without an object to forward to.
TEST_F(ScriptTraceTest, MessagesOfEverySinkReachTheTraceAndTheGamesOwnObject) {
  RecordingVerbose posted = testing::make_recording_verbose();
  RecordingVerbose sent = testing::make_recording_verbose();
  *fixture_sink_slot(0) = &posted;
  *fixture_sink_slot(1) = &sent;
  install();
  EXPECT_NE(*fixture_sink_slot(0), &posted);
  // The quotes have to survive being written as a JSON line and read back.
  fixture_print(0, "posted \"one\"");
  fixture_print(1, "sent two");
  // No object stands behind this slot; the message is still recorded.
  fixture_print(2, "warning three");
  EXPECT_EQ(posted.texts, std::vector<std::string>{"posted \"one\""});
  EXPECT_EQ(sent.texts, std::vector<std::string>{"sent two"});

  const std::vector<TraceLine> lines = scope_.finish();
  EXPECT_TRUE(any_line_contains(lines, "posted", "posted \"one\""));
  EXPECT_TRUE(any_line_contains(lines, "delivered", "sent two"));
  EXPECT_TRUE(any_line_contains(lines, "native_warning", "warning three"));
  // Removal put the game's own objects back.
  EXPECT_EQ(*fixture_sink_slot(0), &posted);
  EXPECT_EQ(*fixture_sink_slot(1), &sent);
  EXPECT_EQ(*fixture_sink_slot(2), nullptr);
}

// The console registers and clears its objects through imports that the trace has hooked. The
// object is then placed behind the sink, so the slot keeps the sink and both still get the
// messages.
TEST_F(ScriptTraceTest, ConsoleObjectsAreServedThroughTheSink) {
  struct Case {
    int sink;
    int set_command;
    int clear_command;
    const char* kind;
  };
  // The command numbers pick the console's calls: 0 and 1 set and clear the sent object, 2 and 3
  // the warnings object.
  const Case cases[] = {{1, 0, 1, "delivered"}, {2, 2, 3, "native_warning"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ScriptTraceScope scope;
    scope.configure();
    start_script_trace();
    void* const sink = *fixture_sink_slot(c.sink);
    ASSERT_NE(sink, nullptr);
    RecordingVerbose console = testing::make_recording_verbose();
    fixture_console(c.set_command, &console);
    EXPECT_EQ(*fixture_sink_slot(c.sink), sink);  // the sink stays in place
    fixture_print(c.sink, "while registered");
    EXPECT_EQ(console.texts, std::vector<std::string>{"while registered"});

    fixture_console(c.clear_command, nullptr);
    EXPECT_EQ(*fixture_sink_slot(c.sink), sink);  // restored after the game cleared it
    fixture_print(c.sink, "after clearing");
    // Still the one message from before: a cleared object gets nothing more, though the sink goes
    // on recording.
    EXPECT_EQ(console.texts.size(), 1u);

    const std::vector<TraceLine> lines = scope.finish();
    const std::vector<TraceLine> reconfigured = lines_of_kind(lines, "sink_reconfigured");
    // One record for setting the object and one for clearing it.
    ASSERT_EQ(reconfigured.size(), 2u);
    EXPECT_EQ(reconfigured[0].text, c.kind);
    EXPECT_EQ(reconfigured[1].text, c.kind);
    EXPECT_TRUE(any_line_contains(lines, c.kind, "while registered"));
    EXPECT_TRUE(any_line_contains(lines, c.kind, "after clearing"));
    // The game had cleared its object, so removal leaves the slot empty and does not bring the
    // console's object back.
    EXPECT_EQ(*fixture_sink_slot(c.sink), nullptr);
  }
}

// The hook writes one record before the game's function and one after it, and has to pass on the
// arguments, the result and the thread's last error unchanged.
TEST_F(ScriptTraceTest, StateMachineCommandsAreRecordedAroundTheGamesResult) {
  const auto& modules = script_fixture_modules();
  GameObjects objects;
  uint8_t* fsm = objects.state_machine("DoorScript", "Closed", 0x2a);
  uint8_t* command = objects.block(28);
  // 24 characters, more than the 15 that MSVC's std::string keeps inside the object, so the reader
  // has to follow the heap pointer.
  objects.put_string(command, "Open the door now please");  // not inline
  *fixture_export<uint8_t>(modules.objects, "go_command_result") = 1;
  *fixture_export<DWORD>(modules.objects, "go_last_error_left") = 5678;
  install();

  // The game's function has to find 1234 although the enter record was written first, and the
  // caller has to find the game's 5678 although the return record was written after it.
  SetLastError(1234);
  EXPECT_EQ(fixture_command(fsm, command), 1);
  EXPECT_EQ(GetLastError(), 5678u);
  EXPECT_EQ(*fixture_export<DWORD>(modules.objects, "go_last_error_found"), 1234u);
  EXPECT_EQ(*fixture_export<void*>(modules.objects, "go_command_target"), fsm);
  EXPECT_EQ(*fixture_export<const void*>(modules.objects, "go_command_text"), command);

  const std::vector<TraceLine> lines = scope_.finish();
  const std::vector<TraceLine> enter = lines_of_kind(lines, "fsm_command_enter");
  const std::vector<TraceLine> done = lines_of_kind(lines, "fsm_command_return");
  ASSERT_EQ(enter.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  const std::string described =
      " name=DoorScript state=Closed event=Open the door now please result=";
  // Before the call no result exists yet, so the enter record says 0; the return record carries
  // the game's 1.
  EXPECT_NE(enter[0].text.find(described + "0"), std::string::npos) << enter[0].text;
  EXPECT_NE(done[0].text.find(described + "1"), std::string::npos) << done[0].text;
  EXPECT_EQ(enter[0].text.rfind("object=", 0), 0u);
}

// Dispatches at 1000, 1500, 1600, 2000 and 2100 ms with an interval of 1000 ms. State changes and
// due timers are recorded at once; unchanged machines wait for the interval.
TEST_F(ScriptTraceTest, SnapshotsFollowStateChangesTimersAndTheInterval) {
  const auto& modules = script_fixture_modules();
  GameObjects objects;
  uint8_t* root = objects.state_machine("Level", "Running", 1);
  uint8_t* door = objects.state_machine("Door", "Closed", 2);
  uint8_t* guard = objects.state_machine("Guard", "Idle", 3);
  objects.add_child(root, door);
  objects.add_child(root, guard);
  // The arguments are armed, paused, elapsed, duration and realtime. Held is far past its duration
  // (9 of 1) but paused, so it must not be reported as due.
  uint8_t* patrol = objects.add_timer(guard, "Patrol", true, false, 0.5f, 2.0f, true);
  objects.add_timer(guard, "Held", true, true, 9.0f, 1.0f, false);
  uint8_t* composite = objects.composite(root);
  install("ScriptSnapshotMs=1000\r\n");

  SetLastError(77);
  *fixture_export<DWORD>(modules.objects, "go_last_error_left") = 88;
  fixture_dispatch(composite);  // t=1000: all three seen first
  EXPECT_EQ(*fixture_export<void*>(modules.objects, "go_dispatched"), composite);
  EXPECT_EQ(*fixture_export<DWORD>(modules.objects, "go_last_error_found"), 77u);
  EXPECT_EQ(GetLastError(), 88u);

  scope_.set_now(1500);
  fixture_dispatch(composite);  // unchanged, not due: nothing
  // Only 600 ms after the first sight: the due timer is recorded without waiting for the interval,
  // and no snapshot comes with it.
  scope_.set_now(1600);
  GameObjects::put<float>(patrol + 92, 2.0f);  // the patrol timer reached its duration
  fixture_dispatch(composite);
  // Back below the duration, or the dispatch at 2000 would report the timer as due a second time.
  GameObjects::put<float>(patrol + 92, 0.1f);
  scope_.set_now(2000);
  fixture_dispatch(composite);  // due: only the guard has running timers
  // The change is seen 100 ms after the last snapshot and still recorded, since a new state does
  // not wait for the interval.
  objects.set_state(door, "Open");
  scope_.set_now(2100);
  fixture_dispatch(composite);

  const std::vector<TraceLine> lines = scope_.finish();
  const std::vector<TraceLine> states = lines_of_kind(lines, "fsm_state");
  // Three first sights and the door's change.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_NE(states[0].text.find(" oid=00000001 name=Level state=Running running_timers=0"),
            std::string::npos)
      << states[0].text;
  // Siblings come out last pushed first.
  EXPECT_NE(states[1].text.find(" oid=00000003 name=Guard state=Idle running_timers=2"),
            std::string::npos)
      << states[1].text;
  EXPECT_NE(states[2].text.find("name=Door state=Closed"), std::string::npos) << states[2].text;
  EXPECT_NE(states[3].text.find("name=Door state=Open"), std::string::npos) << states[3].text;

  const std::vector<TraceLine> snapshots = lines_of_kind(lines, "fsm_snapshot");
  // All three machines have reached the interval, but those without running timers give no
  // snapshot. The paused timer counts as running, hence 2 for the guard.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_NE(snapshots[0].text.find("name=Guard state=Idle running_timers=2"), std::string::npos);

  const std::vector<TraceLine> due = lines_of_kind(lines, "timer_due");
  ASSERT_EQ(due.size(), 1u);
  // Elapsed equal to the duration is enough: 2 of 2 is due.
  EXPECT_NE(due[0].text.find("name=Guard state=Idle timer=Patrol armed=1 paused=0 elapsed=2 "
                             "duration=2 realtime=1 running_count=2"),
            std::string::npos)
      << due[0].text;
  // Armed timers at the first sight and at the due snapshot; paused ones too.
  const std::vector<TraceLine> timer_snapshots = lines_of_kind(lines, "timer_snapshot");
  // Two timers, each at the first sight (1000) and at the interval snapshot (2000).
  ASSERT_EQ(timer_snapshots.size(), 4u);
  EXPECT_NE(timer_snapshots[0].text.find("timer=Patrol armed=1 paused=0 elapsed=0.5"),
            std::string::npos);
  EXPECT_NE(timer_snapshots[1].text.find("timer=Held armed=1 paused=1 elapsed=9 duration=1 "
                                         "realtime=0"),
            std::string::npos)
      << timer_snapshots[1].text;
  // 0.1f is printed with nine significant digits, enough to tell any two floats apart.
  EXPECT_NE(timer_snapshots[2].text.find("timer=Patrol armed=1 paused=0 elapsed=0.100000001"),
            std::string::npos)
      << timer_snapshots[2].text;
}

// A committed page without access rights: its address is valid and not null, but reading it
// faults. It stays reserved for the object's lifetime, so no other allocation can land there.
class AccessDeniedPage {
 public:
  AccessDeniedPage() : page_(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS)) {}
  // MEM_RELEASE requires a size of 0 and frees the whole reservation.
  ~AccessDeniedPage() { VirtualFree(page_, 0, MEM_RELEASE); }
  // A copy would release the same page twice.
  AccessDeniedPage(const AccessDeniedPage&) = delete;
  AccessDeniedPage& operator=(const AccessDeniedPage&) = delete;
  // For use as an address only; reading through it faults.
  uint8_t* get() const { return static_cast<uint8_t*>(page_); }

 private:
  void* page_;
};

// Each of the three faulty trees ends its walk with one inspection error, which makes 3. The
// dispatch from another thread is forwarded to the game but not walked, and is counted on its own.
TEST_F(ScriptTraceTest, FaultyTreesCountInspectionErrorsAndForeignThreadsAreSkipped) {
  GameObjects objects;
  // A machine whose child has it as its own child: the walk never ends by
  // itself.
  uint8_t* looping_root = objects.state_machine("Loop", "A", 1);
  uint8_t* looping_child = objects.state_machine("Again", "B", 2);
  objects.add_child(looping_root, looping_child);
  objects.add_child(looping_child, looping_root);
  // A machine whose child lies in memory nobody may read.
  const AccessDeniedPage denied;
  ASSERT_NE(denied.get(), nullptr);
  uint8_t* broken_root = objects.state_machine("Broken", "A", 3);
  GameObjects::put_pointer(broken_root + 488, denied.get());
  // More children than the walk may hold pending.
  uint8_t* wide_root = objects.state_machine("Wide", "A", 4);
  // 300 children against the walk's limit of 256 pending machines. The ids start at 100 to stay
  // apart from those of the other machines.
  for (uint32_t i = 0; i < 300; ++i) objects.add_child(wide_root, objects.state_machine("C", "S", 100 + i));
  install();

  const auto& modules = script_fixture_modules();
  fixture_dispatch(objects.composite(looping_root));
  fixture_dispatch(objects.composite(broken_root));
  fixture_dispatch(objects.composite(wide_root));
  const int calls_before = *fixture_export<int>(modules.objects, "go_dispatch_calls");
  uint8_t* foreign = objects.composite(objects.state_machine("Foreign", "A", 5));
  // Joined at once, so the counters are read only after the other thread has finished.
  std::thread([&] { fixture_dispatch(foreign); }).join();
  EXPECT_EQ(*fixture_export<int>(modules.objects, "go_dispatch_calls"), calls_before + 1);

  // The test clock starts at 1000 and the next status line is due 5000 ms later.
  scope_.set_now(1000 + 5000);
  script_trace_tick();
  const std::vector<TraceLine> lines = scope_.finish();
  const std::vector<TraceLine> status = lines_of_kind(lines, "queue_status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_NE(status[1].text.find("inspection_errors=3 foreign_thread_snapshots_skipped=1"),
            std::string::npos)
      << status[1].text;
  EXPECT_FALSE(any_line_contains(lines, "fsm_state", "name=Foreign"));
  // The root was recorded before its unreadable child ended the walk; what is already written
  // stays.
  EXPECT_TRUE(any_line_contains(lines, "fsm_state", "name=Broken"));
}

// Run through the before-hooks callback to play another program that takes the import just before
// the trace does. Its own address serves as a value that is neither the game's function nor the
// trace's hook.
void take_console_slot() {
  const auto& modules = script_fixture_modules();
  void** slot = find_unique_import_slot(modules.console, kSetSent,
                                        game_function(modules.message, kSetSent));
  ASSERT_NE(slot, nullptr);
  DWORD previous = 0;
  // Import tables are usually read-only, so the page is made writable for the one store and then
  // gets its old protection back.
  ASSERT_TRUE(VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &previous));
  *slot = reinterpret_cast<void*>(&take_console_slot);
  VirtualProtect(slot, sizeof(void*), previous, &previous);
}

void give_console_slot_back() {
  const auto& modules = script_fixture_modules();
  // The slot has to be searched by the foreign address, as that is what it holds now.
  void** slot = find_unique_import_slot(modules.console, kSetSent,
                                        reinterpret_cast<void*>(&take_console_slot));
  ASSERT_NE(slot, nullptr);
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &previous));
  *slot = game_function(modules.message, kSetSent);
  VirtualProtect(slot, sizeof(void*), previous, &previous);
}

// Global, because the callback is a plain function pointer without captures and the slot keeps
// pointing here after the callback returns.
RecordingVerbose g_intruder = testing::make_recording_verbose();
void take_warnings_pointer() { *fixture_sink_slot(2) = &g_intruder; }

// Far enough apart that the log never holds back a repeated error line.
uint64_t spaced_log_clock() {
  // Each call moves the time on by a minute: 0, 60000, 120000. Atomic, so calls from several
  // threads get different times.
  static std::atomic<uint64_t> now{0};
  return now.fetch_add(60000);
}

// Which diagnostics directory a case gets: the one from the scope, none, or a path that does not
// exist.
enum class Folder { Configured, None, Missing };

// Each case makes installation fail at another point. Afterwards the game's sinks and imports have
// to be as before, apart from what the case itself has replaced.
TEST_F(ScriptTraceTest, RefusalsLeaveTheGameUntouched) {
  set_log_clock_for_testing(&spaced_log_clock);
  RecordingVerbose posted = testing::make_recording_verbose();
  struct Case {
    const char* label;
    // `prepare` edits the module description before the scope receives it; `before_hooks` may be
    // null and otherwise interferes during installation.
    void (*prepare)(ScriptTraceModules& modules);
    void (*before_hooks)();
    Folder folder;
    const char* message;
  };
  // A missing export and a missing import share one message. The 3 in the file error is Windows'
  // ERROR_PATH_NOT_FOUND. The last two cases interfere through the callback and so test the
  // rollback.
  const Case cases[] = {
      {"another build",
       [](ScriptTraceModules& m) {
         m.game_objects.digest = "0000000000000000000000000000000000000000000000000000000000000000";
       },
       nullptr, Folder::Configured,
       "Script trace refused: original message/FSM module identity mismatch"},
      {"missing export", [](ScriptTraceModules& m) { m.warnings_sink = "?sm_pMQVMissing@@0PAXA"; },
       nullptr, Folder::Configured,
       "Script trace refused: native sinks, console registrations or unique script imports "
       "unavailable"},
      {"no host import",
       [](ScriptTraceModules& m) { m.executable = L"X_LevelRuntimeMFC.dll"; }, nullptr,
       Folder::Configured,
       "Script trace refused: native sinks, console registrations or unique script imports "
       "unavailable"},
      {"no diagnostics folder", [](ScriptTraceModules&) {}, nullptr, Folder::None,
       "Script trace refused: no diagnostics directory configured"},
      {"diagnostics folder missing", [](ScriptTraceModules&) {}, nullptr, Folder::Missing,
       "Script trace file initialization failed: 3"},
      {"import taken", [](ScriptTraceModules&) {}, &take_console_slot, Folder::Configured,
       "Script trace import ownership changed; installation rolled back"},
      {"sink taken", [](ScriptTraceModules&) {}, &take_warnings_pointer, Folder::Configured,
       "Script trace sink ownership changed; installation rolled back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptTraceModules modules = script_fixture_description();
    c.prepare(modules);
    // A new scope for each case, since a refusal is final and would otherwise carry over into the
    // next one.
    ScriptTraceScope scope(modules);
    *fixture_sink_slot(0) = &posted;
    scope.configure();
    if (c.folder != Folder::Configured) {
      const std::filesystem::path ini = scope.settings().ini_path();
      const std::wstring missing = (ini.parent_path() / "missing").wstring() + L"\\";
      ASSERT_TRUE(configure_logging(ini.wstring().c_str(),
                                    (ini.parent_path() / "VORLA.log").wstring().c_str(),
                                    c.folder == Folder::None ? L"" : missing.c_str()));
    }
    set_script_trace_before_hooks_for_testing(c.before_hooks);
    start_script_trace();
    // Cleared before the second start, so that the callback cannot interfere again.
    set_script_trace_before_hooks_for_testing(nullptr);
    EXPECT_EQ(scope.settings().count(c.message), 1u) << scope.settings().log();
    EXPECT_EQ(scope.settings().count("Script trace enabled"), 0u);
    // Final: a later Present does not try again.
    if (c.before_hooks == &take_console_slot) give_console_slot_back();
    // The console's import has been given back by now, so this call does not meet the earlier
    // obstacle; the unchanged line count shows that no second attempt is made.
    start_script_trace();
    EXPECT_EQ(scope.settings().count("Script trace"), 1u) << scope.settings().log();

    EXPECT_EQ(*fixture_sink_slot(0), &posted);
    EXPECT_EQ(*fixture_sink_slot(1), nullptr);
    // Rollback takes out only the trace's own pointers. An object that someone else put into the
    // slot stays.
    EXPECT_EQ(*fixture_sink_slot(2), c.before_hooks == &take_warnings_pointer ? &g_intruder : nullptr);
    EXPECT_TRUE(host_imports_game_function(kSendMessages));
    EXPECT_TRUE(host_imports_game_function(kSendFsmCommand));
    EXPECT_TRUE(console_imports_game_function(kSetSent));
    EXPECT_TRUE(console_imports_game_function("?clearWarningsObject@X_MessageQueue@@SIXXZ"));
    fixture_print(0, "still the game's");
    // `posted` collects across all cases, so only its last text belongs to this one.
    EXPECT_EQ(posted.texts.back(), "still the game's");
  }
  set_log_clock_for_testing(nullptr);
}

// Replacement is noticed at a status tick, not when it happens, and is then reported once in the
// log and once in the trace.
TEST_F(ScriptTraceTest, AReplacedSinkIsReportedOnce) {
  install();
  RecordingVerbose replacement = testing::make_recording_verbose();
  *fixture_sink_slot(0) = &replacement;
  // 4999 ms after the start, one short of the status interval, so nothing is checked yet.
  scope_.set_now(1000 + 4999);
  script_trace_tick();
  EXPECT_EQ(scope_.settings().count("Script trace native sink replaced"), 0u);
  scope_.set_now(1000 + 5000);
  script_trace_tick();
  scope_.set_now(1000 + 10000);
  script_trace_tick();
  EXPECT_EQ(scope_.settings().count(
                "Script trace native sink replaced: posted; capture coverage incomplete"),
            1u)
      << scope_.settings().log();
  const std::vector<TraceLine> lines = scope_.finish();
  const std::vector<TraceLine> lost = lines_of_kind(lines, "coverage_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].text, "posted");
  // One status line from installation and one from each of the ticks at 6000 and 11000.
  EXPECT_EQ(lines_of_kind(lines, "queue_status").size(), 3u);
  // The replacement is the game's now; removal leaves it alone.
  EXPECT_EQ(*fixture_sink_slot(0), &replacement);
}

// Shared between the test's thread and the trace writer's, hence atomic.
std::atomic<bool> g_writer_held{false};
void hold_writer() {
  while (g_writer_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ScriptTraceTest, AFullQueueIsReportedAsOverflowAndRecordingGoesOn) {
  // The flag and the hold have to be in place before installation, or the writer could empty the
  // queue while the messages are being printed.
  g_writer_held.store(true);
  set_trace_writer_hold_for_testing(&hold_writer);
  install();
  for (int i = 0; i < 2100; ++i) fixture_print(0, "while the writer is held");
  // Lower the flag first: a writer already waiting in hold_writer leaves only when it sees the
  // change.
  g_writer_held.store(false);
  set_trace_writer_hold_for_testing(nullptr);
  // A message reaches the file only after everything queued before it: once
  // one is there, the queue has room again and the drops are over.
  const std::filesystem::path file = scope_.trace_files().front();
  bool drained = false;
  // Up to 3000 tries of 20 ms, about a minute. Each try prints anew, because an earlier message
  // may itself have been dropped while the queue was full.
  for (int attempt = 0; attempt < 3000 && !drained; ++attempt) {
    fixture_print(0, "after the hold");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drained = any_line_contains(testing::read_trace_lines(file), "posted", "after the hold");
  }
  ASSERT_TRUE(drained);
  scope_.set_now(1000 + 5000);
  script_trace_tick();
  EXPECT_EQ(scope_.settings().count("Script trace overflow: dropped="), 1u)
      << scope_.settings().log();
  EXPECT_EQ(scope_.settings().count("; sequence gaps are explicit"), 1u);
  // Dropped records do not end the capture; they only leave gaps in the sequence.
  EXPECT_EQ(scope_.settings().count("Script trace stopped"), 0u);
  // Unchanged since: not reported again.
  scope_.set_now(1000 + 10000);
  script_trace_tick();
  EXPECT_EQ(scope_.settings().count("Script trace overflow"), 1u);
  fixture_print(0, "after the overflow");
  const std::vector<TraceLine> lines = scope_.finish();
  EXPECT_TRUE(any_line_contains(lines, "posted", "after the overflow"));
}

// The writer stops by itself at the cap, but the hooks are removed by the next status tick. Until
// then the sinks keep forwarding to the game's objects.
TEST_F(ScriptTraceTest, ACaptureAtItsCapRemovesTheHooksAtTheNextStatusTick) {
  RecordingVerbose posted = testing::make_recording_verbose();
  *fixture_sink_slot(0) = &posted;
  // Set before installation. The setting itself cannot go below 1 MiB, which would take far more
  // messages to fill.
  set_script_trace_cap_bytes_for_testing(8192);
  install();
  const std::vector<std::filesystem::path> files = scope_.trace_files();
  ASSERT_EQ(files.size(), 1u);
  // 200 messages of 48 characters are 9600 bytes of text alone, more than the cap of 8192.
  for (int i = 0; i < 200; ++i) fixture_print(0, "a message long enough to fill the small cap soon");
  // The game's object gets all messages, whether or not they still fit into the file.
  EXPECT_EQ(posted.texts.size(), 200u);

  // The writer reaches the cap on its own thread; wait for its last line.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < give_up) {
    const std::vector<TraceLine> lines = testing::read_trace_lines(files.front());
    // The file may still be empty when read, and back() on an empty list would be undefined.
    stopped = !lines.empty() && lines.back().kind == "capture_stopped";
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(stopped);

  script_trace_tick();  // not yet a status tick: the hooks stay
  EXPECT_FALSE(host_imports_game_function(kSendMessages));
  scope_.set_now(1000 + 5000);
  script_trace_tick();
  EXPECT_TRUE(host_imports_game_function(kSendMessages));
  EXPECT_TRUE(console_imports_game_function(kSetSent));
  EXPECT_EQ(*fixture_sink_slot(0), &posted);
  EXPECT_EQ(*fixture_sink_slot(1), nullptr);
  // 223 is Windows' ERROR_FILE_TOO_LARGE, used here for the trace's own cap.
  EXPECT_EQ(scope_.settings().count("Script trace stopped: error=223 (223=file cap) written="),
            1u)
      << scope_.settings().log();
  EXPECT_EQ(scope_.settings().count("existing capture preserved"), 1u);
  // The closing capture_stopped line has to fit within the cap as well.
  EXPECT_LE(std::filesystem::file_size(files.front()), 8192u);

  // Refused from now on.
  start_script_trace();
  // A whole status interval later there is still one stop line: neither the start call nor the
  // tick takes the trace up again.
  scope_.set_now(1000 + 10000);
  script_trace_tick();
  EXPECT_EQ(scope_.settings().count("Script trace stopped"), 1u);
  // With the sink gone, the message goes straight to the game's object.
  fixture_print(0, "after the stop");
  EXPECT_EQ(posted.texts.back(), "after the stop");
}

}  // namespace
}  // namespace vorla

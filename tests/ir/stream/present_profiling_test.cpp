// Profiled Present round trips: with a real profiler capturing, a Present is
// timed on the game thread around the whole round trip and on the thread that
// executes it, and both spans land in the capture's events.bin.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/profiler/profiler.h"
#include "runtime/core/profiler/profiler_testing.h"
#include "runtime/ir/stream/session.h"
#include "tests/ir/stream/fake_backend.h"
#include "tests/support/scratch.h"

namespace vorla::ir {

// Reaches the Present round-trip counter, to start it near its end.
struct SessionTesting {
  // Writes the session's private counter directly, so a test can start one short of the 64-bit
  // maximum without running that many Presents.
  static void set_present_round_trips(Session& session, std::uint64_t count) {
    session.present_round_trips_ = count;
  }
};

namespace {

namespace fs = std::filesystem;
using stream_testing::FakeBackendState;
using stream_testing::fake_backend_factory;
using vorla::testing::read_file;
using vorla::testing::ScratchFolder;
using vorla::testing::write_file;

// The highest value the counter can hold. A session that has reached it keeps it and does not wrap
// to 0, as the last-count test expects.
constexpr std::uint64_t kLastCount = std::numeric_limits<std::uint64_t>::max();

// The worker's millisecond clock: a capture ends when a test moves it on.
// While g_hold_worker is set the worker stops inside its next reading, so the
// rings fill without being drained.
std::atomic<std::uint64_t> g_now_ms{1000000};
std::atomic<bool> g_hold_worker{false};
// How many threads are parked inside the clock. Raising g_hold_worker alone does not show that the
// worker has stopped, so a test waits for this to read 1 before it relies on undrained rings.
std::atomic<int> g_held{0};

// Replaces the profiler's clock while a test of this fixture runs. Any thread that reads it while
// the hold flag is up is parked here until the flag drops.
std::uint64_t test_tick_clock() {
  if (g_hold_worker.load()) {
    // Counted up before the loop and down after it, so a count of 1 means that a thread is held or
    // about to enter the loop and has read no time yet.
    ++g_held;
    while (g_hold_worker.load()) Sleep(1);
    --g_held;
  }
  // Read after the hold, not before it: a reading that was parked returns the time as moved on in
  // the meantime.
  return g_now_ms.load();
}

std::uint32_t this_thread() { return static_cast<std::uint32_t>(GetCurrentThreadId()); }

// Treats events.bin as a bare array of ProfilerEvent records with no header. The division drops an
// incomplete record at the end, and an empty file gives an empty list without calling memcpy.
std::vector<ProfilerEvent> read_events(const fs::path& file) {
  const std::string bytes = read_file(file);
  std::vector<ProfilerEvent> events(bytes.size() / sizeof(ProfilerEvent));
  if (!events.empty()) std::memcpy(events.data(), bytes.data(), events.size() * sizeof(ProfilerEvent));
  return events;
}

// Keeps the order of the file, so the first test can pair the i-th round trip with the i-th
// execution.
std::vector<ProfilerEvent> of_type(const std::vector<ProfilerEvent>& events, std::uint32_t type) {
  std::vector<ProfilerEvent> found;
  std::copy_if(events.begin(), events.end(), std::back_inserter(found),
               [&](const ProfilerEvent& event) { return event.type == type; });
  return found;
}

// What tells one capture from another: the generation stamped on its events, and the folder its
// files are written to.
struct CaptureRun {
  std::uint32_t generation = 0;
  fs::path folder;
};

class PresentProfiling : public ::testing::TestWithParam<ExecutionMode> {
 protected:
  void SetUp() override { set_profiler_tick_clock_for_testing(&test_tick_clock); }
  // The hold is lifted first, because a worker parked in the clock cannot leave it by itself, and
  // a failed assertion may have ended the test with the flag still up. The test clock is taken out
  // only after the worker has been stopped.
  void TearDown() override {
    g_hold_worker = false;
    stop_profiler_worker(profiler_);
    set_profiler_tick_clock_for_testing(nullptr);
  }

  bool worker_mode() const { return GetParam() == ExecutionMode::Worker; }

  // A worker whose Presentation module is on or off; Frontend keeps a worker
  // running either way.
  void start_profiler(bool presentation) {
    ProfilerOptions options;
    options.modules[static_cast<std::size_t>(ProfilerModule::Frontend)] = kProfilingOn;
    options.modules[static_cast<std::size_t>(ProfilerModule::Presentation)] =
        presentation ? kProfilingOn : kProfilingOff;
    start_profiler_session(profiler_, folder_.path().wstring().c_str(), options);
    // A new worker numbers its captures from 1 again.
    last_generation_ = 0;
    ASSERT_TRUE(profiler_.has_worker());
  }

  // The factory hands state_ to the fake back end, so a test can steer the back end and read its
  // counters from outside the session.
  SessionConfig config() {
    SessionConfig c;
    c.mode = GetParam();
    c.backend_factory = fake_backend_factory(state_);
    return c;
  }

  // Polls `done` while waking the worker; false after a generous bound, so a
  // broken path fails instead of hanging. Safe on any thread.
  bool wait_until(const std::function<bool()>& done) {
    // Each pass sleeps at least about a millisecond, which puts the bound at 20 seconds or more.
    // Waking the worker in each pass keeps the wait from depending on the worker's own rhythm.
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      wake_profiler_worker_for_testing(profiler_);
      Sleep(1);
    }
    // One more look, for a condition that came true during the last sleep.
    return done();
  }

  // Derives the request path from the session's description file: session-x.json gives
  // session-x.request. Comparing rfind at position 0 with 0 is a test for the prefix.
  fs::path request_file() const {
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("session-", 0) == 0 && entry.path().extension() == ".json")
        return fs::path(entry.path()).replace_extension(".request");
    }
    // With no session file the caller still gets a usable path; begin_capture then reports failure
    // if no new generation appears within its bound.
    return folder_.path() / "no-session.request";
  }

  std::vector<fs::path> capture_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder_.path()))
      if (entry.path().filename().string().rfind("capture-", 0) == 0) found.push_back(entry.path());
    return found;
  }

  // Requests a capture and returns once producers may record into it.
  std::optional<CaptureRun> begin_capture() {
    // Both the generation and the folder list are noted before the request is written, since the
    // new capture is recognised only by how it differs from them.
    const std::uint32_t previous = last_generation_;
    const std::vector<fs::path> before = capture_folders();
    write_file(request_file(), "5");
    // Zero means that no capture runs. The comparison with the previous generation keeps a capture
    // that has only just ended from being taken for the new one.
    if (!wait_until([&] {
          const std::uint32_t now = profiler_.generation();
          return now != 0 && now != previous;
        }))
      return std::nullopt;
    CaptureRun run{profiler_.generation(), {}};
    // The capture's folder is the one that was not there before the request. If none has appeared
    // the run is unusable, and the caller gets nullopt.
    for (const fs::path& folder : capture_folders())
      if (std::find(before.begin(), before.end(), folder) == before.end()) run.folder = folder;
    if (run.folder.empty()) return std::nullopt;
    last_generation_ = run.generation;
    return run;
  }

  // Lets the capture's time pass; its events once the worker has written them.
  std::optional<std::vector<ProfilerEvent>> end_capture(const CaptureRun& run) {
    // No test waits six real seconds: the clock jumps, for the first capture from 1000000 to
    // 1006000, and the worker sees it at its next reading.
    g_now_ms += 6000;
    // capture.json takes its name only once complete.
    if (!wait_until([&] { return !read_file(run.folder / "capture.json").empty(); })) return std::nullopt;
    return read_events(run.folder / "events.bin");
  }

  // Ends the running capture and starts the next: producers see a new
  // generation. Called on whatever thread the test needs it on.
  bool restart_capture(const CaptureRun& running, CaptureRun& next,
                       std::optional<std::vector<ProfilerEvent>>& ended) {
    // The old capture must be over before the next is requested. Its events go out through `ended`
    // even if the next one fails to start, while `next` is written only on success.
    ended = end_capture(running);
    const std::optional<CaptureRun> started = begin_capture();
    if (!ended || !started) return false;
    next = *started;
    return true;
  }

  Operation present(Session& session) {
    Present record;
    record.header = session.make_command_header();
    return Operation{std::in_place_index<kAlternativeIndex<Present>>, record};
  }

  Operation recording(Session& session) {
    Recording record;
    record.header = session.make_command_header();
    return Operation{std::in_place_index<kAlternativeIndex<Recording>>, record};
  }

  // Notes the thread that executes Presents.
  void watch_present_thread() {
    // The fake back end calls this on whichever thread executes, which in Worker mode is not the
    // test's own; hence the atomic.
    state_->on_execute = [this](const Operation& operation) {
      if (std::holds_alternative<Present>(operation)) present_thread_ = this_thread();
    };
  }

  // Declared before the profiler, so it is destroyed after it.
  ScratchFolder folder_;
  Profiler profiler_;
  std::shared_ptr<FakeBackendState> state_ = std::make_shared<FakeBackendState>();
  std::uint32_t last_generation_ = 0;
  std::atomic<std::uint32_t> present_thread_{0};
};

// Runs every test of the fixture once per mode; the lambda ends the test names in /Worker or
// /Inline.
INSTANTIATE_TEST_SUITE_P(Modes, PresentProfiling, ::testing::Values(ExecutionMode::Worker, ExecutionMode::Inline),
                         [](const auto& info) { return info.param == ExecutionMode::Worker ? "Worker" : "Inline"; });

// Two Presents should leave two events each, one from either side, and the Recordings none, which
// makes exactly four. The events are then matched by the count they carry.
TEST_P(PresentProfiling, EachPresentIsTimedAroundTheRoundTripAndAroundItsExecution) {
  start_profiler(true);
  Session session(config());
  session.set_execution_profiling(&profiler_);
  watch_present_thread();
  const std::optional<CaptureRun> capture = begin_capture();
  ASSERT_TRUE(capture);

  EXPECT_EQ(session.round_trip(present(session), {}).status, kReplySuccess);
  // Can be read here because the round trip returns only after the Present has been executed.
  const std::uint32_t executing_thread = present_thread_.load();
  // Other round trips and asynchronous work are not Presents.
  session.round_trip(recording(session), {});
  session.record_async(recording(session), {});
  EXPECT_EQ(session.round_trip(present(session), {}).status, kReplySuccess);
  EXPECT_EQ(session.present_round_trips(), 2u);

  const auto events = end_capture(*capture);
  ASSERT_TRUE(events);
  const std::vector<ProfilerEvent> trips = of_type(*events, kPresentRoundTripEventType);
  const std::vector<ProfilerEvent> executions = of_type(*events, kPresentExecutionEventType);
  EXPECT_EQ(events->size(), 4u);
  ASSERT_EQ(trips.size(), 2u);
  ASSERT_EQ(executions.size(), 2u);
  if (worker_mode()) {
    // In Worker mode the two spans come from different threads; in Inline mode the caller executes
    // the Present itself.
    EXPECT_NE(executing_thread, this_thread());
  } else {
    EXPECT_EQ(executing_thread, this_thread());
  }
  for (std::uint64_t i = 0; i < 2; ++i) {
    const ProfilerEvent& trip = trips[i];
    const ProfilerEvent& execution = executions[i];
    for (const ProfilerEvent* event : {&trip, &execution}) {
      EXPECT_EQ(event->value, session.identity_domain().session);
      // The count starts at 1 and is the same on both sides, which is what ties a round trip to
      // its execution.
      EXPECT_EQ(event->value2, i + 1);
      EXPECT_EQ(event->kind, kProfilerKindCpuSpan);
      EXPECT_EQ(event->extra, 0u);
      EXPECT_EQ(event->generation, capture->generation);
      EXPECT_EQ(event->reserved, 0u);
    }
    EXPECT_EQ(trip.thread, this_thread());
    EXPECT_EQ(execution.thread, executing_thread);
    // The execution happens within the round trip that waits for it.
    EXPECT_LE(trip.qpc, execution.qpc) << i;
    // The ends are compared as well as the starts: an execution from 110 lasting 30 ends at 140,
    // within a round trip from 100 lasting 50.
    EXPECT_LE(execution.qpc + execution.duration, trip.qpc + trip.duration) << i;
  }
}

// Starts the profiler by hand because start_profiler turns on other modules; here only IR and
// Rules are switched on.
TEST_P(PresentProfiling, TheContextTimesItsChecksAdmissionAndCommit) {
  ProfilerOptions options;
  options.modules[static_cast<std::size_t>(ProfilerModule::IR)] = kProfilingOn;
  options.modules[static_cast<std::size_t>(ProfilerModule::Rules)] = kProfilingOn;
  start_profiler_session(profiler_, folder_.path().wstring().c_str(), options);
  last_generation_ = 0;
  ASSERT_TRUE(profiler_.has_worker());
  Session session(config());
  session.set_execution_profiling(&profiler_);
  std::atomic<std::uint32_t> executing_thread{0};
  // The hook refers to a local declared after the session, which is why the session is closed
  // explicitly before the test ends.
  state_->on_execute = [&](const Operation&) { executing_thread = this_thread(); };
  const std::optional<CaptureRun> capture = begin_capture();
  ASSERT_TRUE(capture);
  EXPECT_EQ(session.round_trip(recording(session), {}).status, kReplySuccess);
  const auto events = end_capture(*capture);
  ASSERT_TRUE(events);
  session.close();

  // The command's check and reply check, its admission and commit.
  const std::vector<ProfilerEvent> checks = of_type(*events, kContextCheckEventType);
  const std::vector<ProfilerEvent> rules = of_type(*events, kContextRulesEventType);
  EXPECT_EQ(checks.size(), 2u);
  EXPECT_EQ(rules.size(), 2u);
  for (const std::vector<ProfilerEvent>* spans : {&checks, &rules}) {
    for (const ProfilerEvent& event : *spans) {
      EXPECT_EQ(event.kind, kProfilerKindCpuSpan);
      // Unlike the Present spans, these carry neither a session number nor a count, and they
      // belong to the executing thread in both modes.
      EXPECT_EQ(event.value, 0u);
      EXPECT_EQ(event.value2, 0u);
      EXPECT_EQ(event.generation, capture->generation);
      EXPECT_EQ(event.thread, executing_thread.load());
    }
  }
}

// Each case takes away one of the three things a profiled Present needs: the module, the capture
// or the profiler. The Present must still succeed and run, but is neither counted nor timed.
TEST_P(PresentProfiling, WithoutARunningPresentationCaptureAPresentIsAnOrdinaryRoundTrip) {
  const struct {
    const char* name;
    bool presentation;
    bool hand_over;
    bool capture;
  } kCases[] = {
      {"Presentation module off", false, true, true},
      {"no capture running", true, true, false},
      {"no profiler handed over", true, false, true},
  };
  for (const auto& c : kCases) {
    start_profiler(c.presentation);
    Session session(config());
    if (c.hand_over) session.set_execution_profiling(&profiler_);
    std::optional<CaptureRun> capture;
    if (c.capture) {
      capture = begin_capture();
      ASSERT_TRUE(capture) << c.name;
    }
    EXPECT_EQ(session.round_trip(present(session), {}).status, kReplySuccess) << c.name;
    EXPECT_EQ(session.present_round_trips(), 0u) << c.name;
    EXPECT_EQ(state_->executed.load(), 1u) << c.name;
    if (capture) {
      const auto events = end_capture(*capture);
      ASSERT_TRUE(events) << c.name;
      EXPECT_TRUE(events->empty()) << c.name;
    }
    session.close();
    stop_profiler_worker(profiler_);
    // The state is shared by all cases, so the count of executed operations must start at 0 for
    // each.
    state_->executed = 0;
  }
}

// The first Present takes the counter from one below the maximum to the maximum and is profiled.
// The second still runs, but leaves the counter alone and adds no event, so two events remain.
TEST_P(PresentProfiling, TheLastCountIsProfiledOnceAndLaterPresentsAreOrdinary) {
  start_profiler(true);
  Session session(config());
  session.set_execution_profiling(&profiler_);
  SessionTesting::set_present_round_trips(session, kLastCount - 1);
  const std::optional<CaptureRun> capture = begin_capture();
  ASSERT_TRUE(capture);
  session.round_trip(present(session), {});
  EXPECT_EQ(session.present_round_trips(), kLastCount);
  EXPECT_EQ(session.round_trip(present(session), {}).status, kReplySuccess);
  EXPECT_EQ(session.present_round_trips(), kLastCount);
  EXPECT_EQ(state_->executed.load(), 2u);

  const auto events = end_capture(*capture);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  for (const ProfilerEvent& event : *events) {
    EXPECT_TRUE(event.type == kPresentRoundTripEventType || event.type == kPresentExecutionEventType)
        << event.type;
    EXPECT_EQ(event.value2, kLastCount);
  }
}

// A capture restarted while a Present is under way files nothing of it under
// the new generation; what was timed entirely within the old one stays there.
TEST_P(PresentProfiling, ACaptureRestartedDuringThePresentKeepsOnlyWhatFinishedBeforeIt) {
  enum class Restart { BeforeExecution, AfterExecution };
  const struct {
    const char* name;
    Restart when;
    std::size_t executions_in_first;
  } kCases[] = {
      {"restarted before the Present runs", Restart::BeforeExecution, 0},
      {"restarted after it ran, before the round trip returns", Restart::AfterExecution, 1},
  };
  for (const auto& c : kCases) {
    start_profiler(true);
    // Lets the restart happen once. The hooks fire again for later chunks, and exchange turns the
    // flag off on the first call that finds it set.
    std::atomic<bool> armed{false};
    CaptureRun running;
    CaptureRun next;
    std::optional<std::vector<ProfilerEvent>> first;
    std::atomic<bool> restarted{false};
    auto restart = [&] {
      if (armed.exchange(false)) restarted = restart_capture(running, next, first);
    };

    // After execution: once the Present's chunk has run, before the consumer
    // reports it consumed.
    struct Hooks {
      std::function<void()> after_chunk;
    } hooks{[&] {
      if (c.when == Restart::AfterExecution) restart();
    }};
    SessionConfig with = config();
    // The hooks are declared before the session and so outlive it, which the bare pointer needs.
    with.hook_context = &hooks;
    with.begin_hook = [](StreamActivityToken& out, void*, std::uint32_t) {
      out = StreamActivityToken{};
      out.words[2] = 1;
    };
    with.end_hook = [](void* context, std::uint32_t activity, std::uint64_t, StreamActivityToken) {
      if (activity == kActivityRunChunk) static_cast<Hooks*>(context)->after_chunk();
    };
    // Before execution: an asynchronous operation that goes out in the same
    // chunk, ahead of the Present.
    state_->on_execute = [&](const Operation& operation) {
      if (c.when == Restart::BeforeExecution && std::holds_alternative<Recording>(operation)) restart();
    };

    Session session(std::move(with));
    session.set_execution_profiling(&profiler_);
    const std::optional<CaptureRun> started = begin_capture();
    ASSERT_TRUE(started) << c.name;
    // Filled in before `armed` is set, because the hook may run on the consumer's thread and reads
    // `running` as soon as it sees the flag.
    running = *started;
    armed = true;
    if (c.when == Restart::BeforeExecution) session.record_async(recording(session), {});
    EXPECT_EQ(session.round_trip(present(session), {}).status, kReplySuccess) << c.name;
    ASSERT_TRUE(restarted.load()) << c.name;
    EXPECT_EQ(session.present_round_trips(), 1u) << c.name;
    // The next Present is timed under the new generation.
    session.round_trip(present(session), {});

    ASSERT_TRUE(first) << c.name;
    // The round trip began under the old generation and ended under the new one, so it is filed
    // under neither.
    EXPECT_EQ(of_type(*first, kPresentRoundTripEventType).size(), 0u) << c.name;
    const std::vector<ProfilerEvent> executions = of_type(*first, kPresentExecutionEventType);
    ASSERT_EQ(executions.size(), c.executions_in_first) << c.name;
    for (const ProfilerEvent& event : executions) EXPECT_EQ(event.value2, 1u) << c.name;

    const auto second = end_capture(next);
    ASSERT_TRUE(second) << c.name;
    // Only the second Present is here, with count 2. The interrupted one used up count 1 although
    // its round trip left no event.
    ASSERT_EQ(second->size(), 2u) << c.name;
    for (const ProfilerEvent& event : *second) {
      EXPECT_EQ(event.value2, 2u) << c.name;
      EXPECT_EQ(event.generation, next.generation) << c.name;
    }
    session.close();
    stop_profiler_worker(profiler_);
  }
}

// Each side writes its own ring: with one ring full, only the other's event
// survives, and the capture counts the one dropped.
TEST_P(PresentProfiling, TheRoundTripWritesTheGameRingAndTheExecutionTheOther) {
  const struct {
    std::uint32_t full_ring;
    std::uint32_t surviving_type;
  } kCases[] = {
      {kProfilerGameRing, kPresentExecutionEventType},
      {kProfilerExecutionRing, kPresentRoundTripEventType},
  };
  // Exactly as many fillers as the ring takes while undrained: all 8192 survive, and the next
  // event pushed into that ring is the one dropped.
  constexpr std::uint32_t kRingSlots = 8192;
  constexpr std::uint32_t kFillerType = 23;  // a Presentation instant
  for (const auto& c : kCases) {
    start_profiler(true);
    Session session(config());
    session.set_execution_profiling(&profiler_);
    const std::optional<CaptureRun> capture = begin_capture();
    ASSERT_TRUE(capture) << c.full_ring;

    // Raised only after the capture has begun, since starting one needs a running worker.
    g_hold_worker = true;
    // Without this wait the worker could still drain some fillers and make room for the event that
    // should be dropped.
    ASSERT_TRUE(wait_until([] { return g_held.load() == 1; })) << c.full_ring;
    ProfilerEvent filler{};
    filler.kind = kProfilerKindInstant;
    filler.type = kFillerType;
    for (std::uint32_t i = 0; i < kRingSlots; ++i)
      push_profiler_event(profiler_, c.full_ring, filler, capture->generation);
    session.round_trip(present(session), {});
    // The worker must run again before end_capture, which waits for it to write the files.
    g_hold_worker = false;

    const auto events = end_capture(*capture);
    ASSERT_TRUE(events) << c.full_ring;
    EXPECT_EQ(of_type(*events, kFillerType).size(), kRingSlots) << c.full_ring;
    const std::vector<ProfilerEvent> surviving = of_type(*events, c.surviving_type);
    EXPECT_EQ(surviving.size(), 1u) << c.full_ring;
    EXPECT_EQ(events->size(), kRingSlots + 1) << c.full_ring;
    const std::string description = read_file(capture->folder / "capture.json");
    // The comma is part of the search text so that a count such as 12 does not pass for 1.
    EXPECT_NE(description.find("\"dropped\":1,"), std::string::npos) << description;
    session.close();
    stop_profiler_worker(profiler_);
  }
}

}  // namespace
}  // namespace vorla::ir

// The profiler under Wine: its worker, session and request files, captures,
// and what producers may and may not record.

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/core/profiler/profiler.h"
#include "runtime/core/profiler/profiler_ring.h"
#include "runtime/core/profiler/profiler_testing.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// --- The log, written to a file of this test program --------------------------

// Every message gets a time of its own, so that identical lines are never
// folded into one.
uint64_t spaced_log_clock() {
  // Steps of five seconds exceed the one second within which the log holds back a repeated error.
  // Atomic, because the worker and the test thread may both log.
  static std::atomic<uint64_t> now{0};
  return now += 5000;
}

// The first call also sets up the log, which is why SetUp calls it and ignores the answer. The
// static initialiser runs once per program, and the folder is deliberately not freed, so its
// destructor cannot run while something still logs.
const fs::path& log_file() {
  static const ScratchFolder* folder = [] {
    auto* made = new ScratchFolder();  // lives as long as the program
    const fs::path log = made->path() / "VORLA.log";
    configure_logging(nullptr, log.wstring().c_str(), made->path().wstring().c_str());
    set_log_clock_for_testing(&spaced_log_clock);
    return made;
  }();
  static const fs::path log = folder->path() / "VORLA.log";
  return log;
}

// Tests take this as a mark before they act, so that lines of earlier tests in the shared log are
// not counted. A log that does not exist yet has size 0.
size_t log_size() {
  std::error_code error;
  const auto size = fs::file_size(log_file(), error);
  return error ? 0 : static_cast<size_t>(size);
}

// Lines of the log written after `offset` that contain `text`.
size_t log_count_since(size_t offset, const std::string& text) {
  const std::string all = fs::exists(log_file()) ? read_file(log_file()) : std::string();
  size_t count = 0;
  // The search goes on behind each match, so matches do not overlap.
  for (size_t at = all.find(text, std::min(offset, all.size())); at != std::string::npos;
       at = all.find(text, at + text.size()))
    ++count;
  return count;
}

// --- The worker's clock ------------------------------------------------------

std::atomic<uint64_t> g_now_ms{1000000};
// While set, the worker stops inside its next clock reading: the rings then
// fill without being drained.
std::atomic<bool> g_hold_worker{false};
// Number of threads parked in the clock. A test must see this above 0 before it relies on the
// rings staying undrained, because setting the flag alone does not stop a worker that is busy
// elsewhere.
std::atomic<int> g_held{0};
// Lets a test wait until the worker has looked at the time again instead of guessing with a sleep.
std::atomic<uint64_t> g_clock_reads{0};

// The worker calls this in place of the real clock. One function serves all profilers in the
// process, so a hold stops each worker that reads the time, and moving the time moves it for all
// of them.
uint64_t test_tick_clock() {
  ++g_clock_reads;
  if (g_hold_worker.load()) {
    ++g_held;
    while (g_hold_worker.load()) Sleep(1);
    --g_held;
  }
  // Read after the hold, so a released worker gets the time as it is now and not as it was when it
  // was stopped.
  return g_now_ms.load();
}

// --- Reading captures ----------------------------------------------------------

// A one-line JSON file written by the profiler.
nlohmann::ordered_json read_json(const fs::path& path) {
  const std::string text = read_file(path);
  // Turns an unreadable file into a test failure with its path; parsing the empty text would throw
  // instead.
  if (text.empty()) {
    ADD_FAILURE() << "empty or unreadable: " << path.string();
    return {};
  }
  return nlohmann::ordered_json::parse(text);
}

template <typename T>
T field(const std::string& bytes, size_t at) {
  // Copied and not cast, because a position in the string need not be aligned for T. The caller
  // makes sure that sizeof(T) bytes follow.
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// A record of events.bin, read field by field at its documented offsets.
ProfilerEvent decode_event(const std::string& bytes, size_t at) {
  // Four 8-byte fields and six 4-byte fields make up the 56 bytes. Reading each at a written-out
  // offset means that a reordered struct fails the tests, where copying the whole struct would
  // hide the change.
  ProfilerEvent event;
  event.qpc = field<uint64_t>(bytes, at + 0);
  event.duration = field<uint64_t>(bytes, at + 8);
  event.value = field<uint64_t>(bytes, at + 16);
  event.value2 = field<uint64_t>(bytes, at + 24);
  event.kind = field<uint32_t>(bytes, at + 32);
  event.type = field<uint32_t>(bytes, at + 36);
  event.thread = field<uint32_t>(bytes, at + 40);
  event.extra = field<uint32_t>(bytes, at + 44);
  event.generation = field<uint32_t>(bytes, at + 48);
  event.reserved = field<uint32_t>(bytes, at + 52);
  return event;
}

void expect_same_event(const ProfilerEvent& got, const ProfilerEvent& want, uint32_t generation) {
  EXPECT_EQ(got.qpc, want.qpc);
  EXPECT_EQ(got.duration, want.duration);
  EXPECT_EQ(got.value, want.value);
  EXPECT_EQ(got.value2, want.value2);
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.thread, want.thread);
  EXPECT_EQ(got.extra, want.extra);
  // The generation is compared with the argument and not with want, because make_event puts a
  // wrong one in on purpose that the push has to replace.
  EXPECT_EQ(got.generation, generation);
  EXPECT_EQ(got.reserved, 0u);
}

// The file size is kept beside the events because bytes of an incomplete last record would not
// show up in the vector.
struct Capture {
  fs::path folder;
  std::vector<ProfilerEvent> events;
  uint64_t file_bytes = 0;
  nlohmann::ordered_json description;
};

// Expects a finished capture, meaning that capture.json is already there; end_capture waits for
// that before calling it.
Capture read_capture(const fs::path& folder) {
  Capture capture;
  capture.folder = folder;
  const std::string bytes = read_file(folder / "events.bin");
  capture.file_bytes = bytes.size();
  for (size_t at = 0; at + sizeof(ProfilerEvent) <= bytes.size(); at += sizeof(ProfilerEvent))
    capture.events.push_back(decode_event(bytes, at));
  const std::string text = read_file(folder / "capture.json");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line ending with a line feed";
  capture.description = nlohmann::ordered_json::parse(text);
  return capture;
}

// The prefix "session-" matches the session file and its request file alike, so callers that want
// one of them also look at the extension. The order of the entries is not defined.
std::vector<fs::path> entries_starting_with(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  return found;
}

// capture.json is there and readable. Wine's rename holds the new name open
// for a moment after it appears, so a reader may briefly be refused.
bool capture_finished(const fs::path& folder) {
  return !read_file(folder / "capture.json").empty();
}

size_t threads_of_this_process() {
  // A thread snapshot covers the whole system, so the entries have to be filtered by owner below.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  size_t count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

// The request file that the session file in `folder` names.
fs::path request_file_in(const fs::path& folder) {
  for (const fs::path& path : entries_starting_with(folder, "session-")) {
    // A request file waiting in the folder shares the prefix but holds no JSON.
    if (path.extension() != ".json") continue;
    const nlohmann::ordered_json session = read_json(path);
    // The session file names the request file without a folder, so the name is joined to the one
    // the session lies in.
    return folder / session["request"].get<std::string>();
  }
  ADD_FAILURE() << "no session file";
  return folder / "missing.request";
}

// The modules stay on inherit, so with the pipeline on all seven record and the mask is 0x7F.
ProfilerOptions pipeline_on() {
  ProfilerOptions options;
  options.pipeline = 1;
  return options;
}

// Derives the fields from value by different rules, so that swapped or lost fields show up in a
// comparison. The inverted value2 also fills the upper 32 bits, which a truncated copy would lose.
ProfilerEvent make_event(uint32_t type, uint64_t value) {
  ProfilerEvent event{};
  event.qpc = 5000 + value;
  event.duration = 10 + value;
  event.value = value;
  event.value2 = ~value;
  event.kind = kProfilerKindCpuSpan;
  event.type = type;
  event.thread = 0x1234;
  event.extra = static_cast<uint32_t>(value * 3);
  event.generation = 0xFFFF;  // the push writes the real one
  event.reserved = 0xABCD;
  return event;
}

uint32_t this_thread() { return static_cast<uint32_t>(GetCurrentThreadId()); }

class ProfilerTest : public ::testing::Test {
 protected:
  // Both steps come before a session starts: the log must be in place for the worker's messages,
  // and the worker should see the test clock from its first reading on.
  void SetUp() override {
    log_file();
    set_profiler_tick_clock_for_testing(&test_tick_clock);
  }
  void TearDown() override {
    // Released before the stop, because a worker parked in test_tick_clock could not leave its
    // loop to end.
    g_hold_worker = false;
    stop_profiler_worker(profiler_);
    // Restored after the worker has been stopped, so that it does not change clocks in the middle
    // of its run.
    set_profiler_tick_clock_for_testing(nullptr);
  }

  void start(const ProfilerOptions& options) {
    start_profiler_session(profiler_, folder_.path().wstring().c_str(), options);
  }

  // Polls `done` while waking the worker; false after a generous bound so a
  // broken worker fails the test instead of hanging it.
  bool wait_until(const std::function<bool()>& done) {
    // 20000 rounds of at least a millisecond bound the wait at about 20 seconds or more. The
    // predicate runs many times, so it must bear repetition. The wake reaches profiler_ alone; a
    // test with a second profiler has to wake that one itself.
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      wake_profiler_worker_for_testing(profiler_);
      Sleep(1);
    }
    return done();
  }

  fs::path session_file() {
    const auto found = entries_starting_with(folder_.path(), "session-");
    for (const fs::path& path : found)
      if (path.extension() == ".json") return path;
    // An empty path tells the caller that no session is announced.
    return {};
  }

  fs::path request_file() { return request_file_in(folder_.path()); }

  // Writes a request and waits until the worker took it away.
  void request(const std::string& text) {
    const fs::path path = request_file();
    write_file(path, text);
    // The file disappears before the worker has judged its content, so this shows that the request
    // was taken, not that it was accepted.
    ASSERT_TRUE(wait_until([&] { return !fs::exists(path); })) << "request not taken: " << text;
  }

  // Asks for a capture and answers its generation once producers may record.
  uint32_t begin_capture(uint32_t seconds) {
    // Call this while no capture runs: the generation is nonzero during a capture, so the wait
    // would otherwise end at once with the old one. The capture's time does not pass by itself,
    // since the clock moves only when a test moves it.
    write_file(request_file(), std::to_string(seconds));
    EXPECT_TRUE(wait_until([&] { return profiler_.generation() != 0; })) << "capture not started";
    return profiler_.generation();
  }

  // Lets the capture's time pass and reads what it wrote.
  Capture end_capture(uint32_t seconds, uint32_t generation) {
    // For 2 seconds the clock jumps by 2000 ms, which the worker notices at its next reading, so
    // no real time has to pass.
    g_now_ms += uint64_t{seconds} * 1000;
    std::optional<fs::path> done;
    EXPECT_TRUE(wait_until([&] {
      for (const fs::path& folder : entries_starting_with(folder_.path(), "capture-")) {
        if (!capture_finished(folder)) continue;
        const auto json = read_json(folder / "capture.json");
        // Captures of earlier requests stay in the folder, so the right one is found by its
        // generation and not by being there.
        if (json["generation"] == generation) done = folder;
      }
      return done.has_value();
    })) << "capture " << generation << " never finished";
    // After a timeout the caller gets an empty capture and fails on its content.
    return done ? read_capture(*done) : Capture{};
  }

  ScratchFolder folder_;
  // Declared after folder_, so it is destroyed first, while the folder it writes into still
  // exists.
  Profiler profiler_;
};

TEST_F(ProfilerTest, NoWorkerThreadOrSessionFileWithoutAnEnabledModuleOrAFolder) {
  ProfilerOptions every_module_off = pipeline_on();
  // An explicit off on each module outweighs the pipeline being on, so nothing is left to record.
  every_module_off.modules.fill(kProfilingOff);
  const ProfilerOptions inherit_from_off{};
  const size_t threads_before = threads_of_this_process();
  ASSERT_GT(threads_before, 0u);

  const struct {
    const char* name;
    ProfilerOptions options;
    const wchar_t* folder;
  } kCases[] = {
      {"every module off", every_module_off, folder_.path().c_str()},
      {"modules inherit an off pipeline", inherit_from_off, folder_.path().c_str()},
      {"empty folder", pipeline_on(), L""},
      {"no folder", pipeline_on(), nullptr},
  };
  for (const auto& c : kCases) {
    start_profiler_session(profiler_, c.folder, c.options);
    EXPECT_FALSE(profiler_.has_worker()) << c.name;
    // Counting the threads of the process shows that none was started, independently of what
    // has_worker answers.
    EXPECT_EQ(threads_of_this_process(), threads_before) << c.name;
    EXPECT_TRUE(fs::is_empty(folder_.path())) << c.name;
    // Recording is a no-op without a worker.
    push_profiler_event(profiler_, 0, make_event(0, 1), 1);
    record_profiler_event(profiler_, 0, 9, 1);
    const ProfilerScopeHooks hooks = profiler_scope_hooks(profiler_);
    // Empty hooks let a caller skip its scopes with a null check.
    EXPECT_EQ(hooks.profiler, nullptr);
    EXPECT_EQ(hooks.begin, nullptr);
    EXPECT_EQ(hooks.end, nullptr);
  }

  // The same count sees the worker when there is one.
  start(pipeline_on());
  ASSERT_TRUE(profiler_.has_worker());
  EXPECT_EQ(threads_of_this_process(), threads_before + 1);
  stop_profiler_worker(profiler_);
  EXPECT_FALSE(profiler_.has_worker());
  // Waits, because an ended thread may still be listed for a moment.
  EXPECT_TRUE(wait_until([&] { return threads_of_this_process() == threads_before; }));
}

TEST_F(ProfilerTest, UnusableFolderDisablesProfilingWithOneLine) {
  write_file(folder_ / "plain-file", "x");
  const struct {
    const char* name;
    std::wstring folder;
  } kCases[] = {
      {"relative", L"profiles"},
      {"drive-relative", L"C:profiles"},
      {"missing", (folder_ / "missing").wstring()},
      {"a file", (folder_ / "plain-file").wstring()},
  };
  for (const auto& c : kCases) {
    // Marked anew for each case, so that "exactly one line" means one per refused folder.
    const size_t offset = log_size();
    start_profiler_session(profiler_, c.folder.c_str(), pipeline_on());
    EXPECT_FALSE(profiler_.has_worker()) << c.name;
    EXPECT_EQ(log_count_since(
                  offset, "Profiler disabled: profiling directory must exist and be absolute"),
              1u)
        << c.name;
  }
  EXPECT_TRUE(entries_starting_with(folder_.path(), "session-").empty());
}

TEST_F(ProfilerTest, SessionFileAnnouncesTheRequestFileUntilTheWorkerStops) {
  start(pipeline_on());
  ASSERT_TRUE(profiler_.has_worker());
  const fs::path session = session_file();
  ASSERT_FALSE(session.empty());
  const std::string name = session.filename().string();
  const std::string prefix = "session-" + std::to_string(GetCurrentProcessId()) + "-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  const std::string stem = session.stem().string();
  // After the pid there must be a further part with a digit in it; its value is left open.
  EXPECT_NE(stem.find_first_of("0123456789", prefix.size()), std::string::npos);

  const std::string text = read_file(session);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  // The two 32-bit halves form the creation time. Windows reuses process ids, so a reader needs
  // both pid and creation time to know which process wrote the file.
  const uint64_t creation_ticks =
      (uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
  EXPECT_EQ(json["schema"], "vorla-profile-session-v1");
  EXPECT_EQ(json["pid"], GetCurrentProcessId());
  EXPECT_EQ(json["process_creation_ticks"], creation_ticks);
  // Both files share one stem, as in session-77-991.json and session-77-991.request.
  EXPECT_EQ(json["request"], stem + ".request");

  // A second session on the same profiler replaces the first worker.
  start(pipeline_on());
  ASSERT_TRUE(profiler_.has_worker());
  // The first session's file is gone and one file remains, so the second session runs under a new
  // name.
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(entries_starting_with(folder_.path(), "session-").size(), 1u);

  stop_profiler_worker(profiler_);
  EXPECT_TRUE(entries_starting_with(folder_.path(), "session-").empty());
}

TEST_F(ProfilerTest, RequestOutsideOneToThirtySecondsIsRemovedAndRejected) {
  start(pipeline_on());
  // "text" and the empty request parse as 0 and "  -5 seconds" as -5; 0 and 31 lie directly beside
  // the accepted range.
  for (const char* text : {"0", "31", "-1", "text", "", "  -5 seconds"}) {
    const size_t offset = log_size();
    request(text);
    const std::string rejected = "Profiler request rejected: duration must be 1..30 seconds";
    // The file goes before the line is written.
    EXPECT_TRUE(wait_until([&] { return log_count_since(offset, rejected) > 0; }));
    EXPECT_EQ(log_count_since(offset, rejected), 1u) << "\"" << text << "\"";
    // A rejected request must not start a capture, not even for a moment that leaves a folder
    // behind, as the check after the loop confirms.
    EXPECT_EQ(profiler_.generation(), 0u);
  }
  EXPECT_TRUE(entries_starting_with(folder_.path(), "capture-").empty());
}

TEST_F(ProfilerTest, OneAndThirtySecondsAreAcceptedAndAnEmptyCaptureHasNoBytes) {
  ProfilerOptions options;
  // The pipeline stays off here and two modules are switched on by themselves: bit 0 and bit 6
  // give the mask 0x41.
  options.modules[static_cast<size_t>(ProfilerModule::Frontend)] = kProfilingOn;
  options.modules[static_cast<size_t>(ProfilerModule::Presentation)] = kProfilingOn;
  start(options);
  uint32_t expected_generation = 1;
  for (uint32_t seconds : {1u, 30u}) {
    const uint32_t generation = begin_capture(seconds);
    EXPECT_EQ(generation, expected_generation++);
    // Not yet: one millisecond of the requested time is left when the
    // worker has looked at its clock twice more.
    g_now_ms += uint64_t{seconds} * 1000 - 1;
    const uint64_t reads = g_clock_reads.load();
    // A reading is counted before the worker has acted on it. The second one shows that it got
    // past the first with the new time and still kept the capture open.
    ASSERT_TRUE(wait_until([&] { return g_clock_reads.load() >= reads + 2; }));
    EXPECT_EQ(profiler_.generation(), generation);
    // The step of 1000 ms is more than the single millisecond left. For the 30 second request the
    // clock stands at 29999 ms before it and at 30999 ms after it.
    const Capture capture = end_capture(1, generation);
    EXPECT_EQ(capture.file_bytes, 0u);
    EXPECT_EQ(capture.description["bytes"], 0);
    EXPECT_EQ(capture.description["requested_seconds"], seconds);
    EXPECT_EQ(capture.description["module_mask"], 0x41);
    EXPECT_EQ(profiler_.generation(), 0u);
  }
}

TEST_F(ProfilerTest, CaptureWritesThePushedEventsAndItsDescription) {
  start(pipeline_on());
  const size_t offset = log_size();
  const uint32_t generation = begin_capture(2);
  ASSERT_EQ(generation, 1u);

  // Ring 0 values below 2000, ring 1 values from 2000: each ring keeps its
  // own order in the file.
  std::vector<ProfilerEvent> ring0, ring1;
  // These types cover all seven modules, so each bit of the mask is used by at least one event
  // that must arrive.
  for (uint32_t type : {0u, 9u, 27u, 16u, 28u, 11u, 10u, 23u, 37u, 38u}) {
    ring0.push_back(make_event(type, 1000 + ring0.size()));
    push_profiler_event(profiler_, 0, ring0.back(), generation);
  }
  for (uint32_t type : {26u, 24u, 12u, 29u}) {
    ring1.push_back(make_event(type, 2000 + ring1.size()));
    push_profiler_event(profiler_, 1, ring1.back(), generation);
  }
  // None of these may be recorded.
  for (uint32_t type : {8u, 30u, 36u, 39u, 40u, 0xFFFFFFFFu})
    push_profiler_event(profiler_, 0, make_event(type, 1), generation);
  // Generation 0 stands for "no capture", and numbers ahead of the running one must be refused
  // just like old ones.
  for (uint32_t stale : {0u, generation + 1, generation + 100})
    push_profiler_event(profiler_, 0, make_event(0, 2), stale);
  // Rings 0 and 1 are the ones used; an index beyond them must be ignored and not reach past the
  // rings.
  push_profiler_event(profiler_, 2, make_event(0, 3), generation);

  const Capture capture = end_capture(2, generation);
  EXPECT_EQ(capture.file_bytes % 56, 0u);
  ASSERT_EQ(capture.events.size(), ring0.size() + ring1.size());
  std::vector<ProfilerEvent> got0, got1;
  // How the worker alternates between the rings is not fixed, so the events are sorted back by
  // value range before their order is checked.
  for (const ProfilerEvent& event : capture.events)
    (event.value < 2000 ? got0 : got1).push_back(event);
  ASSERT_EQ(got0.size(), ring0.size());
  ASSERT_EQ(got1.size(), ring1.size());
  for (size_t i = 0; i < ring0.size(); ++i) expect_same_event(got0[i], ring0[i], generation);
  for (size_t i = 0; i < ring1.size(); ++i) expect_same_event(got1[i], ring1[i], generation);

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const auto& json = capture.description;
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "pid", "qpc_frequency", "module_mask",
                                            "start_qpc", "end_qpc", "requested_seconds",
                                            "event_bytes", "generation", "bytes", "dropped",
                                            "size_limit", "io_failed", "stopped", "gpu_clock"}));
  EXPECT_EQ(json["schema"], "vorla-profile-v1");
  EXPECT_EQ(json["pid"], GetCurrentProcessId());
  EXPECT_EQ(json["qpc_frequency"], frequency.QuadPart);
  EXPECT_EQ(json["module_mask"], 0x7F);
  EXPECT_LE(json["start_qpc"].get<uint64_t>(), json["end_qpc"].get<uint64_t>());
  EXPECT_EQ(json["requested_seconds"], 2);
  EXPECT_EQ(json["event_bytes"], 56);
  EXPECT_EQ(json["generation"], generation);
  EXPECT_EQ(json["bytes"], capture.file_bytes);
  EXPECT_EQ(json["dropped"], 0);
  EXPECT_EQ(json["size_limit"], false);
  EXPECT_EQ(json["io_failed"], false);
  EXPECT_EQ(json["stopped"], false);
  EXPECT_EQ(json["gpu_clock"], "independent; submission batches, not displayed frames");
  // capture_finished takes the appearance of capture.json as the end of a capture, so no pending
  // file may be left beside it.
  EXPECT_FALSE(fs::exists(capture.folder / "capture.pending.json"));
  const std::string name = capture.folder.filename().string();
  EXPECT_EQ(name.rfind("capture-" + std::to_string(GetCurrentProcessId()) + "-", 0), 0u) << name;

  const std::string complete = "Profiler capture complete: bytes=" +
                               std::to_string(capture.file_bytes) +
                               " dropped=0 limit=0 io_failed=0";
  // The line follows the description.
  EXPECT_TRUE(wait_until([&] { return log_count_since(offset, complete) > 0; }));
  EXPECT_EQ(log_count_since(offset, complete), 1u);

  // Between captures nothing is recorded, and a later capture holds only its
  // own generation.
  push_profiler_event(profiler_, 0, make_event(0, 4), generation);
  record_profiler_event(profiler_, 0, 9, 5);
  const uint32_t next = begin_capture(1);
  EXPECT_EQ(next, generation + 1);
  // An event with the first capture's generation arriving during the second must be dropped: value
  // 6 is missing below and value 7 is the single event.
  push_profiler_event(profiler_, 0, make_event(1, 6), generation);
  push_profiler_event(profiler_, 0, make_event(1, 7), next);
  const Capture second = end_capture(1, next);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].value, 7u);
  EXPECT_EQ(second.events[0].generation, next);
}

TEST_F(ProfilerTest, RecordersAndScopeHooksFillTheirEvents) {
  start(pipeline_on());
  const ProfilerScopeHooks hooks = profiler_scope_hooks(profiler_);
  ASSERT_EQ(hooks.profiler, &profiler_);
  ASSERT_NE(hooks.begin, nullptr);
  ASSERT_NE(hooks.end, nullptr);
  // Between captures the token is all zero, and the end hook recognises it by its generation of 0.
  const ProfilerScopeToken idle = hooks.begin(hooks.profiler);
  EXPECT_EQ(idle.start, 0u);
  EXPECT_EQ(idle.generation, 0u);

  const uint32_t generation = begin_capture(1);
  // Taken around all recording calls, so that the recorded times can be checked against limits
  // instead of exact values.
  const uint64_t before = qpc_now();
  record_profiler_event(profiler_, 0, 9, 42);
  record_profiler_span(profiler_, 777, 55, 12, 13, 14, generation);
  const ProfilerScopeToken scope = hooks.begin(hooks.profiler);
  EXPECT_EQ(scope.generation, generation);
  EXPECT_GE(scope.start, before);
  hooks.end(hooks.profiler, 1, 99, scope.start, scope.generation);
  hooks.end(hooks.profiler, 0, 98, scope.start, scope.generation);
  // This one leaves no event, so four remain: one instant, one GPU span and two scopes.
  hooks.end(hooks.profiler, 0, 97, scope.start, 0);  // a scope opened while idle
  const uint64_t after = qpc_now();

  const Capture capture = end_capture(1, generation);
  ASSERT_EQ(capture.events.size(), 4u);
  // The instant went to ring 0, everything else to ring 1.
  std::vector<ProfilerEvent> ring1;
  std::optional<ProfilerEvent> found_instant;
  for (const ProfilerEvent& event : capture.events) {
    // Told apart by type, because the order of the two rings in the file is not fixed.
    if (event.type == 9)
      found_instant = event;
    else
      ring1.push_back(event);
  }
  ASSERT_TRUE(found_instant.has_value());
  ASSERT_EQ(ring1.size(), 3u);
  const ProfilerEvent& instant = *found_instant;
  EXPECT_EQ(instant.kind, kProfilerKindInstant);
  EXPECT_EQ(instant.type, 9u);
  EXPECT_EQ(instant.value, 42u);
  EXPECT_EQ(instant.value2, 0u);
  EXPECT_EQ(instant.duration, 0u);
  EXPECT_EQ(instant.thread, this_thread());
  EXPECT_GE(instant.qpc, before);
  EXPECT_LE(instant.qpc, after);

  // Ring 1: the GPU span, then both scopes in order.
  const ProfilerEvent span{777, 55, 12, 13, kProfilerKindGpuSpan, 24, this_thread(), 14, 0, 0};
  expect_same_event(ring1[0], span, generation);
  // The hook's second argument selects the type: 1 was recorded as 26 and 0 as 25.
  const uint32_t scope_types[] = {26, 25};
  const uint64_t scope_values[] = {99, 98};
  for (int i = 0; i < 2; ++i) {
    const ProfilerEvent& event = ring1[1 + i];
    EXPECT_EQ(event.kind, kProfilerKindCpuSpan);
    EXPECT_EQ(event.type, scope_types[i]);
    EXPECT_EQ(event.value, scope_values[i]);
    // Start and duration are stored, so the end is their sum and must not lie behind the later
    // clock reading.
    EXPECT_EQ(event.qpc, scope.start);
    EXPECT_LE(event.qpc + event.duration, after);
    EXPECT_EQ(event.thread, this_thread());
  }
}

// A span reads the clock only while its type's module records, and is
// dropped when the capture it began in has ended before it closes.
TEST_F(ProfilerTest, SpansRecordOnlyInsideTheCaptureTheyBeganIn) {
  ProfilerOptions options = pipeline_on();
  options.modules[static_cast<size_t>(ProfilerModule::Vulkan)] = kProfilingOff;
  start(options);
  // Type 6 belongs to Frontend, which records here; type 10, used further down, belongs to the
  // disabled Vulkan module.
  const ProfilerScopeToken idle = begin_profiler_span(&profiler_, 6);
  EXPECT_EQ(idle.generation, 0u);
  EXPECT_EQ(idle.start, 0u);
  end_profiler_span(&profiler_, 0, 6, 1, idle);  // nothing: no capture ran
  // A null profiler is allowed and gives the idle token, so callers need no check of their own.
  EXPECT_EQ(begin_profiler_span(nullptr, 6).generation, 0u);

  const uint32_t first = begin_capture(1);
  const uint64_t before = qpc_now();
  const ProfilerScopeToken span = begin_profiler_span(&profiler_, 6);
  EXPECT_EQ(span.generation, first);
  EXPECT_EQ(begin_profiler_span(&profiler_, 10).generation, 0u) << "the Vulkan module is off";
  // Left open on purpose until the next capture runs.
  const ProfilerScopeToken outlived = begin_profiler_span(&profiler_, 7);
  end_profiler_span(&profiler_, 0, 6, 42, span);
  const uint64_t after = qpc_now();
  const Capture capture = end_capture(1, first);
  ASSERT_EQ(capture.events.size(), 1u);
  const ProfilerEvent& event = capture.events[0];
  EXPECT_EQ(event.kind, kProfilerKindCpuSpan);
  EXPECT_EQ(event.type, 6u);
  EXPECT_EQ(event.value, 42u);
  EXPECT_EQ(event.qpc, span.start);
  EXPECT_GE(event.qpc, before);
  EXPECT_LE(event.qpc + event.duration, after);
  EXPECT_EQ(event.thread, this_thread());

  // Closed during the next capture: it belongs to neither.
  const uint32_t second = begin_capture(1);
  // The token still carries the first capture's generation. Judging by "a capture is running"
  // alone would put a span into the second capture that began before it.
  end_profiler_span(&profiler_, 0, 7, 1, outlived);
  EXPECT_TRUE(end_capture(1, second).events.empty());
}

TEST_F(ProfilerTest, OnlyEventsOfEnabledModulesAreRecorded) {
  ProfilerOptions options = pipeline_on();
  options.modules.fill(kProfilingOff);
  // Inherit takes the pipeline's setting, which is on, so Frontend records. Together with Rules
  // this gives bits 0 and 3, mask 0x09.
  options.modules[static_cast<size_t>(ProfilerModule::Frontend)] = kProfilingInherit;
  options.modules[static_cast<size_t>(ProfilerModule::Rules)] = kProfilingOn;
  start(options);
  const ProfilerScopeHooks hooks = profiler_scope_hooks(profiler_);
  EXPECT_EQ(hooks.begin, nullptr);  // Scheduler is off

  const uint32_t generation = begin_capture(1);
  // Goes beyond the last known type. Of 0 to 44, the Frontend types 0 to 7 and 9 and the Rules
  // type 28 may come through.
  for (uint32_t type = 0; type < 45; ++type)
    push_profiler_event(profiler_, 0, make_event(type, type), generation);
  record_profiler_span(profiler_, 1, 2, 3, 4, 5, generation);        // Vulkan
  record_profiler_event(profiler_, 0, 23, 1);                        // Presentation
  const ProfilerScopeToken token = begin_profiler_scope(&profiler_);  // Scheduler
  EXPECT_EQ(token.generation, 0u);

  const Capture capture = end_capture(1, generation);
  std::vector<uint32_t> types;
  for (const ProfilerEvent& event : capture.events) types.push_back(event.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 9, 28}));
  EXPECT_EQ(capture.description["module_mask"], 0x09);
}

TEST_F(ProfilerTest, FullRingDropsAndTheCaptureCountsTheDrops) {
  start(pipeline_on());
  const size_t offset = log_size();
  const uint32_t generation = begin_capture(1);
  g_hold_worker = true;
  // The pushes must not begin until the worker is really parked; otherwise it could free slots and
  // the number of drops would vary.
  ASSERT_TRUE(wait_until([] { return g_held.load() > 0; }));
  // 8195 pushes into 8192 slots drop 3, and the 8197 into the other ring drop 5, which makes the 8
  // in the description.
  for (uint32_t i = 0; i < 8192 + 3; ++i)
    push_profiler_event(profiler_, 0, make_event(0, i), generation);
  for (uint32_t i = 0; i < 8192 + 5; ++i)
    push_profiler_event(profiler_, 1, make_event(12, 100000 + i), generation);
  // Refused pushes never reach the ring, so they are not drops either.
  for (uint32_t stale : {0u, generation + 1, generation + 7})
    push_profiler_event(profiler_, 0, make_event(0, 1), stale);
  push_profiler_event(profiler_, 0, make_event(8, 1), generation);
  // Let go before end_capture, which needs a running worker to finish the capture.
  g_hold_worker = false;

  const Capture capture = end_capture(1, generation);
  EXPECT_EQ(capture.description["dropped"], 8);
  ASSERT_EQ(capture.events.size(), 2u * 8192);
  uint64_t next0 = 0, next1 = 100000;
  for (const ProfilerEvent& event : capture.events) {
    uint64_t& next = event.value < 100000 ? next0 : next1;
    // A full ring refuses the newest events, so the numbers run on without a gap from the start of
    // each range.
    ASSERT_EQ(event.value, next++);  // the first 8192 of each ring, in order
  }
  EXPECT_TRUE(wait_until(
      [&] { return log_count_since(offset, "dropped=8 limit=0 io_failed=0") > 0; }));
  // Two full rings hold 16384 events of 56 bytes, which is 917504 bytes.
  EXPECT_EQ(log_count_since(offset, "Profiler capture complete: bytes=917504 dropped=8"), 1u);
}

TEST_F(ProfilerTest, SeveralProducerThreadsLoseNothingBelowTheRingCapacity) {
  // Two devices, each with a game thread and an execution thread: four
  // producers, pushing while both workers drain.
  Profiler second;
  ScratchFolder second_folder;
  start(pipeline_on());
  start_profiler_session(second, second_folder.path().wstring().c_str(), pipeline_on());
  ASSERT_TRUE(second.has_worker());

  const uint32_t generation = begin_capture(1);
  // The second profiler has its own folder, request file and generation, so its capture is started
  // by hand; begin_capture works on profiler_.
  write_file(request_file_in(second_folder.path()), "1");
  ASSERT_TRUE(wait_until([&] {
    wake_profiler_worker_for_testing(second);
    return second.generation() != 0;
  }));

  // Each ring gets exactly one producing thread. The bases lie 2^20 apart and each thread pushes
  // 8192 events, so value >> 20 names the producer again when reading.
  struct Producer {
    Profiler* profiler;
    uint32_t ring;
    uint64_t base;
  };
  const Producer producers[] = {{&profiler_, 0, 0},
                                {&profiler_, 1, 1u << 20},
                                {&second, 0, 2u << 20},
                                {&second, 1, 3u << 20}};
  // The threads wait for this flag so that their creation, which allocates, is over before the
  // first count is taken.
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (const Producer& producer : producers) {
    threads.emplace_back([&, producer] {
      const uint32_t capture = producer.profiler->generation();
      while (!go.load()) std::this_thread::yield();
      // Exactly one ring's capacity: even if the worker drained nothing meanwhile, no push could
      // be refused, so zero drops does not depend on timing.
      for (uint64_t i = 0; i < ProfilerRing::kCapacity; ++i)
        push_profiler_event(*producer.profiler, producer.ring,
                            make_event(producer.ring == 0 ? 1 : 11, producer.base + i), capture);
      ++finished;
    });
  }
  const uint64_t allocations_before = testing::allocation_count();
  go = true;
  while (finished.load() < 4) std::this_thread::yield();
  // Read as soon as all producers report that they are finished, before joining and reading files,
  // which may allocate.
  const uint64_t allocations_after = testing::allocation_count();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(allocations_after, allocations_before) << "pushing allocated";

  const Capture first_capture = end_capture(1, generation);
  // The clock is common to both profilers, so this step reaches the second one's capture as well.
  g_now_ms += 1000;
  std::optional<Capture> second_capture;
  ASSERT_TRUE(wait_until([&] {
    wake_profiler_worker_for_testing(second);
    const auto found = entries_starting_with(second_folder.path(), "capture-");
    if (found.empty() || !capture_finished(found[0])) return false;
    second_capture = read_capture(found[0]);
    return true;
  }));

  const Capture* const captures[] = {&first_capture, &*second_capture};
  for (const Capture* capture : captures) {
    EXPECT_EQ(capture->description["dropped"], 0);
    ASSERT_EQ(capture->events.size(), 2u * ProfilerRing::kCapacity);
    std::vector<uint64_t> next(4);
    for (size_t i = 0; i < 4; ++i) next[i] = producers[i].base;
    for (const ProfilerEvent& event : capture->events) {
      const size_t producer = static_cast<size_t>(event.value >> 20);
      ASSERT_LT(producer, 4u);
      // Each producer's numbers must come one after the other, which shows in a single pass that
      // nothing was lost, doubled or swapped within a ring.
      ASSERT_EQ(event.value, next[producer]++) << "lost or reordered";
    }
  }
  // Locals are destroyed in reverse order, so second_folder goes before second. Stopping here ends
  // the worker while its folder still exists.
  stop_profiler_worker(second);
}

TEST_F(ProfilerTest, StoppingDuringACaptureFinishesItAsStoppedAndRemovesTheFiles) {
  start(pipeline_on());
  // The clock is not moved in this test, so the 30 seconds cannot run out and the stop is what
  // ends the capture.
  const uint32_t generation = begin_capture(30);
  for (uint64_t i = 0; i < 3; ++i) push_profiler_event(profiler_, 0, make_event(2, i), generation);
  // Both paths are looked up now, since the session file that leads to them is gone after the
  // stop.
  const fs::path session = session_file();
  const fs::path request = request_file();
  write_file(request, "5");  // a request the capture has not looked at yet

  stop_profiler_worker(profiler_);
  EXPECT_FALSE(profiler_.has_worker());
  EXPECT_EQ(profiler_.generation(), 0u);
  EXPECT_FALSE(fs::exists(session));
  EXPECT_FALSE(fs::exists(request));
  const auto folders = entries_starting_with(folder_.path(), "capture-");
  ASSERT_EQ(folders.size(), 1u);
  const Capture capture = read_capture(folders[0]);
  EXPECT_EQ(capture.description["stopped"], true);
  EXPECT_EQ(capture.description["generation"], generation);
  // Events still in the ring at the stop must be written out before the capture is closed.
  ASSERT_EQ(capture.events.size(), 3u);
  EXPECT_EQ(capture.events[2].value, 2u);
}

TEST_F(ProfilerTest, DestroyingTheProfilerDuringACaptureFinishesItAsStopped) {
  ScratchFolder folder;
  auto device_profiler = std::make_unique<Profiler>();
  start_profiler_session(*device_profiler, folder.path().wstring().c_str(), pipeline_on());
  ASSERT_TRUE(device_profiler->has_worker());
  const fs::path request = request_file_in(folder.path());
  write_file(request, "30");
  bool started = false;
  // Written out by hand because wait_until wakes the fixture's profiler and not this one; the
  // bound is the same.
  for (int i = 0; i < 20000 && !started; ++i) {
    wake_profiler_worker_for_testing(*device_profiler);
    Sleep(1);
    started = device_profiler->generation() != 0;
  }
  ASSERT_TRUE(started);
  push_profiler_event(*device_profiler, 1, make_event(13, 5), device_profiler->generation());
  // Left in place so that the destructor also has a waiting request to clear away.
  write_file(request, "5");

  device_profiler.reset();
  // The request file shares the "session-" prefix, so this covers both files. Destruction has to
  // do the same work as an explicit stop.
  EXPECT_TRUE(entries_starting_with(folder.path(), "session-").empty());
  const auto folders = entries_starting_with(folder.path(), "capture-");
  ASSERT_EQ(folders.size(), 1u);
  const Capture capture = read_capture(folders[0]);
  EXPECT_EQ(capture.description["stopped"], true);
  ASSERT_EQ(capture.events.size(), 1u);
  EXPECT_EQ(capture.events[0].value, 5u);
}

TEST_F(ProfilerTest, FailedCaptureStepIsLoggedAndTheWorkerGoesOn) {
  start(pipeline_on());
  // A request path that cannot be removed: a folder with something in it,
  // made aside and moved into place whole, so that the worker never meets
  // it empty (an empty folder it would remove like a file).
  const fs::path request = request_file();
  const fs::path aside = folder_ / "request-aside";
  fs::create_directories(aside / "inside");
  fs::rename(aside, request);
  const size_t offset = log_size();
  // The offset was taken after the move, so an earlier message cannot satisfy the wait.
  ASSERT_TRUE(wait_until([&] { return log_count_since(offset, "Profiler capture failed: ") > 0; }));
  EXPECT_EQ(profiler_.generation(), 0u);
  // The worker keeps polling the path and holds it open while it looks, so
  // the removal may have to wait for its look to end.
  ASSERT_TRUE(wait_until([&] {
    // The error_code form reports a busy folder as a value, so the wait can try again instead of
    // ending in an exception.
    std::error_code busy;
    fs::remove_all(request, busy);
    return !busy && !fs::exists(request);
  }));

  const uint32_t generation = begin_capture(1);
  // The failed request did not use up a generation number, so the first real capture is still
  // number 1.
  EXPECT_EQ(generation, 1u);
  const Capture capture = end_capture(1, generation);
  EXPECT_EQ(capture.description["bytes"], 0);
}

}  // namespace
}  // namespace vorla

/*
 * Runs the background thread that turns a request file into a capture folder with events.bin and
 * capture.json. The constructor checks the output folder, announces the session and starts the
 * thread, which then alternates between polling and capturing until the destructor stops and joins
 * it. A capture publishes a nonzero generation through the owner so that producers record, drains
 * the two rings in turn, sets the generation back to 0 and empties what is left up to a fixed end.
 * Other threads steer the worker through stop_ and the wake event.
 */
#include "runtime/core/profiler/profiler_worker.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "runtime/core/log.h"
#include "runtime/core/path_utils.h"
#include "runtime/core/profiler/profiler.h"
#include "runtime/core/profiler/profiler_capture.h"
#include "runtime/core/profiler/profiler_testing.h"
#include "runtime/core/qpc.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;

constexpr char kDirectoryRefused[] = "profiling directory must exist and be absolute";
constexpr uint32_t kIdlePollMs = 250;
constexpr uint32_t kCapturePollMs = 10;
// A request holds one small number; more than this is never needed to read it.
constexpr std::streamsize kRequestReadLimit = 4096;

std::atomic<uint64_t (*)()> g_tick_clock{nullptr};

// A drive path ("C:\", "C:/") or one that starts with a network share's root
// name, written with either separator.
bool is_usable_folder_name(const std::wstring& folder) {
  if (is_absolute_path(folder)) return true;
  // Two separators must be followed by some other character, so a bare pair or three in a row
  // fails this test.
  return folder.size() > 2 && is_path_separator(folder[0]) && is_path_separator(folder[1]) &&
         !is_path_separator(folder[2]);
}

// The pointer is loaded once, so a clock reset to null between the test and the call cannot lead
// to a call through null.
uint64_t tick_ms() {
  uint64_t (*clock)() = g_tick_clock.load(std::memory_order_acquire);
  return clock ? clock() : GetTickCount64();
}

// Joins the two 32-bit halves of the creation time into one count, or answers 0 when the query
// fails. With the process id it tells apart processes that were given the same id at different
// times.
uint64_t process_creation_ticks() {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

// events.bin, written in whole batches; a failed close is an I/O failure too.
class EventFile final : public ProfilerCaptureSink {
 public:
  explicit EventFile(const fs::path& path) : file_(_wfopen(path.c_str(), L"wb")) {
    if (file_ == nullptr) throw std::runtime_error("profiling output open");
  }
  ~EventFile() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  EventFile(const EventFile&) = delete;
  EventFile& operator=(const EventFile&) = delete;

  uint64_t write(const void* data, uint64_t bytes) override {
    // An element size of 1 makes the result a byte count, so a short write shows as fewer bytes
    // than asked for.
    return std::fwrite(data, 1, static_cast<size_t>(bytes), file_);
  }

  // file_ is cleared before fclose so that the destructor does not close it again, even when
  // fclose fails. Call it once, with no write afterwards. Buffered data is flushed here, so a full
  // disk may first show up in this result.
  bool close() {
    std::FILE* file = file_;
    file_ = nullptr;
    return std::fclose(file) == 0;
  }

 private:
  std::FILE* file_;
};

void write_capture_description(const fs::path& folder, const ProfilerCaptureDescription& capture) {
  const fs::path pending = folder / L"capture.pending.json";
  const fs::path final_path = folder / L"capture.json";
  {
    std::ofstream out(pending, std::ios::binary | std::ios::trunc);
    out << compose_capture_description(capture);
    // Closing before the test flushes the buffer; left to the destructor, a late write error would
    // go unnoticed.
    out.close();
    if (!out) throw std::runtime_error("profiling metadata write");
  }
  // Only a complete description takes the final name; a reader never sees
  // half of one.
  if (!MoveFileExW(pending.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    throw fs::filesystem_error(
        "rename", pending, final_path,
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
}

}  // namespace

#if defined(VORLA_TEST_SEAMS)
void set_profiler_tick_clock_for_testing(uint64_t (*now_ms)()) {
  g_tick_clock.store(now_ms, std::memory_order_release);
}
#endif

ProfilerWorker::EventHandle::~EventHandle() {
  // CreateEventW reports failure as null, so this also covers a constructor that threw before or
  // at the event's creation.
  if (handle != nullptr) CloseHandle(handle);
}

ProfilerWorker::ProfilerWorker(Profiler& owner, std::wstring output_directory)
    : owner_(owner), output_directory_(std::move(output_directory)) {
  rings_[0].clear();
  rings_[1].clear();

  if (!is_usable_folder_name(output_directory_)) throw std::runtime_error(kDirectoryRefused);
  const fs::path folder(output_directory_);
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  // A missing path may set the error code too, so it is tested first to give the plain refusal
  // instead of a filesystem error.
  if (status.type() == fs::file_type::not_found) throw std::runtime_error(kDirectoryRefused);
  if (error) throw fs::filesystem_error("status", folder, error);
  if (status.type() != fs::file_type::directory) throw std::runtime_error(kDirectoryRefused);

  // Process id and counter reading together name the session: id 1234 at tick 987654 gives
  // session-1234-987654.request and session-1234-987654.json.
  const std::wstring stem = L"session-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(qpc_now());
  const std::wstring request_name = stem + L".request";
  request_path_ = join_path(output_directory_, request_name);
  session_path_ = join_path(output_directory_, stem + L".json");

  // Auto-reset and initially unsignalled: a wake sent while the worker is busy is kept for its
  // next wait, and several such wakes merge into one.
  wake_event_.handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake_event_.handle == nullptr) throw std::runtime_error("profiling event");

  {
    // An outside tool finds running sessions by this file; failing to write
    // it leaves profiling usable for a tool that knows the request name.
    std::ofstream session(fs::path(session_path_), std::ios::binary | std::ios::trunc);
    // Narrowing character by character loses nothing, because the name holds only ASCII letters,
    // digits, hyphens and a dot.
    session << compose_session_description(GetCurrentProcessId(), process_creation_ticks(),
                                           std::string(request_name.begin(), request_name.end()));
  }

  // The thread starts last because run() uses the paths, rings and event prepared above. The
  // destructor does not run when a constructor throws, so the session file is removed here.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    std::error_code ignored;
    fs::remove(fs::path(session_path_), ignored);
    throw;
  }
}

// stop_ is set before the wake; the other way round the worker could wake, still see false and
// sleep again. A running capture leaves its loop early but still drains and writes its description
// before the join returns. The files go last, when the worker no longer touches them.
ProfilerWorker::~ProfilerWorker() {
  stop_.store(true, std::memory_order_release);
  wake();
  if (thread_.joinable()) thread_.join();
  std::error_code ignored;
  fs::remove(fs::path(session_path_), ignored);
  fs::remove(fs::path(request_path_), ignored);
}

void ProfilerWorker::wake() { SetEvent(wake_event_.handle); }

// Returns on a wake or on the timeout without telling which; the calling loops recheck their own
// conditions.
void ProfilerWorker::wait(uint32_t milliseconds) {
  WaitForSingleObject(wake_event_.handle, milliseconds);
}

void ProfilerWorker::run() {
  while (!stop_.load(std::memory_order_acquire)) {
    // An exception that escaped the thread's function would terminate the process, so a failed
    // capture is caught and logged here.
    try {
      poll_request();
    } catch (const std::exception& failure) {
      // Producers stop at once; the next request may still succeed.
      owner_.generation_.store(0, std::memory_order_release);
      log_message(LogLevel::Error, "Profiler capture failed: %s", failure.what());
    }
    // The destructor's wake may already have been used up by a wait inside capture(), so stop_ is
    // checked again to avoid another 250 ms of sleep at shutdown.
    if (!stop_.load(std::memory_order_acquire)) wait(kIdlePollMs);
  }
}

void ProfilerWorker::poll_request() {
  const fs::path request(request_path_);
  if (!fs::exists(request)) return;
  std::string text;
  {
    std::ifstream in(request, std::ios::binary);
    text.resize(static_cast<size_t>(kRequestReadLimit));
    in.read(text.data(), kRequestReadLimit);
    // Reading fewer than 4096 bytes puts the stream in a failed state, and gcount then gives the
    // real length: a file holding "10" leaves two characters. A file that could not be opened
    // leaves an empty text, which parses as 0 and is rejected.
    text.resize(static_cast<size_t>(in ? kRequestReadLimit : in.gcount()));
  }
  // Removed before it is judged, so one request starts at most one capture and a bad one is not
  // logged again at each poll. The stream is closed by then, as an open file may refuse deletion.
  fs::remove(request);
  const int64_t seconds = parse_profiler_request(text);
  if (seconds < kProfilerMinCaptureSeconds || seconds > kProfilerMaxCaptureSeconds) {
    log_message(LogLevel::Error, "Profiler request rejected: duration must be 1..30 seconds");
    return;
  }
  // Incrementing first makes the first generation 1; 0 is the value that stops recording.
  capture(static_cast<uint32_t>(seconds), ++captures_);
}

void ProfilerWorker::capture(uint32_t seconds, uint32_t generation) {
  const uint64_t start_qpc = qpc_now();
  const uint64_t frequency = qpc_frequency();
  const fs::path folder =
      fs::path(output_directory_) /
      (L"capture-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(start_qpc));
  fs::create_directory(folder);
  // Opened before the generation is published, so a failure here throws while producers are still
  // idle.
  EventFile events(folder / L"events.bin");

  // Events from before the capture are discarded; from the generation store
  // on, producers record.
  uint64_t dropped_before[2];
  // Producers may still reach the rings, which rules out clear(); moving the read index up to the
  // write index empties them instead. The drop counters keep running, so their present values
  // serve as a baseline.
  for (uint32_t i = 0; i < 2; ++i) {
    dropped_before[i] = rings_[i].dropped.load(std::memory_order_relaxed);
    rings_[i].read_index.store(rings_[i].write_index.load(std::memory_order_acquire),
                               std::memory_order_release);
  }
  owner_.generation_.store(generation, std::memory_order_release);

  ProfilerCaptureProgress progress;
  progress.generation = generation;
  const uint64_t deadline = tick_ms() + uint64_t{seconds} * 1000u;
  uint32_t which = 0;
  while (!stop_.load(std::memory_order_acquire) && tick_ms() < deadline && !progress.size_limit &&
         !progress.io_failed) {
    ProfilerRing& ring = rings_[which];
    // Taking turns keeps a busy ring from starving the other.
    which ^= 1u;
    const bool consumed = drain_profiler_ring(
        ring, ring.write_index.load(std::memory_order_acquire), progress, events);
    // Sleeps only when both rings are empty, since the ring not visited in this turn may hold
    // events.
    if (!consumed && rings_[0].unread() == 0 && rings_[1].unread() == 0) wait(kCapturePollMs);
  }
  // Sampled before the final drain: a stop that arrives later did not shorten the recording.
  const bool stopped = stop_.load(std::memory_order_acquire);

  // Recording is switched off before the end indexes are read. A push already under way may still
  // land beyond them; the fixed end keeps the drain finite, and the next capture discards such
  // leftovers.
  owner_.generation_.store(0, std::memory_order_release);
  const uint32_t final_index[2] = {rings_[0].write_index.load(std::memory_order_acquire),
                                   rings_[1].write_index.load(std::memory_order_acquire)};
  auto drained = [&](uint32_t i) {
    // Equality is used because the 32-bit indexes wrap, which would break a less-than test;
    // draining does not pass the target.
    return rings_[i].read_index.load(std::memory_order_relaxed) == final_index[i];
  };
  while (!progress.size_limit && !progress.io_failed && !(drained(0) && drained(1))) {
    drain_profiler_ring(rings_[which], final_index[which], progress, events);
    which ^= 1u;
  }

  const uint64_t end_qpc = qpc_now();
  // Closed before the description is filled in, so that a failed flush is reported in io_failed.
  if (!events.close()) progress.io_failed = true;

  ProfilerCaptureDescription description;
  description.pid = GetCurrentProcessId();
  description.qpc_frequency = frequency;
  description.module_mask = owner_.module_mask();
  description.start_qpc = start_qpc;
  description.end_qpc = end_qpc;
  description.requested_seconds = seconds;
  description.generation = generation;
  description.bytes = progress.bytes;
  // Only drops during this capture count: counters going from 100 to 120 and from 5 to 7 give 22.
  description.dropped = rings_[0].dropped.load(std::memory_order_relaxed) - dropped_before[0] +
                        rings_[1].dropped.load(std::memory_order_relaxed) - dropped_before[1];
  description.size_limit = progress.size_limit;
  description.io_failed = progress.io_failed;
  description.stopped = stopped;
  // Written after events.bin is closed, so a reader that finds capture.json can read the events
  // file as finished.
  write_capture_description(folder, description);

  log_message(LogLevel::Info,
              "Profiler capture complete: bytes=%llu dropped=%llu limit=%u io_failed=%u",
              static_cast<unsigned long long>(description.bytes),
              static_cast<unsigned long long>(description.dropped),
              static_cast<unsigned>(description.size_limit),
              static_cast<unsigned>(description.io_failed));
}

}  // namespace vorla

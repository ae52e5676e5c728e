// The window message trace on a real window, and the lifecycle export that
// carries it out of the process.

#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/core/window/presentation_lifecycle_export.h"
#include "runtime/core/window/window_lifecycle_trace.h"
#include "tests/core/window/test_window.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::ScratchFolder;
using testing::TestWindow;

// Asks for a whole ring's worth and trims the vector to the number the copy reports, so a test
// sees just the records held, oldest first. The counters go to the caller on request.
std::vector<WindowTraceRecord> all_records(const WindowLifecycleTrace& trace,
                                           WindowTraceCounters* counters = nullptr) {
  std::vector<WindowTraceRecord> records(kWindowTraceRingSize);
  const WindowTraceCounters copied =
      copy_window_trace_records(trace, records.data(), kWindowTraceRingSize);
  records.resize(copied.copied);
  if (counters != nullptr) *counters = copied;
  return records;
}

// Attaching writes a record of its own, phase 0 with sequence 1. The WM_ENABLE that follows gives
// a pair, phase 1 on the way in and phase 2 on the way out, tied together by one delivery number;
// of the two, the second alone has a valid result.
TEST(WindowLifecycleTrace, TracedMessagesGetBeforeAndAfterRecords) {
  TestWindow window;
  WindowLifecycleTrace trace;
  ASSERT_TRUE(attach_window_lifecycle_trace(trace, window.get(), true));
  // The window belongs to this thread, so SendMessageW calls its procedure directly and both
  // records exist when the call returns; no message pump is needed.
  SendMessageW(window.get(), WM_ENABLE, 1, 0);
  SendMessageW(window.get(), WM_NULL, 0, 0);  // not traced
  SetWindowPos(window.get(), nullptr, 100, 120, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE);

  const std::vector<WindowTraceRecord> records = all_records(trace);
  // A lower bound, because SetWindowPos makes the window system send further messages whose number
  // the test does not fix.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].phase, 0);
  EXPECT_EQ(records[0].sequence, 1u);
  EXPECT_EQ(records[1].phase, 1);
  EXPECT_EQ(records[1].message, static_cast<uint32_t>(WM_ENABLE));
  EXPECT_EQ(records[1].wparam, 1u);
  EXPECT_EQ(records[2].phase, 2);
  EXPECT_EQ(records[2].delivery, records[1].delivery);
  EXPECT_EQ(records[2].result_valid, 1);
  EXPECT_EQ(records[1].result_valid, 0);
  for (const WindowTraceRecord& record : records) {
    if (record.phase != 0) {
      EXPECT_NE(record.message, static_cast<uint32_t>(WM_NULL));
    }
    EXPECT_EQ(record.snapshot.window, reinterpret_cast<uintptr_t>(window.get()));
    EXPECT_NE(record.snapshot.epoch, 0u);
    EXPECT_EQ(record.snapshot.thread, GetCurrentThreadId());
  }
  bool saw_position = false;
  for (const WindowTraceRecord& record : records) {
    if (record.message != WM_WINDOWPOSCHANGING || record.phase != 1) continue;
    saw_position = true;
    EXPECT_EQ(record.position_valid, 1);
    // For this message lParam is the address of a WINDOWPOS, which is of no use after the call
    // returns. The record holds 0 there and keeps the structure's own fields instead, here x 100
    // and height 200 from the SetWindowPos call above.
    EXPECT_EQ(record.lparam, 0);
    EXPECT_EQ(record.x, 100);
    EXPECT_EQ(record.cy, 200);
  }
  EXPECT_TRUE(saw_position);
}

// The attach record and 150 pairs make at least 301 records for 128 places. With exactly 301
// written, the ring holds 174 to 301 and has overwritten 173; a destination of four gets 298 to
// 301. The checks count back from the last sequence because the total may be higher.
TEST(WindowLifecycleTrace, RingReportsItsOverwrites) {
  TestWindow window;
  WindowLifecycleTrace trace;
  ASSERT_TRUE(attach_window_lifecycle_trace(trace, window.get(), true));
  // Two records per traced message; the window system may add a few of its own.
  for (int i = 0; i < 150; ++i) SendMessageW(window.get(), WM_CAPTURECHANGED, 0, 0);
  WindowTraceCounters counters{};
  const std::vector<WindowTraceRecord> records = all_records(trace, &counters);
  const uint64_t written = counters.last_sequence;
  ASSERT_GE(written, 301u);
  EXPECT_EQ(counters.available, 128u);
  EXPECT_EQ(counters.copied, 128u);
  EXPECT_EQ(counters.first_sequence, written - 127);
  EXPECT_EQ(counters.overwritten, written - 128);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].sequence, written - 127 + i);

  // A smaller destination takes the newest records.
  WindowTraceRecord few[4];
  const WindowTraceCounters partial = copy_window_trace_records(trace, few, 4);
  EXPECT_EQ(partial.copied, 4u);
  EXPECT_EQ(few[0].sequence, written - 3);
  EXPECT_EQ(few[3].sequence, written);
}

TEST(WindowLifecycleTrace, MinimisedWindowSnapshotIsIconic) {
  TestWindow window;
  ShowWindow(window.get(), SW_SHOWNORMAL);
  WindowLifecycleTrace trace;
  ASSERT_TRUE(attach_window_lifecycle_trace(trace, window.get(), true));
  ShowWindow(window.get(), SW_MINIMIZE);
  testing::pump_messages();
  SendMessageW(window.get(), WM_CAPTURECHANGED, 0, 0);
  const WindowSnapshot snapshot = trace.snapshot();
  // Both groups have to be marked as read before the iconic and show values below mean anything.
  EXPECT_EQ(snapshot.valid_fields & (kSnapshotStyles | kSnapshotPlacement),
            kSnapshotStyles | kSnapshotPlacement);
  EXPECT_EQ(snapshot.iconic, 1);
  EXPECT_EQ(snapshot.show, static_cast<uint32_t>(SW_SHOWMINIMIZED));
  EXPECT_EQ(snapshot.retired, 0);
}

TEST(WindowLifecycleTrace, DestroyedWindowLeavesARetiredIdentity) {
  TestWindow window;
  WindowLifecycleTrace trace;
  ASSERT_TRUE(attach_window_lifecycle_trace(trace, window.get(), true));
  const uint64_t epoch = trace.snapshot().epoch;
  // Saved now, because destroy() sets the window's handle to null.
  const HWND handle = window.get();
  window.destroy();
  const WindowSnapshot snapshot = trace.snapshot();
  EXPECT_EQ(snapshot.retired, 1);
  EXPECT_EQ(snapshot.window, reinterpret_cast<uintptr_t>(handle));
  EXPECT_EQ(snapshot.epoch, epoch);
  // The identity outlives the window, handle and epoch alike, but a destroyed window has no state
  // left to read, so no group of fields is marked valid.
  EXPECT_EQ(snapshot.valid_fields, 0u);
  const std::vector<WindowTraceRecord> records = all_records(trace);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, static_cast<uint32_t>(WM_NCDESTROY));
  EXPECT_EQ(records.back().phase, 2);
  // The trace can be attached again elsewhere once its window is gone.
  TestWindow next;
  EXPECT_TRUE(attach_window_lifecycle_trace(trace, next.get(), true));
  // Windows may hand out the value of a destroyed handle again; a growing epoch tells the two
  // windows apart even then.
  EXPECT_GT(trace.snapshot().epoch, epoch);
}

TEST(WindowLifecycleTrace, ReattachingEndsThePreviousStateAndDetachStopsRecording) {
  TestWindow first, second;
  WindowLifecycleTrace trace;
  ASSERT_TRUE(attach_window_lifecycle_trace(trace, first.get(), true));
  const uint64_t first_epoch = trace.snapshot().epoch;
  EXPECT_TRUE(attach_window_lifecycle_trace(trace, first.get(), true));  // already attached
  // Attaching to the window already traced succeeds and changes nothing. A new epoch here would
  // split one window's records into two identities.
  EXPECT_EQ(trace.snapshot().epoch, first_epoch);
  ASSERT_TRUE(attach_window_lifecycle_trace(trace, second.get(), true));
  EXPECT_GT(trace.snapshot().epoch, first_epoch);
  EXPECT_EQ(trace.snapshot().window, reinterpret_cast<uintptr_t>(second.get()));
  // The first window's subclass is gone: its messages reach nobody's ring.
  SendMessageW(first.get(), WM_CAPTURECHANGED, 0, 0);
  // The single record is the attach record of the second window. The first window's records went
  // with the move, and its later message added none.
  EXPECT_EQ(all_records(trace).size(), 1u);

  // A null window with false asks for a detach and succeeds, while null with true is refused, as a
  // later test shows. Afterwards the epoch is 0 and the ring reads as empty.
  EXPECT_TRUE(attach_window_lifecycle_trace(trace, nullptr, false));
  EXPECT_EQ(trace.snapshot().epoch, 0u);
  SendMessageW(second.get(), WM_CAPTURECHANGED, 0, 0);
  EXPECT_TRUE(all_records(trace).empty());
}

TEST(WindowLifecycleTrace, CallersLastErrorSurvivesTheTrace) {
  TestWindow window;
  WindowLifecycleTrace trace;
  ASSERT_TRUE(attach_window_lifecycle_trace(trace, window.get(), true));
  SetLastError(4321);
  trace.detach();  // writes a detached record and removes the subclass
  EXPECT_EQ(GetLastError(), 4321u);
  EXPECT_TRUE(attach_window_lifecycle_trace(trace, window.get(), true));
  // A traced message's own work (snapshots clear the error to read styles)
  // leaves the error as the window procedure left it.
  SetLastError(4321);
  // The check relies on DefWindowProcW leaving the error alone for this message. A message whose
  // default handling sets an error would fail here through no doing of the trace.
  SendMessageW(window.get(), WM_CAPTURECHANGED, 0, 0);
  EXPECT_EQ(GetLastError(), 4321u);
}

TEST(WindowLifecycleTrace, RefusesWindowsItCannotTrace) {
  WindowLifecycleTrace trace;
  EXPECT_FALSE(attach_window_lifecycle_trace(trace, nullptr, true));
  // The desktop window belongs to another process, so its window procedure cannot be subclassed
  // from here.
  EXPECT_FALSE(attach_window_lifecycle_trace(trace, GetDesktopWindow(), true));
  EXPECT_EQ(trace.snapshot().epoch, 0u);
}

// Sends both the log and the exports of each test into a scratch folder. The exporter writes to
// the folder configured as the third argument and reports failures in the log, so the tests can
// look at both.
class LifecycleExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\nLogLevel=3\n");
    // Created here because the exporter does not make a missing folder itself.
    std::filesystem::create_directories(folder_ / "out");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  (folder_ / "out").wstring().c_str()));
  }
  // Runs before folder_ is destroyed, so logging is no longer set to the scratch paths when the
  // folder object goes.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  std::vector<std::filesystem::path> exports() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "out"))
      if (entry.path().filename().string().rfind("presentation-", 0) == 0)
        found.push_back(entry.path());
    return found;
  }
  ScratchFolder folder_;
};

TEST_F(LifecycleExportTest, ExportedFileParsesLineByLine) {
  TestWindow window;
  WindowLifecycleTrace trace;
  ASSERT_TRUE(attach_window_lifecycle_trace(trace, window.get(), true));
  SendMessageW(window.get(), WM_CAPTURECHANGED, 0, 0);
  PresentationLifecycle recorder;
  init_presentation_lifecycle(recorder);
  ASSERT_TRUE(recorder.enabled());
  for (int i = 0; i < 70; ++i) {  // 140 events: the ring has overwritten 12
    recorder.begin_presentation_phase(0);
    recorder.record_presentation_phase_now(0, 0, true);
  }
  ASSERT_TRUE(export_presentation_lifecycle(recorder, &trace, kLifecycleDomainNative));

  const std::vector<std::filesystem::path> files = exports();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name.rfind("presentation-" + std::to_string(GetCurrentProcessId()) + "-", 0), 0u);
  EXPECT_EQ(files[0].extension(), ".jsonl");
  std::ifstream in(files[0]);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  // 70 rounds of begin and record make 140 events, of which the ring keeps 128, numbers 13 to 140.
  // The file then has the header at index 0, the present events at 1 to 128 and the window's three
  // records, the attach and one message pair, at 129 to 131.
  ASSERT_EQ(lines.size(), 1u + 128u + 3u);
  EXPECT_EQ(lines[0]["type"], "header");
  EXPECT_EQ(lines[0]["status_domain"], 1);
  EXPECT_EQ(lines[0]["present_first"], 13);
  EXPECT_EQ(lines[0]["present_overwritten"], 12);
  EXPECT_EQ(lines[0]["window_copied"], 3);
  EXPECT_EQ(lines[0]["module_valid"], 1);
  EXPECT_EQ(lines[0]["process_created_valid"], 1);
  EXPECT_EQ(lines[1]["type"], "present");
  EXPECT_EQ(lines[1]["sequence"], 13);
  EXPECT_EQ(lines[129]["type"], "window");
  EXPECT_EQ(lines[129]["window"], reinterpret_cast<uintptr_t>(window.get()));
  EXPECT_EQ(lines[131]["message"], WM_CAPTURECHANGED);
}

TEST_F(LifecycleExportTest, TakenNamesAreSkippedSixteenTimesAtMost) {
  PresentationLifecycle recorder;
  init_presentation_lifecycle(recorder);
  recorder.begin_presentation_phase(2);
  recorder.record_presentation_phase_now(2, 0, true);
  ASSERT_TRUE(export_presentation_lifecycle(recorder, nullptr, kLifecycleDomainVulkan));
  std::vector<std::filesystem::path> files = exports();
  ASSERT_EQ(files.size(), 1u);
  // presentation-<pid>-<n>.jsonl: occupy the next sixteen numbers.
  const std::string stem = files[0].stem().string();
  // The number after the last dash is the one this export used. The process id before it stays the
  // same, so the names that follow can be worked out.
  const uint64_t used = std::stoull(stem.substr(stem.rfind('-') + 1));
  const std::string prefix = stem.substr(0, stem.rfind('-') + 1);
  for (uint64_t n = used + 1; n <= used + 16; ++n)
    testing::write_file(folder_ / "out" / (prefix + std::to_string(n) + ".jsonl"), "taken");
  // If the first export used 5, numbers 6 to 21 are taken. The export tries those sixteen, gives
  // up and logs 21 with error 80, which is ERROR_FILE_EXISTS. The failed attempts still use up
  // their numbers, so the next export starts at 22.
  EXPECT_FALSE(export_presentation_lifecycle(recorder, nullptr, kLifecycleDomainVulkan));
  EXPECT_EQ(exports().size(), 17u);
  const std::string log = testing::read_file(folder_ / "VORLA.log");
  EXPECT_NE(log.find("Presentation lifecycle export failed: domain=2 file_id=" +
                     std::to_string(used + 16) + " error=80"),
            std::string::npos)
      << log;
  // The next number is free again.
  EXPECT_TRUE(export_presentation_lifecycle(recorder, nullptr, kLifecycleDomainVulkan));
  EXPECT_EQ(exports().size(), 18u);
}

TEST_F(LifecycleExportTest, MissingFolderLeavesNoFile) {
  ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                (folder_ / "VORLA.log").wstring().c_str(),
                                (folder_ / "missing").wstring().c_str()));
  PresentationLifecycle recorder;
  init_presentation_lifecycle(recorder);
  recorder.begin_presentation_phase(0);
  recorder.record_presentation_phase_now(0, 0, true);
  EXPECT_FALSE(export_presentation_lifecycle(recorder, nullptr, kLifecycleDomainNative));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));
  EXPECT_NE(testing::read_file(folder_ / "VORLA.log")
                .find("Presentation lifecycle export failed: domain=1"),
            std::string::npos);
}

TEST_F(LifecycleExportTest, NothingIsWrittenWithoutEventsOrWhenDisabled) {
  PresentationLifecycle recorder;
  init_presentation_lifecycle(recorder);
  EXPECT_FALSE(export_presentation_lifecycle(recorder, nullptr, kLifecycleDomainNative));
  PresentationLifecycle disabled;
  // This refusal has another cause than the first: that recorder was set up as usual but had no
  // events, while this one is initialised with recording off.
  disabled.init(performance_counter_now, false, 1000);
  EXPECT_FALSE(export_presentation_lifecycle(disabled, nullptr, kLifecycleDomainNative));
  EXPECT_TRUE(exports().empty());
}

}  // namespace
}  // namespace vorla

// Trace sessions under Wine: what reaches the file, in which order, and what
// is counted when it cannot.

#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/trace/trace_session.h"
#include "runtime/core/trace/trace_session_testing.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// getline removes the newline, so a file that ends in one gives no extra empty entry. A carriage
// return would stay in the line.
std::vector<std::string> raw_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// json::parse throws on a malformed line, so each test that calls this also checks that the file
// holds whole JSON lines and no cut one.
std::vector<json> lines_of(const std::filesystem::path& path) {
  std::vector<json> lines;
  for (const std::string& line : raw_lines(read_file(path))) lines.push_back(json::parse(line));
  return lines;
}

// Waits for the writer thread to get somewhere; the bound only keeps a broken
// session from hanging the test, on however loaded a machine.
template <typename Condition>
void wait_for(Condition done) {
  // 12000 rounds of 5 ms allow at least a minute. Returning does not mean that the condition held,
  // so callers assert it again afterwards.
  for (int i = 0; i < 12000 && !done(); ++i) Sleep(5);
}

class TraceSessionTest : public ::testing::Test {
 protected:
  // The hold is global, not part of a session, so it has to be cleared here or the writer of a
  // later test would also be held.
  void TearDown() override { set_trace_writer_hold_for_testing(nullptr); }
  std::filesystem::path path(const char* name = "trace.jsonl") const { return folder_ / name; }
  bool open(uint64_t max_bytes = 1 << 20, const char* name = "trace.jsonl") {
    return session_->open(path(name).wstring().c_str(), max_bytes);
  }

  ScratchFolder folder_;
  std::unique_ptr<TraceSession> session_ = std::make_unique<TraceSession>();
};

TEST_F(TraceSessionTest, TheHeaderComesFirstAndTheCleanShutdownLast) {
  ASSERT_TRUE(open(123456));
  session_->append("event", "one", 7);
  session_->append("event", "two", 8);
  session_->close();

  const std::string text = read_file(path());
  // Lines must end in a bare newline; a file written in text mode on Windows would contain
  // carriage returns.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<json> lines = lines_of(path());
  ASSERT_EQ(lines.size(), 4u);
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  EXPECT_EQ(lines[0]["seq"], 1);
  EXPECT_EQ(lines[0]["frame"], 0);
  EXPECT_EQ(lines[0]["kind"], "session");
  EXPECT_EQ(lines[0]["text"], "schema=1 pid=" + std::to_string(GetCurrentProcessId()) +
                                  " qpc_frequency=" + std::to_string(frequency.QuadPart) +
                                  " max_bytes=123456 native_text=byte_escaped delivery=before_handler");
  EXPECT_EQ(lines[1]["text"], "one");
  EXPECT_EQ(lines[1]["frame"], 7);
  // The thread is the one that called append, not the writer thread that puts the line in the
  // file.
  EXPECT_EQ(lines[1]["thread"], GetCurrentThreadId());
  EXPECT_EQ(lines[2]["seq"], 3);
  EXPECT_EQ(lines[3]["kind"], "session_end");
  EXPECT_EQ(lines[3]["text"], "clean_shutdown");
  EXPECT_EQ(lines[3]["seq"], 4);
  // The count covers the session's own lines too: the header, two events and the closing line.
  EXPECT_EQ(session_->written(), 4u);
  EXPECT_EQ(session_->error(), 0u);

  // The key order is part of the format.
  EXPECT_EQ(raw_lines(text)[1].rfind("{\"seq\":2,\"qpc\":", 0), 0u);
}

// Overlong or missing strings still produce a line. Text of 1500 characters is cut to 1023 and
// flagged, a kind of 30 is cut to 23 without a flag, and a null pointer for either one is recorded
// as an empty string.
TEST_F(TraceSessionTest, KindAndTextAreCutAndEscapedByteByByte) {
  ASSERT_TRUE(open());
  session_->append("quote", "a\"b\\c\td\xe9", 0);
  session_->append(std::string(30, 'k').c_str(), "short", 0);
  session_->append("long", std::string(1500, 't').c_str(), 0);
  session_->append("empty", nullptr, 0);
  session_->append(nullptr, "no kind", 0);
  session_->close();

  const std::vector<std::string> raw = raw_lines(read_file(path()));
  // Five appends plus the header and the session_end line.
  ASSERT_EQ(raw.size(), 7u);
  EXPECT_NE(raw[1].find("\"truncated\":false,\"kind\":\"quote\",\"text\":\"a\\\"b\\\\c\\u0009d\\u00e9\"}"),
            std::string::npos);
  const std::vector<json> lines = lines_of(path());
  EXPECT_EQ(lines[2]["kind"], std::string(23, 'k'));
  EXPECT_EQ(lines[2]["truncated"], false);  // a cut kind is not flagged
  EXPECT_EQ(lines[3]["text"], std::string(1023, 't'));
  EXPECT_EQ(lines[3]["truncated"], true);
  EXPECT_EQ(lines[4]["text"], "");
  EXPECT_EQ(lines[4]["truncated"], false);
  EXPECT_EQ(lines[5]["kind"], "");
}

TEST_F(TraceSessionTest, UnreadableTextIsRecordedAsSuch) {
  // Two pages: readable, then unreadable.
  auto* pages = static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &previous));

  ASSERT_TRUE(open());
  // The very first byte of this text cannot be read.
  session_->append("unreadable", pages + 4096, 0);
  // The three letters and their terminator fill the last four readable bytes. The copy has to stop
  // at the terminator, because reading one byte further would fault.
  std::memcpy(pages + 4096 - 4, "end", 4);  // ends just before the unreadable page
  session_->append("ends before", pages + 4096 - 4, 0);
  // Sixteen readable bytes come before the fault, yet the expected text is the marker alone: a
  // partly copied string is replaced, not kept.
  std::memset(pages + 4096 - 16, 'x', 16);  // runs into it without a terminator
  session_->append("runs into", pages + 4096 - 16, 0);
  session_->append("freed", reinterpret_cast<const char*>(uintptr_t{0x10}), 0);
  session_->close();
  // MEM_RELEASE requires a size of 0 and frees both pages together, whatever their protection.
  VirtualFree(pages, 0, MEM_RELEASE);

  const std::vector<json> lines = lines_of(path());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1]["text"], "<unreadable>");
  EXPECT_EQ(lines[1]["truncated"], true);
  EXPECT_EQ(lines[2]["text"], "end");
  EXPECT_EQ(lines[2]["truncated"], false);
  EXPECT_EQ(lines[3]["text"], "<unreadable>");
  EXPECT_EQ(lines[4]["text"], "<unreadable>");
}

// The hook is a plain function without arguments, so the event it waits on has to be a global.
HANDLE g_release_writer = nullptr;
void hold_writer() { WaitForSingleObject(g_release_writer, INFINITE); }

TEST_F(TraceSessionTest, ARecordThatFindsTheQueueFullIsCountedAndLeavesAGap) {
  // The event is manual-reset: once set it stays set, so the writer passes the hook freely however
  // often it is called.
  g_release_writer = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The hook has to be in place before open, or the writer could empty slots while the loop is
  // still filling them. The large cap keeps the size limit out of this test.
  set_trace_writer_hold_for_testing(hold_writer);
  ASSERT_TRUE(open(64ull << 20));
  // The header holds one slot: 2047 more fill the queue.
  for (int i = 0; i < 2047; ++i) session_->append("fill", "x", i);
  // The header and 2047 records make 2048, the full queue, and none of them has been refused.
  EXPECT_EQ(session_->dropped(), 0u);
  // This record takes number 2049 before it is refused. That is what leaves the gap in the file,
  // so a reader can see where something is missing.
  session_->append("fill", "dropped", 0);
  EXPECT_EQ(session_->dropped(), 1u);
  SetEvent(g_release_writer);
  // Room again once the writer has taken the queued records.
  wait_for([&] { return session_->written() >= 2048; });
  ASSERT_EQ(session_->written(), 2048u);
  session_->append("after", "next", 0);
  session_->close();
  // The event is closed after the session, since until then the writer may still be waiting on it.
  CloseHandle(g_release_writer);

  const std::vector<json> lines = lines_of(path());
  ASSERT_EQ(lines.size(), 2048u + 2u);
  EXPECT_EQ(lines[2047]["seq"], 2048);
  EXPECT_EQ(lines[2048]["seq"], 2050);  // 2049 was dropped
  EXPECT_EQ(lines[2048]["text"], "next");
  // The line carries the running count of drops, so the first record after the gap already shows
  // the loss.
  EXPECT_EQ(lines[2048]["dropped"], 1);
  EXPECT_EQ(lines.back()["kind"], "session_end");
  for (const json& line : lines) EXPECT_NE(line["text"], "dropped");
}

TEST_F(TraceSessionTest, TheSizeCapEndsTheCaptureWithAClosingLine) {
  ASSERT_TRUE(open(4096));
  const std::string text(100, 'p');
  // 200 records with 100 characters of text each come to at least 20000 bytes, far more than the
  // 4096 allowed. The loop ends early once the session reports the cap.
  for (int i = 0; i < 200 && session_->error() == 0; ++i) {
    session_->append("event", text.c_str(), i);
    session_->wake_writer();
    if (i % 20 == 19) Sleep(10);  // let the writer reach the cap
  }
  wait_for([&] { return session_->error() != 0; });
  ASSERT_EQ(session_->error(), TraceSession::kErrorSizeCap);
  // Taken after the capture has stopped. The later append and close must leave it unchanged, so a
  // capped file ends in capture_stopped and gets no session_end line.
  const uint64_t written = session_->written();
  session_->append("event", "ignored", 0);
  session_->close();

  EXPECT_EQ(session_->written(), written);
  const std::string file = read_file(path());
  // The closing line counts towards the cap as well, so room for it must be left before the limit
  // is reached.
  EXPECT_LE(file.size(), 4096u);
  const std::vector<json> lines = lines_of(path());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.size(), written);
  const json& last = lines.back();
  EXPECT_EQ(last["kind"], "capture_stopped");
  EXPECT_EQ(last["text"], "file_size_limit; remaining events not captured");
  EXPECT_EQ(last["truncated"], false);
  // The closing line takes the number of the first record that was not written, so the sequence
  // has no gap before it.
  EXPECT_EQ(last["seq"], lines[lines.size() - 2]["seq"].get<uint64_t>() + 1);
  EXPECT_EQ(session_->error(), TraceSession::kErrorSizeCap);
}

TEST_F(TraceSessionTest, OpenRefusesSmallCapsRunningSessionsAndExistingFiles) {
  // 4096 is the smallest cap accepted. One byte less is refused before a file is created, and no
  // error is set.
  EXPECT_FALSE(open(4095, "small.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(path("small.jsonl")));
  EXPECT_EQ(session_->error(), 0u);

  write_file(path("existing.jsonl"), "keep me\n");
  EXPECT_FALSE(open(4096, "existing.jsonl"));
  // Here the error is the Windows code from creating the file, and the existing content stays
  // untouched.
  EXPECT_EQ(session_->error(), static_cast<uint32_t>(ERROR_FILE_EXISTS));
  EXPECT_EQ(read_file(path("existing.jsonl")), "keep me\n");

  ASSERT_TRUE(open(4096, "first.jsonl"));
  // A successful open clears the error left by the failed one.
  EXPECT_EQ(session_->error(), 0u);
  // A running session refuses a second open without creating the file, which is why the same name
  // can be used after close.
  EXPECT_FALSE(open(4096, "second.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(path("second.jsonl")));
  session_->close();

  // Closed, a session opens again with fresh numbers.
  ASSERT_TRUE(open(4096, "second.jsonl"));
  session_->close();
  const std::vector<json> lines = lines_of(path("second.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["seq"], 1);
}

TEST_F(TraceSessionTest, AppendsOutsideAnOpenSessionAreIgnored) {
  session_->append("before", "open", 0);
  ASSERT_TRUE(open());
  session_->close();
  session_->append("after", "close", 0);
  session_->close();
  const std::vector<json> lines = lines_of(path());
  ASSERT_EQ(lines.size(), 2u);
  // The closing line has number 2, so neither stray append used up a number, and the second close
  // added no line.
  EXPECT_EQ(lines[1]["seq"], 2);
}

TEST_F(TraceSessionTest, ThreadsAppendingAtOnceGetDistinctIncreasingNumbers) {
  ASSERT_TRUE(open(64ull << 20));
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      const std::string text = "thread " + std::to_string(t);
      for (int i = 0; i < kEach; ++i) session_->append("event", text.c_str(), i);
    });
  // All threads have to finish before close. An append after it would be ignored, and the totals
  // below would no longer add up.
  for (std::thread& thread : threads) thread.join();
  session_->close();

  const std::vector<json> lines = lines_of(path());
  // Every record is either a line or counted as dropped.
  EXPECT_EQ(lines.size() + session_->dropped(), kThreads * kEach + 2u);
  uint64_t previous_seq = 0;
  uint64_t previous_dropped = 0;
  for (const json& line : lines) {
    // File order must match number order across threads. Gaps are allowed, because a dropped
    // record keeps its number.
    EXPECT_GT(line["seq"].get<uint64_t>(), previous_seq);
    EXPECT_GE(line["dropped"].get<uint64_t>(), previous_dropped);
    previous_seq = line["seq"];
    previous_dropped = line["dropped"];
  }
  // 4 x 3000 records, the header and the closing line make 12002 numbers, whether or not some
  // records were dropped.
  EXPECT_EQ(lines.back()["seq"], kThreads * kEach + 2);
}

}  // namespace
}  // namespace vorla

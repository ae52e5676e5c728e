// The log under Wine: what reaches VORLA.log, and when.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Time the tests move by hand; atomic, so a logging thread may read it while a test steps it.
std::atomic<uint64_t> g_fake_ms{100000};
uint64_t fake_clock() { return g_fake_ms.load(); }

// Splits at the line feed only, so a CRLF line keeps its trailing '\r'. The patterns below
// therefore end in \r, and the level test looks one character before it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines written through log_message, without the session banners.
std::vector<std::string> message_lines(const std::filesystem::path& log) {
  std::vector<std::string> found;
  // Session banner lines carry a pid but no tid field, so " tid=" picks out the message records.
  for (const std::string& line : lines_of(read_file(log)))
    if (line.find(" tid=") != std::string::npos) found.push_back(line);
  return found;
}

// Counts lines, not occurrences: the comparison adds 0 or 1, so a line holding the text twice
// still counts once.
size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos;
  return count;
}

// A folder with VORLA.ini at the given level and the log configured into it.
class LogTest : public ::testing::Test {
 protected:
  // The settings file has to be on disk before configure_logging runs, because the level is taken
  // from it. A failing ASSERT here leaves just this helper; the test body goes on.
  void configure(int level) {
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=" + std::to_string(level) + "\r\n");
    ASSERT_TRUE(configure_logging(ini().c_str(), log().c_str(), folder_.path().wstring().c_str()));
  }
  std::wstring ini() const { return (folder_ / "VORLA.ini").wstring(); }
  std::filesystem::path log() const { return folder_ / "VORLA.log"; }
  // Clock and log configuration belong to the whole process, so each test must hand them back.
  // Members are destroyed after TearDown, so the log lets go of its paths while folder_ still
  // exists.
  void TearDown() override {
    set_log_clock_for_testing(nullptr);
    configure_logging(nullptr, nullptr, nullptr);
  }

  ScratchFolder folder_;
};

// Settings 0 to 4 are used as given, while a value outside that range falls back to level 2:
// setting 7 writes the same "EI" as setting 2.
TEST_F(LogTest, LevelSettingDecidesWhichLinesAreWritten) {
  const struct {
    int setting;
    int expected_level;
    const char* written;  // one letter per level E, I, D, T
  } cases[] = {{0, 0, ""}, {1, 1, "E"}, {2, 2, "EI"}, {3, 3, "EID"}, {4, 4, "EIDT"}, {7, 2, "EI"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Without the removal, lines of the previous case would be counted in this one.
    std::filesystem::remove(log());
    configure(c.setting);
    EXPECT_EQ(current_log_level(), c.expected_level);
    // The tag makes the error text differ from case to case. An identical error repeated within a
    // second would be held back and its letter would be missing.
    const std::string tag = "level-case-" + std::to_string(c.setting);
    log_message(LogLevel::Error, "%s E", tag.c_str());
    log_message(LogLevel::Info, "%s I", tag.c_str());
    log_message(LogLevel::Debug, "%s D", tag.c_str());
    log_message(LogLevel::Trace, "%s T", tag.c_str());
    std::string written;
    // A line ends in the level letter and '\r', so the letter sits at size() - 2. In file order
    // the letters of case 3 join up to "EID".
    for (const std::string& line : message_lines(log())) written += line.substr(line.size() - 2, 1);
    EXPECT_EQ(written, c.written);
    if (c.expected_level == 0) {
      EXPECT_FALSE(std::filesystem::exists(log()));  // not even a banner
    }
  }
}

TEST_F(LogTest, EveryLineHasTheUtcRecordFormat) {
  // Level 4 is the lowest setting that lets all four levels through.
  configure(4);
  log_message(LogLevel::Error, "format check %d", 1);
  log_message(LogLevel::Info, "format check %d", 2);
  log_message(LogLevel::Debug, "format check %d", 3);
  log_message(LogLevel::Trace, "format check %d", 4);
  // regex_match must cover the whole line, and '.' does not match a carriage return, so a stray
  // '\r' in the middle of a record fails as well.
  const std::regex record(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z pid=\d+ tid=\d+ \[(ERROR|INFO|DEBUG|TRACE)\] .*\r)");
  // Error records carry a counter block before the text. The numbers are matched loosely because
  // earlier tests in the same process may already have raised them.
  const std::regex error_prefix(
      R"(.*\[ERROR\] \[events=\d+ pattern_occurrences=\d+ suppressed=\d+\] format check 1\r)");
  const std::vector<std::string> lines = message_lines(log());
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, record)) << line;
  EXPECT_TRUE(std::regex_match(lines[0], error_prefix)) << lines[0];
  const std::string text = read_file(log());
  // rfind with position 0 can match only at the start, which makes this a "starts with" check.
  EXPECT_EQ(text.rfind("\r\n==================== VORLA LAUNCH ====================\r\n", 0), 0u);
  EXPECT_NE(text.find("[SESSION] executable="), std::string::npos);
}

TEST_F(LogTest, RepeatedErrorWithinOneSecondIsWrittenOnceThenCarriesTheCount) {
  configure(2);
  set_log_clock_for_testing(fake_clock);
  // The first error is written at 500000. At 500999 only 999 ms have passed, so the repeat is held
  // back; at 501000 the full second is reached and the line reports suppressed=1. The second runs
  // from the last written line, not from the held-back one.
  g_fake_ms = 500000;
  log_message(LogLevel::Error, "repeat check");
  g_fake_ms += 999;
  log_message(LogLevel::Error, "repeat check");
  EXPECT_EQ(count_containing(message_lines(log()), "repeat check"), 1u);
  g_fake_ms += 1;
  log_message(LogLevel::Error, "repeat check");
  const std::vector<std::string> lines = message_lines(log());
  ASSERT_EQ(count_containing(lines, "repeat check"), 2u);
  EXPECT_NE(lines.back().find("suppressed=1] repeat check"), std::string::npos) << lines.back();
}

TEST_F(LogTest, TraceLevelWritesEveryRepeat) {
  configure(4);
  set_log_clock_for_testing(fake_clock);
  // The fake clock stands still, so all three errors share one millisecond; at level 2 the second
  // and third would be held back.
  for (int i = 0; i < 3; ++i) log_message(LogLevel::Error, "trace repeat");
  EXPECT_EQ(count_containing(message_lines(log()), "trace repeat"), 3u);
}

TEST_F(LogTest, ThinnedErrorsAppearAtPowerOfTwoOccurrences) {
  configure(2);
  // Occurrences 1, 2 and 4 are written; 3 and 5 are skipped. The skipped ones do not show up as
  // suppressed, which stays 0 in the written lines.
  for (int i = 1; i <= 5; ++i) log_error_thinned("ThinnedPattern", "thinned occurrence=%d", i);
  std::vector<std::string> written;
  for (const std::string& line : message_lines(log()))
    if (line.find("thinned occurrence=") != std::string::npos) written.push_back(line);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_NE(written[0].find("pattern_occurrences=1 suppressed=0] thinned occurrence=1"), std::string::npos);
  EXPECT_NE(written[1].find("pattern_occurrences=2 suppressed=0] thinned occurrence=2"), std::string::npos);
  EXPECT_NE(written[2].find("pattern_occurrences=4 suppressed=0] thinned occurrence=4"), std::string::npos);
  ErrorLogCounters counters;
  error_log_counters_snapshot(counters);
  // The fifth occurrence was counted but not written, so the count reads 5 while the last text is
  // still that of the fourth.
  EXPECT_STREQ(counters.last_error_text, "thinned occurrence=4");
  EXPECT_EQ(counters.last_pattern_occurrences, 5u);
}

TEST_F(LogTest, LogAboutToPassOneMebibyteRestartsWithContinuationBanner) {
  configure(2);
  log_message(LogLevel::Info, "before the cap");
  // Another writer fills the file to just under the cap; the log shares it.
  {
    std::string text = read_file(log());
    // Leaves 20 bytes of room. The timestamp of a record alone takes 24, so the next line cannot
    // fit.
    text.resize(1048576 - 20, '.');
    // These bytes did not pass through the log, so a log that added up its own writes alone would
    // miss the cap.
    write_file(log(), text);
  }
  log_message(LogLevel::Info, "first line after the cap");
  const std::string text = read_file(log());
  EXPECT_EQ(text.rfind("\r\n==================== VORLA CONTINUATION (1 MiB limit) ====================\r\n", 0), 0u);
  EXPECT_EQ(text.find("before the cap"), std::string::npos);
  EXPECT_NE(text.find("first line after the cap"), std::string::npos);
  // What remains is the banner, the session line and one record; a larger file would mean that old
  // content was carried over.
  EXPECT_LT(text.size(), 8192u);
}

TEST_F(LogTest, RelativeOrOverlongPathsAreRefusedAndChangeNothing) {
  configure(2);
  const std::wstring settings = settings_file_path();
  const std::wstring folder = diagnostics_output_directory();
  // Three characters of root plus 32766 make 32769. The path is absolute in form, so its length is
  // the reason for the refusal.
  const std::wstring overlong = L"C:\\" + std::wstring(32766, L'a');
  EXPECT_FALSE(configure_logging(L"relative.ini", nullptr, nullptr));
  EXPECT_FALSE(configure_logging(ini().c_str(), L"logs\\VORLA.log", nullptr));
  // The first two paths are valid here. If paths were stored one by one before all were checked,
  // the comparisons below could see a half-applied change.
  EXPECT_FALSE(configure_logging(ini().c_str(), log().c_str(), L"C:diagnostics"));
  EXPECT_FALSE(configure_logging(ini().c_str(), log().c_str(), overlong.c_str()));
  EXPECT_EQ(settings_file_path(), settings);
  EXPECT_EQ(diagnostics_output_directory(), folder);
  // The log path has no getter in this test, so writing a line shows that it is unchanged too.
  log_message(LogLevel::Info, "still logging here");
  EXPECT_EQ(count_containing(message_lines(log()), "still logging here"), 1u);
}

TEST_F(LogTest, FolderIsStoredWithATrailingSeparator) {
  configure(2);
  // The folder goes in without a final separator and comes back with one, so a file name can be
  // appended directly.
  EXPECT_EQ(diagnostics_output_directory(), folder_.path().wstring() + L"\\");
}

TEST_F(LogTest, RecentLinesFoldARunOfIdenticalLines) {
  configure(2);
  retain_log_history();
  for (int i = 0; i < 3; ++i) log_message(LogLevel::Info, "recent same");
  log_message(LogLevel::Info, "recent other");
  RecentLogLines recent;
  recent_log_lines_snapshot(recent);
  // Released before the first ASSERT, so that a failure cannot leave history switched on for later
  // tests.
  release_log_history();
  ASSERT_GE(recent.in_use, 2u);
  // Index 0 is the newest line. The run of three equal lines takes up one entry with repeat_count
  // 3.
  EXPECT_STREQ(recent.lines[0].text, "recent other");
  EXPECT_EQ(recent.lines[0].repeat_count, 1u);
  EXPECT_STREQ(recent.lines[1].text, "recent same");
  EXPECT_EQ(recent.lines[1].repeat_count, 3u);
  log_message(LogLevel::Info, "after release");
  recent_log_lines_snapshot(recent);
  // The line logged after the release must not have entered the history, so the newest entry is
  // unchanged.
  EXPECT_STREQ(recent.lines[0].text, "recent other");
}

TEST_F(LogTest, SetLogLevelSavesTheSettingOrRefuses) {
  configure(2);
  // Levels run from 0 to 4. The refusal leaves the level alone, which the "previous=2" in the
  // later line confirms.
  EXPECT_FALSE(set_log_level(5));
  EXPECT_TRUE(set_log_level(3));
  EXPECT_EQ(current_log_level(), 3);
  EXPECT_NE(read_file(folder_ / "VORLA.ini").find("LogLevel=3"), std::string::npos);
  EXPECT_EQ(count_containing(message_lines(log()), "VORLA logging level changed: previous=2 current=3"), 1u);

  // Without a settings file the level stays and the failure is logged.
  ASSERT_TRUE(configure_logging(nullptr, log().c_str(), nullptr));
  set_log_level_no_save(2);
  // Level 4 is valid in itself, so the missing settings file is what makes this fail. The level
  // must not change when the save does not succeed.
  EXPECT_FALSE(set_log_level(4));
  EXPECT_EQ(current_log_level(), 2);
  EXPECT_EQ(count_containing(message_lines(log()),
                             "Shared setting save failed: section=Diagnostics key=LogLevel"),
            1u);
}

TEST_F(LogTest, ErrorsAreCountedAndTheirCostMeasured) {
  configure(2);
  // Error totals keep running across tests, so this test compares differences instead of fixed
  // numbers.
  const ErrorLogCost before = error_log_cost();
  ErrorLogCounters counters;
  error_log_counters_snapshot(counters);
  const uint64_t events = counters.error_events;
  log_message(LogLevel::Error, "counted error %d", 1);
  // The two texts differ, so the one-second rule does not hold back the second; both are written
  // although they count as one pattern.
  log_message(LogLevel::Error, "counted error %d", 2);
  error_log_counters_snapshot(counters);
  EXPECT_EQ(counters.error_events, events + 2);
  EXPECT_STREQ(counters.last_error_text, "counted error 2");
  EXPECT_EQ(counters.last_pattern_occurrences, 2u);  // one format, one pattern
  EXPECT_EQ(error_log_cost().lines, before.lines + 2);
}

TEST_F(LogTest, ConcurrentLinesAreNeitherLostNorTorn) {
  configure(2);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i)
        log_message(LogLevel::Info, "concurrent thread=%d line=%d payload=%s", t, i,
                    "abcdefghijklmnopqrstuvwxyz0123456789");
    });
  }
  // All writers must be done before the file is read, or lines still on their way would look lost.
  for (std::thread& thread : threads) thread.join();
  const std::regex whole(R"(.*\[INFO\] concurrent thread=(\d+) line=(\d+) payload=abcdefghijklmnopqrstuvwxyz0123456789\r)");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : message_lines(log())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    seen.insert({std::stoi(match[1]), std::stoi(match[2])});
  }
  // 8 threads with 150 lines each give 1200 distinct pairs. A lost line makes the set smaller; a
  // torn one has already failed the pattern.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
}

// Two processes append to one log (the game and its probe processes do):
// many lines each, concurrently, across the 1 MiB restart.
constexpr wchar_t kSharedFolderVariable[] = L"VORLA_TEST_SHARED_LOG_FOLDER";
constexpr wchar_t kSharedReadyVariable[] = L"VORLA_TEST_SHARED_LOG_READY";
// Two writers with 3000 lines of over 200 bytes each write more than 1,200,000 bytes, past the
// 1,048,576 byte cap, so at least one restart must happen.
constexpr int kSharedLines = 3000;
// One repeated letter and a fixed length let the reader find missing or mixed-in bytes by the
// length of the run of 'p'.
const std::string kSharedPayload(200, 'p');

void write_shared_lines(const char* writer) {
  for (int i = 0; i < kSharedLines; ++i) {
    log_message(LogLevel::Info, "shared writer=%s line=%d payload=%s", writer, i,
                kSharedPayload.c_str());
  }
}

// On success the call returns the length without the terminator; when the buffer is too small it
// returns the size needed, which is at least 1024 here. An unset variable and an overlong value
// both come back empty.
std::wstring environment_value(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

// The DISABLED_ prefix keeps this out of a normal run; the two-process test below starts it by
// name with both variables set.
TEST(LogChild, DISABLED_WritesIntoTheSharedLog) {
  const std::filesystem::path folder = environment_value(kSharedFolderVariable);
  ASSERT_TRUE(configure_logging((folder / "VORLA.ini").wstring().c_str(),
                                (folder / "VORLA.log").wstring().c_str(),
                                folder.wstring().c_str()));
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, environment_value(kSharedReadyVariable).c_str());
  ASSERT_NE(ready, nullptr);
  // Signalled after the log is set up and before the first line, so that the parent starts writing
  // at about the same time.
  SetEvent(ready);
  CloseHandle(ready);
  write_shared_lines("child");
}

TEST_F(LogTest, TwoProcessesAppendingAcrossTheRestartKeepEveryLineWhole) {
  configure(2);
  const std::wstring ready_name = L"Local\\vorla-log-test-" + std::to_wstring(GetCurrentProcessId());
  // Manual reset: once set, the event stays set, so it does not matter whether the parent's writer
  // is already waiting, and a second SetEvent does no harm.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  ASSERT_NE(ready, nullptr);
  // The parent's lines need their own thread, because run_test_in_child returns the finished
  // child's exit code and so occupies this one.
  std::thread parent([ready] {
    WaitForSingleObject(ready, 60000);
    write_shared_lines("parent");
  });
  const testing::ChildResult child = testing::run_test_in_child(
      "LogChild.DISABLED_WritesIntoTheSharedLog", {},
      {std::wstring(kSharedFolderVariable) + L"=" + folder_.path().wstring(),
       std::wstring(kSharedReadyVariable) + L"=" + ready_name});
  SetEvent(ready);  // never leave the writer waiting, even when the child failed
  // The writer waits on the handle, so it is joined before the handle is closed. It must also come
  // before the ASSERT below, since leaving with a joinable std::thread ends the program.
  parent.join();
  CloseHandle(ready);
  ASSERT_EQ(child.exit_code, 0u) << child.output;

  const std::string text = read_file(log());
  EXPECT_EQ(text.rfind("\r\n==================== VORLA CONTINUATION (1 MiB limit) ====================\r\n", 0), 0u);
  EXPECT_LE(text.size(), 1048576u);
  // Group 1 is the writer, group 2 the line number and group 3 the payload.
  const std::regex record(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z pid=\d+ tid=\d+ \[INFO\] shared writer=(parent|child) line=(\d+) payload=(p+)\r)");
  const std::regex banner(R"(\r|=+( VORLA (LAUNCH|CONTINUATION \(1 MiB limit\)) =+)?\r|.* pid=\d+ \[SESSION\] executable=.* log_level=2\r)");
  // Lines before the last restart went with it; after it, each writer's
  // lines must follow each other without a gap up to its last one.
  std::map<std::string, std::vector<int>> numbers;
  for (const std::string& line : lines_of(text)) {
    std::smatch match;
    if (std::regex_match(line, match, record)) {
      ASSERT_EQ(match[3].length(), 200) << line;
      numbers[match[1]].push_back(std::stoi(match[2]));
    } else {
      ASSERT_TRUE(std::regex_match(line, banner)) << "torn line: " << line.substr(0, 160);
    }
  }
  ASSERT_FALSE(numbers.empty());
  for (const auto& [writer, seen] : numbers) {
    EXPECT_EQ(seen.back(), kSharedLines - 1) << writer;
    for (size_t i = 1; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], seen[i - 1] + 1) << writer << " lost lines after " << seen[i - 1];
    }
  }
}

TEST_F(LogTest, WritingLinesAllocatesNothing) {
  configure(2);
  retain_log_history();
  log_message(LogLevel::Info, "warm-up");  // the first banner and executable name
  const uint64_t before = testing::allocation_count();
  log_message(LogLevel::Info, "no allocation %d", 1);
  log_message(LogLevel::Error, "no allocation error %d", 2);
  log_error_thinned("NoAllocationPattern", "no allocation thinned %d", 3);
  log_message(LogLevel::Debug, "above the level %d", 4);
  // Read before the release and the checks, whose own allocations would otherwise be counted.
  const uint64_t after = testing::allocation_count();
  release_log_history();
  EXPECT_EQ(after, before);
  EXPECT_EQ(count_containing(message_lines(log()), "no allocation"), 3u);
}

}  // namespace
}  // namespace vorla

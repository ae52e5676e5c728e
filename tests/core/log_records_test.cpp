/*
 * Checks how repeated log messages are held back, how errors and recent lines are remembered, and
 * how a log line is laid out. The limiter takes the current time as an argument, so the tests move
 * a made-up clock and never wait. Each test builds its own state and shares none, but within a
 * test the order of calls matters, because a call changes what the next one finds. The formatting
 * functions write into a caller's fixed array, and the tests compare the finished text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/core/log_format.h"
#include "runtime/core/log_records.h"
#include "runtime/core/repeat_limiter.h"

namespace vorla {
namespace {

TEST(RepeatLimiter, RepeatWithinTheWindowIsSuppressedAndCountedOnTheNextWrite) {
  auto limiter = std::make_unique<RepeatLimiter>();
  struct Step {
    uint64_t now;
    bool force;
    bool write;
    uint64_t suppressed;
  };
  // The window is 1000 ticks and counts from the last write. The calls at 1500 and 1999 are held
  // back, and at 2000 the difference is exactly 1000, so the message is written and reports those
  // 2. The held-back calls themselves report 0.
  const Step steps[] = {
      {1000, false, true, 0},   // first sighting
      {1500, false, false, 0},  // inside the window
      {1999, false, false, 0},  // one tick short of the window
      {2000, false, true, 2},   // exactly one window later: written with the count
      {2001, true, true, 0},    // forced (log level 4)
      {1000, false, true, 0},   // the clock went backwards
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now);
    const RepeatLimiter::Decision decision = limiter->lookup("same", step.now, step.force, 1000, "");
    EXPECT_EQ(decision.write, step.write);
    EXPECT_EQ(decision.suppressed, step.suppressed);
  }
}

TEST(RepeatLimiter, MessagesAndCategoriesAreTrackedApart) {
  auto limiter = std::make_unique<RepeatLimiter>();
  EXPECT_TRUE(limiter->lookup("a", 10, false, 1000, "").write);
  EXPECT_TRUE(limiter->lookup("b", 10, false, 1000, "").write);
  EXPECT_TRUE(limiter->lookup("a", 10, false, 1000, "other").write);
  // Still held back one tick later, so neither the other message nor the other category replaced
  // the first entry.
  EXPECT_FALSE(limiter->lookup("a", 11, false, 1000, "").write);
}

TEST(RepeatLimiter, FullTableEvictsTheLeastRecentlyUsedEntry) {
  auto limiter = std::make_unique<RepeatLimiter>();
  // All entries get time 0, so the clock cannot tell which is oldest; the one entered first has to
  // go first.
  for (uint32_t i = 0; i < RepeatLimiter::kEntries; ++i)
    limiter->lookup(std::to_string(i).c_str(), 0, false, 1000, "");
  // Touch entry "0" so that "1" becomes the oldest.
  EXPECT_FALSE(limiter->lookup("0", 1, false, 1000, "").write);
  // The table is full, so this entry pushes out "1". A held-back lookup counts as use, which is
  // what saved "0".
  EXPECT_TRUE(limiter->lookup("new", 2, false, 1000, "").write);
  EXPECT_EQ(limiter->evictions(), 1u);
  EXPECT_FALSE(limiter->lookup("0", 3, false, 1000, "").write);   // still tracked
  // Only 3 ticks have passed, so a remembered "1" would be held back; being written shows that it
  // was forgotten. This insertion needs room too, which is why evictions is checked earlier.
  EXPECT_TRUE(limiter->lookup("1", 3, false, 1000, "").write);    // was evicted
}

TEST(ErrorCounters, PatternsAreCountedUntilTheTableIsFull) {
  auto counters = std::make_unique<ErrorLogCounters>();
  *counters = {};
  ErrorPatternEntry* first = count_error_event(*counters, "p0");
  ASSERT_NE(first, nullptr);
  // A known pattern gives back the same entry, so the count can be read through the first pointer.
  EXPECT_EQ(count_error_event(*counters, "p0"), first);
  EXPECT_EQ(first->occurrences, 2u);
  EXPECT_EQ(counters->last_pattern_occurrences, 2u);
  // Starts at 1 because "p0" already holds one place; the loop fills the rest exactly.
  for (uint32_t i = 1; i < kTrackedErrorPatterns; ++i)
    ASSERT_NE(count_error_event(*counters, ("p" + std::to_string(i)).c_str()), nullptr);
  EXPECT_EQ(counters->overflow, 0);
  EXPECT_EQ(count_error_event(*counters, "one too many"), nullptr);
  EXPECT_EQ(counters->overflow, 1);
  EXPECT_EQ(counters->last_pattern_occurrences, 0u);
  // Events without a place in the table count too: two for "p0", kTrackedErrorPatterns - 1 from
  // the loop and one refused make kTrackedErrorPatterns + 2.
  EXPECT_EQ(counters->error_events, kTrackedErrorPatterns + 2);
  // A name of this length leaves no room for the terminator. It is refused even though the table
  // has just been emptied, and it is reported as overflow as well.
  const std::string long_name(kLogRecordText, 'x');
  *counters = {};
  EXPECT_EQ(count_error_event(*counters, long_name.c_str()), nullptr);
  EXPECT_EQ(counters->overflow, 1);
}

TEST(RecentLogLines, RunsOfIdenticalLinesFoldAndOldLinesFallOut) {
  RecentLogLines store{};
  add_recent_log_line(store, 2, "a");
  add_recent_log_line(store, 2, "a");
  add_recent_log_line(store, 1, "a");  // another level is another line
  add_recent_log_line(store, 2, "b");
  add_recent_log_line(store, 2, "c");
  // The five calls make four different lines, but the store keeps three, newest first. The level 2
  // "a" has fallen out, and the "a" left at index 2 is the level 1 one.
  ASSERT_EQ(store.in_use, 3u);
  EXPECT_STREQ(store.lines[0].text, "c");
  EXPECT_STREQ(store.lines[1].text, "b");
  EXPECT_STREQ(store.lines[2].text, "a");
  EXPECT_EQ(store.lines[2].level, 1);
  add_recent_log_line(store, 2, "c");
  EXPECT_EQ(store.lines[0].repeat_count, 2u);
  // Lines that differ only past the stored 255 bytes are the same line.
  const std::string long_a = std::string(300, 'x') + "a";
  const std::string long_b = std::string(300, 'x') + "b";
  add_recent_log_line(store, 2, long_a.c_str());
  add_recent_log_line(store, 2, long_b.c_str());
  // The comparison sees the text as stored: both lines are cut to the same 255 characters, so the
  // second only raises the count.
  EXPECT_EQ(store.lines[0].repeat_count, 2u);
  EXPECT_EQ(std::strlen(store.lines[0].text), kLogRecordText - 1);
}

TEST(LogFormat, LineCarriesTimeProcessThreadLevelAndPrefix) {
  char line[kLogLineBytes];
  const UtcTime time{2026, 1, 2, 3, 4, 5, 6};
  const size_t length = format_log_line(line, time, 12, 34, "ERROR", "[p] ", "text");
  EXPECT_STREQ(line, "2026-01-02T03:04:05.006Z pid=12 tid=34 [ERROR] [p] text\r\n");
  EXPECT_EQ(length, std::strlen(line));
}

TEST(LogFormat, TruncatedLineStillEndsWithCrLf) {
  char line[kLogLineBytes];
  const std::string huge(kLogLineBytes * 2, 'm');
  const size_t length =
      format_log_line(line, UtcTime{2026, 1, 1, 0, 0, 0, 0}, 1, 1, "INFO", "", huge.c_str());
  // The length leaves out the terminator, which takes the last byte of the array. The message is
  // cut early enough to keep CR and LF, so the next line still starts on its own.
  EXPECT_EQ(length, kLogLineBytes - 1);
  EXPECT_EQ(std::string(line + length - 2), "\r\n");
}

TEST(LogFormat, BannerNamesLaunchOrContinuation) {
  char banner[kLogBannerReserve];
  const UtcTime time{2026, 12, 16, 4, 5, 6, 7};
  format_log_banner(banner, false, time, 9, "C:\\game\\maxpayne2.exe", 2);
  EXPECT_STREQ(banner,
               "\r\n==================== VORLA LAUNCH ====================\r\n"
               "2026-12-16T04:05:06.007Z pid=9 [SESSION] executable=C:\\game\\maxpayne2.exe "
               "log_level=2\r\n"
               "======================================================\r\n");
  // The flag changes the heading from launch to continuation; only that part is compared here.
  format_log_banner(banner, true, time, 9, "x", 3);
  EXPECT_NE(std::strstr(banner, "VORLA CONTINUATION (1 MiB limit) ===="), nullptr);
}

}  // namespace
}  // namespace vorla

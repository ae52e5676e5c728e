// The script trace's plain rules: its hashes, settings limits, the timer-due
// rule, the state cache's probing and eviction, game strings and record texts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/diagnostics/script_trace_rules.h"
#include "runtime/diagnostics/script_trace_state_cache.h"
#include "tests/diagnostics/script_trace_arena.h"

namespace vorla {
namespace {

TEST(ScriptTraceRules, HashesMatchTheirDefinitions) {
  // FNV-1a reference values.
  EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xBF9CF968u);
  // lowbias32 worked by hand from its steps.
  EXPECT_EQ(lowbias32(0), 0u);
  // Zero stays zero through every step, so 1 is the first input that exercises the multipliers.
  // The arithmetic is in uint32_t because the products must wrap at 32 bits.
  uint32_t x = 1;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  EXPECT_EQ(lowbias32(1), x);
  // Each step is reversible, the multipliers being odd, so two different inputs can never share a
  // hash.
  EXPECT_NE(lowbias32(1), lowbias32(2));
}

TEST(ScriptTraceRules, SettingsAreClamped) {
  struct Case {
    uint32_t value;
    uint32_t cap;
    uint32_t interval;
  };
  // Each value goes through both clamps. The cap is held to 1..256 and the interval to 100..10000,
  // so 1000 becomes a cap of 256 but stays 1000 as an interval.
  const Case cases[] = {{0, 1, 100},       {1, 1, 100},        {50, 50, 100},
                        {256, 256, 256},   {1000, 256, 1000},  {60000, 256, 10000},
                        {0xFFFFFFFFu, 256, 10000}};
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_script_trace_cap_mib(c.value), c.cap) << c.value;
    EXPECT_EQ(clamp_script_snapshot_interval_ms(c.value), c.interval) << c.value;
  }
}

TEST(ScriptTraceRules, TimerDueNeedsArmedRunningAndReachedFiniteDuration) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    bool armed, paused;
    float elapsed, duration;
    bool due;
  };
  // 1.99995 counts as having reached 2.0 while 1.999 does not, so the rule allows a shortfall of
  // at least 0.00005 but less than 0.001. Infinite elapsed time would pass a plain comparison and
  // has to be refused for not being finite.
  const Case cases[] = {
      {true, false, 2.0f, 2.0f, true},      {true, false, 1.99995f, 2.0f, true},
      {true, false, 1.999f, 2.0f, false},   {false, false, 5.0f, 2.0f, false},
      {true, true, 5.0f, 2.0f, false},      {true, false, inf, 2.0f, false},
      {true, false, 5.0f, nan, false},      {true, false, 0.0f, 0.0f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(game_timer_is_due(c.armed, c.paused, c.elapsed, c.duration), c.due)
        << c.armed << c.paused << " " << c.elapsed << " " << c.duration;
  }
}

TEST(ScriptTraceStateCache, FindsResetsAndEvictsTheLeastRecentlyUsed) {
  FsmStateCache cache;
  // The reference is kept across later lookups and compared by address, so entries must stay where
  // they are while the cache is in use.
  FsmStateCache::Entry& first = cache.find(0x1000, 7);
  EXPECT_EQ(first.state_hash, 0u);
  first.state_hash = 42;
  first.next_snapshot_ms = 900;
  EXPECT_EQ(&cache.find(0x1000, 7), &first);
  EXPECT_EQ(first.state_hash, 42u);
  // Same address, another object: a fresh entry in the same place.
  EXPECT_EQ(&cache.find(0x1000, 8), &first);
  // An address can be reused by a new object. The changed second key must therefore drop the old
  // hash and snapshot time, or the new object would inherit them.
  EXPECT_EQ(first.state_hash, 0u);
  EXPECT_EQ(first.next_snapshot_ms, 0u);

  // Fill one probe run: objects whose hashes start at the same index.
  const uint32_t index = lowbias32(0x1000) & (FsmStateCache::kEntries - 1);
  std::vector<uintptr_t> colliding{0x1000};
  // Collects one object more than a probe run holds: kProbes of them fill the run and the last
  // finds no free place.
  for (uintptr_t object = 0x2000; colliding.size() < FsmStateCache::kProbes + 1; ++object) {
    // This must mirror the cache's own choice of start index, and masking with kEntries - 1 works
    // only while kEntries is a power of two.
    if ((lowbias32(static_cast<uint32_t>(object)) & (FsmStateCache::kEntries - 1)) == index)
      colliding.push_back(object);
  }
  // Starts at 1 because colliding[0] is 0x1000, which already has its entry.
  for (size_t i = 1; i < FsmStateCache::kProbes; ++i) cache.find(colliding[i], 1);
  EXPECT_EQ(cache.evictions(), 0u);
  // Uses 8, the key the entry now holds, so the lookup refreshes its age without resetting it.
  cache.find(colliding[0], 8);  // now the run's oldest is colliding[1]
  FsmStateCache::Entry& newcomer = cache.find(colliding[FsmStateCache::kProbes], 1);
  EXPECT_EQ(cache.evictions(), 1u);
  EXPECT_EQ(newcomer.object, colliding[FsmStateCache::kProbes]);
  // The most recently used ones survived; the evicted one comes back as new.
  EXPECT_EQ(&cache.find(colliding[0], 8), &first);
  EXPECT_EQ(cache.evictions(), 1u);
  // Looked up last because it evicts another entry in turn. The count rising from 1 to 2 shows
  // that colliding[1] was gone.
  cache.find(colliding[1], 1);
  EXPECT_EQ(cache.evictions(), 2u);
}

TEST(ScriptTraceRules, GameStringsAreReadByTheirOwnRules) {
  testing::ByteArena arena;
  struct Case {
    const char* label;
    std::string text;
    uint32_t size, capacity;
    size_t read_capacity;
    std::string expected;
  };
  // At 16 characters or more put_string stores a pointer to the text, so 40 takes that path.
  const std::string long_text(40, 'x');
  const Case cases[] = {
      {"inline", "Idle", 4, 15, 160, "Idle"},
      {"pointer", long_text, 40, 40, 160, long_text},
      {"cut to the reader", long_text, 40, 40, 11, long_text.substr(0, 10)},
      {"size over capacity", "Idle", 20, 15, 160, "<invalid-string>"},
      {"size over 65536", long_text, 65537, 70000, 160, "<invalid-string>"},
      {"capacity over 16 MiB", long_text, 40, 16777217, 160, "<invalid-string>"},
      {"empty", "", 0, 15, 160, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // 28 bytes hold the whole string object: text or pointer from byte 4, size at 20, capacity at
    // 24.
    uint8_t* string = arena.block(28);
    arena.put_string(string, c.text);
    // Overrides the size and capacity put_string wrote, so a case can contradict its text: "Idle"
    // is stored as 4 of 15, then becomes 20 of 15.
    testing::ByteArena::put<uint32_t>(string + 20, c.size);
    testing::ByteArena::put<uint32_t>(string + 24, c.capacity);
    // Filled with '?' so that a missing terminator would show in the result. With room for 11, ten
    // characters and the NUL fit.
    std::vector<char> out(c.read_capacity, '?');
    read_game_string(arena, reinterpret_cast<uintptr_t>(string), out.data(), out.size());
    EXPECT_EQ(std::string(out.data()), c.expected);
  }
  // A text pointer outside readable memory.
  uint8_t* dangling = arena.block(28);
  testing::ByteArena::put<uintptr_t>(dangling + 4, 16);
  // Size and capacity agree here and are within the limits, so only the unreadable text address 16
  // can make the string invalid.
  testing::ByteArena::put<uint32_t>(dangling + 20, 20);
  testing::ByteArena::put<uint32_t>(dangling + 24, 20);
  char out[64];
  read_game_string(arena, reinterpret_cast<uintptr_t>(dangling), out, sizeof out);
  EXPECT_STREQ(out, "<invalid-string>");
  // Here the string object itself lies at an unreadable address, so not even its size can be
  // fetched.
  read_game_string(arena, 16, out, sizeof out);
  EXPECT_STREQ(out, "<invalid-string>");
}

TEST(ScriptTraceRules, RecordTextsAreBounded) {
  char status[kStatusTextCapacity];
  format_queue_status_text(status, ScriptQueueStatus{-1, 3, 2, 4, 5});
  EXPECT_STREQ(status,
               "pending=-1 lock_depth=3 excluded_sender_classes=2 inspection_errors=4 "
               "foreign_thread_snapshots_skipped=5");
  char timer[kTimerTextCapacity];
  format_timer_text(timer, nullptr, "Guard", "Idle", "Patrol",
                    GameTimerView{true, false, 0.1f, 2.5f, true}, 2);
  const std::string text = timer;
  // The search starts at " name=", leaving the printed form of the null pointer before it
  // unchecked. 0.1f appears with nine significant digits, enough to tell any two floats apart.
  EXPECT_NE(text.find(" name=Guard state=Idle timer=Patrol armed=1 paused=0 "
                      "elapsed=0.100000001 duration=2.5 realtime=1 running_count=2"),
            std::string::npos)
      << text;
  // Names at their longest still leave the text NUL-terminated in its buffer.
  const std::string name(kObjectNameCapacity - 1, 'n');
  const std::string state(kStateNameCapacity - 1, 's');
  const std::string event(kEventNameCapacity - 1, 'e');
  char command[kCommandTextCapacity];
  format_fsm_command_text(command, nullptr, name.c_str(), state.c_str(), event.c_str(), 1);
  // A length below the capacity means that the terminator lies inside the buffer.
  EXPECT_LT(std::strlen(command), kCommandTextCapacity);
  char fsm[kStateTextCapacity];
  format_fsm_state_text(fsm, nullptr, 0xAB, name.c_str(), state.c_str(), -1);
  // 0xAB is padded to eight hex digits, and the whole longest name must follow it uncut.
  EXPECT_NE(std::string(fsm).find(" oid=000000ab name=" + name), std::string::npos);
  EXPECT_LT(std::strlen(fsm), kStateTextCapacity);
}

}  // namespace
}  // namespace vorla

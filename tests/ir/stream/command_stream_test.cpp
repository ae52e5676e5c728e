// The command stream on its own: chunk acquisition, publication, packet
// placement, the failure latch, closing, and a long randomised run, each in
// Worker and in Inline mode.

#include "runtime/ir/stream/command_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/ir/stream/log_capture.h"
#include "tests/support/allocation_counter.h"

namespace vorla::ir {
namespace {

// What the packets of one test did, as seen by the consumer.
struct Journal {
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> destroyed{0};
  std::atomic<std::uint64_t> closes{0};
  std::atomic<bool> gate_open{true};
};

void close_journal(void* target) { ++static_cast<Journal*>(target)->closes; }

// Counts its run and its destruction; optionally waits for the gate first or
// throws.
struct CountingPacket {
  Journal* journal;
  int behaviour = 0;  // 0 run, 1 wait for the gate, 2 throw
  bool owns = true;

  CountingPacket(Journal* j, int b) : journal(j), behaviour(b) {}
  CountingPacket(CountingPacket&& other) noexcept
      : journal(other.journal), behaviour(other.behaviour) {
    other.owns = false;
  }
  ~CountingPacket() {
    if (owns) ++journal->destroyed;
  }
  void run(void*, std::uint8_t*) {
    if (behaviour == 1) {
      while (!journal->gate_open.load()) std::this_thread::yield();
    }
    if (behaviour == 2) throw std::runtime_error("packet failure under test");
    ++journal->runs;
  }
};

CommandStreamConfig config_for(ExecutionMode mode, Journal& journal, std::uint32_t chunks = 8) {
  CommandStreamConfig config;
  config.target = &journal;
  config.mode = mode;
  config.chunk_count = chunks;
  config.close_target = &close_journal;
  return config;
}

class CommandStreamModes : public ::testing::TestWithParam<ExecutionMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, CommandStreamModes,
                         ::testing::Values(ExecutionMode::Worker, ExecutionMode::Inline),
                         [](const auto& info) {
                           return info.param == ExecutionMode::Worker ? "Worker" : "Inline";
                         });

TEST(CommandStream, ChunkCountOutsideTwoToSixtyFourIsRefused) {
  Journal journal;
  for (std::uint32_t count : {0u, 1u, 65u}) {
    try {
      CommandStream stream(config_for(ExecutionMode::Inline, journal, count));
      ADD_FAILURE() << count << " chunks were accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Command stream requires 2..64 chunks");
    }
  }
  for (std::uint32_t count : {2u, 64u}) {
    EXPECT_NO_THROW(CommandStream(config_for(ExecutionMode::Worker, journal, count))) << count;
  }
}

TEST_P(CommandStreamModes, EmptyPublishReturnsThePreviousSequence) {
  Journal journal;
  CommandStream stream(config_for(GetParam(), journal));
  EXPECT_EQ(stream.publish(), 0u);
  stream.record(CountingPacket(&journal, 0));
  EXPECT_EQ(stream.publish(), 1u);
  EXPECT_EQ(stream.publish(), 1u);
  stream.wait_consumed(1);
  EXPECT_EQ(journal.runs.load(), 1u);
  EXPECT_EQ(stream.counters().chunks_published, 1u);
  EXPECT_THROW(stream.wait_consumed(2), std::invalid_argument);
}

TEST_P(CommandStreamModes, ThirdChunkWaitsUntilTheFirstIsConsumed) {
  Journal journal;
  journal.gate_open = false;
  CommandStreamConfig config = config_for(GetParam(), journal, 2);
  config.wait_statistics = 1;
  CommandStream stream(config);
  const bool worker = GetParam() == ExecutionMode::Worker;
  std::atomic<bool> recording_third{false};
  std::atomic<bool> recorded{false};
  std::thread producer([&] {
    stream.record(CountingPacket(&journal, worker ? 1 : 0));
    stream.publish();
    stream.record(CountingPacket(&journal, 0));
    stream.publish();
    recording_third = true;
    stream.record(CountingPacket(&journal, 0));  // needs the first chunk's slot again
    recorded = true;
  });
  if (worker) {
    // The consumer is held inside the first chunk, so its slot cannot be free.
    // A blocked producer shows nothing a test could wait for; the pause gives
    // a producer that wrongly did not block the time to finish. The gate must
    // not open before the producer asks for the slot (a loaded machine can
    // keep the producer thread from running for longer than the pause), or
    // the slot is free by then and nothing waits.
    while (!recording_third.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(recorded.load());
    journal.gate_open = true;
  }
  producer.join();
  EXPECT_TRUE(recorded.load());
  // Inline chunks are consumed as they are published, so nothing ever waits.
  EXPECT_EQ(stream.counters().chunk_waits, worker ? 1u : 0u);
  EXPECT_EQ(stream.counters().clock_reads, worker ? 2u : 0u);
  stream.wait_consumed(stream.publish());
  EXPECT_EQ(journal.runs.load(), 3u);
  EXPECT_EQ(journal.destroyed.load(), 3u);
}

// A packet with a 16-byte record and a block whose length the test chooses.
struct SizedPacket {
  std::uint64_t words[2] = {};
  void run(void*, std::uint8_t*) {}
};

// Records which chunks ran between the hooks; a token whose third word is 0
// must not reach the end hook.
struct HookLog {
  std::vector<std::uint64_t> ended;
  std::uint32_t begun = 0;
};

TEST_P(CommandStreamModes, ActivityHooksFrameEveryChunkThatRuns) {
  HookLog hooks;
  Journal journal;
  CommandStreamConfig config = config_for(GetParam(), journal);
  config.hook_context = &hooks;
  config.begin_hook = [](StreamActivityToken& out, void* context, std::uint32_t activity) {
    auto& log = *static_cast<HookLog*>(context);
    if (activity != kActivityRunChunk) return;
    ++log.begun;
    out.words[2] = log.begun % 2;  // every second chunk is not measured
  };
  config.end_hook = [](void* context, std::uint32_t activity, std::uint64_t sequence, StreamActivityToken) {
    if (activity == kActivityRunChunk) static_cast<HookLog*>(context)->ended.push_back(sequence);
  };
  {
    CommandStream stream(config);
    for (int i = 0; i < 3; ++i) {
      stream.record(CountingPacket(&journal, 0));
      stream.wait_consumed(stream.publish());
    }
  }
  EXPECT_EQ(hooks.begun, 3u);
  EXPECT_EQ(hooks.ended, (std::vector<std::uint64_t>{1, 3}));
}

TEST_P(CommandStreamModes, PacketsFillAChunkExactlyAndOneByteMoreStartsTheNext) {
  constexpr std::uint32_t kFirst = CommandStream::round16(CommandStream::kPacketHeaderBytes + sizeof(SizedPacket));
  constexpr std::uint32_t kRest = CommandStream::kBlockCapacity<SizedPacket> - kFirst;
  struct Case {
    std::uint32_t block;
    std::uint64_t published_after_second;
  };
  for (const Case& c : {Case{kRest, 0}, Case{kRest + 1, 1}}) {
    Journal journal;
    CommandStream stream(config_for(GetParam(), journal));
    std::vector<std::uint8_t> bytes(c.block, 0x5A);
    stream.record(SizedPacket{});
    stream.record(SizedPacket{}, bytes);
    EXPECT_EQ(stream.published_sequence(), c.published_after_second) << c.block;
    EXPECT_EQ(stream.publish(), c.published_after_second + 1) << c.block;
  }
}

TEST_P(CommandStreamModes, BlocksBeyondThePacketCapacityAreRefused) {
  Journal journal;
  CommandStream stream(config_for(GetParam(), journal));
  constexpr std::uint32_t kCapacity = CommandStream::kBlockCapacity<SizedPacket>;
  std::vector<std::uint8_t> bytes(kCapacity + 1);
  try {
    stream.record(SizedPacket{}, std::span(bytes).first(kCapacity / 2),
                  std::span(bytes).first(kCapacity / 2 + 2));
    ADD_FAILURE() << "an oversized packet was recorded";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "Inline command payload exceeds chunk capacity");
  }
  EXPECT_EQ(stream.counters().packets_recorded, 0u);
  stream.record(SizedPacket{}, std::span(bytes).first(kCapacity));
  EXPECT_EQ(stream.counters().packets_recorded, 1u);
}

TEST_P(CommandStreamModes, AThrowingPacketLatchesTheFailureAndLaterPacketsAreDiscarded) {
  stream_testing::LogCapture log;
  Journal journal;
  CommandStream stream(config_for(GetParam(), journal));
  stream.record(CountingPacket(&journal, 0));
  stream.record(CountingPacket(&journal, 2));
  stream.record(CountingPacket(&journal, 0));
  stream.record(CountingPacket(&journal, 0));
  const std::uint64_t sequence = stream.publish();
  EXPECT_THROW(stream.wait_consumed(sequence), std::runtime_error);
  EXPECT_TRUE(stream.has_failed());
  EXPECT_EQ(stream.consumed_sequence(), sequence);
  EXPECT_EQ(journal.runs.load(), 1u);
  EXPECT_EQ(journal.destroyed.load(), 4u);
  // Every later recording, and every wait, hands the same failure back.
  try {
    stream.record(CountingPacket(&journal, 0));
    ADD_FAILURE() << "recorded after a failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "packet failure under test");
  }
  EXPECT_THROW(stream.wait_consumed(sequence), std::runtime_error);
  EXPECT_EQ(log.count("Command stream backend failed: packet failure under test; pending packets will be "
                      "discarded"),
            1u);
}

TEST_P(CommandStreamModes, ClosingRunsEveryPacketClosesTheTargetOnceAndRefusesMore) {
  Journal journal;
  CommandStream stream(config_for(GetParam(), journal));
  for (int i = 0; i < 5; ++i) stream.record(CountingPacket(&journal, 0));
  stream.close();
  stream.close();
  EXPECT_EQ(journal.runs.load(), 5u);
  EXPECT_EQ(journal.destroyed.load(), 5u);
  EXPECT_EQ(journal.closes.load(), 1u);
  try {
    stream.record(CountingPacket(&journal, 0));
    ADD_FAILURE() << "recorded after close";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Command stream is closed");
  }
}

TEST_P(CommandStreamModes, RecordingInlinePacketsAllocatesNothing) {
  Journal journal;
  CommandStream stream(config_for(GetParam(), journal, 2));
  std::vector<std::uint8_t> bytes(3000, 1);
  stream.record(SizedPacket{}, bytes);  // the first acquisition
  const std::uint64_t before = vorla::testing::allocation_count();
  // Enough to wrap the ring several times, publishing and waiting as it goes.
  for (int i = 0; i < 200; ++i) stream.record(SizedPacket{}, bytes);
  stream.wait_consumed(stream.publish());
  EXPECT_EQ(vorla::testing::allocation_count(), before);
}

// Each packet carries its number and a block of bytes derived from it; the
// consumer checks that the numbers arrive in order and the bytes intact.
struct Checker {
  std::uint64_t expected = 0;
  std::uint64_t errors = 0;
  std::uint64_t destroyed = 0;
};

std::uint8_t pattern_byte(std::uint64_t number, std::uint32_t index) {
  return static_cast<std::uint8_t>(number * 131 + index * 7);
}

struct NumberedPacket {
  std::uint64_t number;
  std::uint32_t length;
  Checker* checker;
  bool owns = true;
  NumberedPacket(std::uint64_t n, std::uint32_t l, Checker* c) : number(n), length(l), checker(c) {}
  NumberedPacket(NumberedPacket&& other) noexcept
      : number(other.number), length(other.length), checker(other.checker) {
    other.owns = false;
  }
  ~NumberedPacket() {
    if (owns) ++checker->destroyed;
  }
  void run(void* target, std::uint8_t* blocks) {
    Checker& check = *static_cast<Checker*>(target);
    if (number != check.expected) ++check.errors;
    check.expected = number + 1;
    for (std::uint32_t i = 0; i < length; ++i) {
      if (blocks[i] != pattern_byte(number, i)) {
        ++check.errors;
        break;
      }
    }
  }
};

TEST_P(CommandStreamModes, AMillionPacketsOfRandomSizesArriveInOrderAndIntact) {
  Checker checker;
  CommandStreamConfig config;
  config.target = &checker;
  config.mode = GetParam();
  config.chunk_count = 8;
  CommandStream stream(config);
  constexpr std::uint64_t kPackets = 1000000;
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::uint32_t> small(0, 96);
  std::uniform_int_distribution<std::uint32_t> large(0, 20000);
  std::vector<std::uint8_t> bytes(20001);
  for (std::uint64_t n = 0; n < kPackets; ++n) {
    const std::uint32_t length = (n % 1000 == 0) ? large(random) : small(random);
    for (std::uint32_t i = 0; i < length; ++i) bytes[i] = pattern_byte(n, i);
    stream.record(NumberedPacket(n, length, &checker), std::span(bytes).first(length));
    if (n % 4093 == 0) stream.publish();  // some chunks go out part-filled
  }
  stream.close();
  EXPECT_EQ(checker.expected, kPackets);
  EXPECT_EQ(checker.errors, 0u);
  EXPECT_EQ(checker.destroyed, kPackets);
  EXPECT_EQ(stream.counters().packets_recorded, kPackets);
}

}  // namespace
}  // namespace vorla::ir

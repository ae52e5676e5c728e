// The profiler's plain data: module table, rings, draining, descriptions and
// requests.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/profiler/profiler_capture.h"
#include "runtime/core/profiler/profiler_event.h"
#include "runtime/core/profiler/profiler_ring.h"

namespace vorla {
namespace {

// Module indexes start at 0, so -1 cannot be mistaken for one.
constexpr int kNone = -1;

TEST(ProfilerModuleOf, EveryTypeBelongsToItsModuleOrToNone) {
  // Expected module index (ProfilerModule order) per event type 0..39.
  constexpr int kExpected[40] = {
      0, 0, 0, 0, 0, 0, 0, 0, kNone, 0,           // 0-9: Frontend, 8 none
      5, 4, 4, 4, 5, 4, 2, 5, 4, 5,               // 10-19
      2, 2, 2, 6, 5, 4, 4, 1, 3, 2,               // 20-29
      kNone, kNone, kNone, kNone, kNone, kNone, kNone, 6, 6, kNone};  // 30-39
  for (uint32_t type = 0; type < 40; ++type) {
    const std::optional<ProfilerModule> module = profiler_module_of(type);
    const int got = module ? static_cast<int>(*module) : kNone;
    EXPECT_EQ(got, kExpected[type]) << "type " << type;
  }
  // Types past the end of the table, up to the largest 32-bit value, must answer "no module" and
  // not reach outside it.
  for (uint32_t type : {40u, 41u, 1000u, std::numeric_limits<uint32_t>::max()})
    EXPECT_FALSE(profiler_module_of(type).has_value()) << "type " << type;
}

// Each module has one bit. Modules start out inheriting the pipeline setting, and an explicit on
// or off takes precedence over it.
TEST(ProfilerModuleMask, FollowsModeAndPipeline) {
  ProfilerOptions options;
  EXPECT_EQ(profiler_module_mask(options), 0u);  // inherit from an off pipeline
  options.pipeline = 1;
  EXPECT_EQ(profiler_module_mask(options), 0x7Fu);
  options.modules[static_cast<size_t>(ProfilerModule::Rules)] = kProfilingOff;
  // Rules is bit 3, so switching it off turns 0x7F into 0x77.
  EXPECT_EQ(profiler_module_mask(options), 0x77u);
  options.pipeline = 0;
  options.modules[static_cast<size_t>(ProfilerModule::Presentation)] = kProfilingOn;
  // With the pipeline off again, the inheriting modules drop out and Rules is still off; bit 6 for
  // Presentation is all that is left.
  EXPECT_EQ(profiler_module_mask(options), 0x40u);
}

// The value doubles as the event's identity and also shifts qpc, so a test can tell which event
// ended up in which slot.
ProfilerEvent event_with(uint64_t value, uint32_t type = 0) {
  ProfilerEvent event{};
  event.qpc = 1000 + value;
  event.value = value;
  event.type = type;
  event.kind = kProfilerKindInstant;
  event.generation = 0xDEAD;  // the push overwrites it
  event.reserved = 0xBEEF;
  return event;
}

// Equal indexes mean an empty ring whatever their value, so a test can start next to the end of
// the array or next to the 32-bit wrap. The ring holds its events inside itself, which makes it
// too big to put on the stack lightly.
std::unique_ptr<ProfilerRing> empty_ring(uint32_t start_index = 0) {
  auto ring = std::make_unique<ProfilerRing>();
  ring->clear();
  ring->write_index.store(start_index);
  ring->read_index.store(start_index);
  return ring;
}

// A full ring refuses new events and keeps the old ones. From 0xFFFFF000 the index passes zero
// after 4096 pushes, halfway through filling the 8192 slots, so the fill level has to come from an
// unsigned difference.
TEST(ProfilerRing, FullRingDropsAndCountsUntilTheReaderFreesASlot) {
  // Also across the wrap of the 32-bit indexes.
  for (uint32_t start : {0u, 0xFFFFF000u}) {
    auto ring = empty_ring(start);
    for (uint32_t i = 0; i < ProfilerRing::kCapacity; ++i)
      ASSERT_NE(ring->push(event_with(i), 7), ProfilerRing::PushResult::Dropped) << i;
    EXPECT_EQ(ring->unread(), ProfilerRing::kCapacity);
    EXPECT_EQ(ring->push(event_with(1), 7), ProfilerRing::PushResult::Dropped);
    EXPECT_EQ(ring->push(event_with(2), 7), ProfilerRing::PushResult::Dropped);
    EXPECT_EQ(ring->dropped.load(), 2u);
    // Refused pushes raise the drop count but must not move the write index.
    EXPECT_EQ(ring->write_index.load(), start + ProfilerRing::kCapacity);

    // Plays the reader: moving on by one frees exactly the oldest slot.
    ring->read_index.store(start + 1);
    EXPECT_NE(ring->push(event_with(99), 7), ProfilerRing::PushResult::Dropped);
    // Slots are found by masking the index, so push number 8192 lands where push number 0 was.
    EXPECT_EQ(ring->events[start & ProfilerRing::kMask].value, 99u);  // reused slot
    EXPECT_EQ(ring->dropped.load(), 2u);
  }
}

TEST(ProfilerRing, PushStampsGenerationAndAsksForAWakeEvery256Events) {
  auto ring = empty_ring();
  std::vector<uint32_t> wakes;
  for (uint32_t i = 0; i < 1024; ++i)
    if (ring->push(event_with(i, 3), 5) == ProfilerRing::PushResult::StoredWake) wakes.push_back(i);
  // The wake is asked for by the push that completes a group of 256, so the first comes at i =
  // 255.
  EXPECT_EQ(wakes, (std::vector<uint32_t>{255, 511, 767, 1023}));
  const ProfilerEvent& stored = ring->events[10];
  EXPECT_EQ(stored.value, 10u);
  EXPECT_EQ(stored.qpc, 1010u);
  EXPECT_EQ(stored.type, 3u);
  // The generation comes from the push argument and reserved is cleared; the marker values set by
  // event_with must not survive.
  EXPECT_EQ(stored.generation, 5u);
  EXPECT_EQ(stored.reserved, 0u);
}

// Keeps what it is given, or accepts only `limit` bytes per call.
class MemorySink final : public ProfilerCaptureSink {
 public:
  uint64_t write(const void* data, uint64_t bytes) override {
    ++calls;
    // The limit applies to each call separately, so a small limit stands for a short write and 0
    // for a sink that takes nothing.
    const uint64_t taken = std::min(bytes, limit);
    const auto* first = static_cast<const uint8_t*>(data);
    written.insert(written.end(), first, first + taken);
    return taken;
  }
  std::vector<uint64_t> values() const {
    std::vector<uint64_t> out;
    // Walks whole records and ignores a cut-off one at the end.
    for (size_t at = 0; at + sizeof(ProfilerEvent) <= written.size(); at += sizeof(ProfilerEvent)) {
      uint64_t value;
      // Offset 16 is the value field, after the 8 bytes of qpc and the 8 of duration.
      std::memcpy(&value, &written[at + 16], sizeof(value));
      out.push_back(value);
    }
    return out;
  }

  std::vector<uint8_t> written;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  int calls = 0;
};

// Drains until nothing more is consumed; answers the number of calls that
// consumed something.
int drain_all(ProfilerRing& ring, ProfilerCaptureProgress& progress, MemorySink& sink) {
  int steps = 0;
  while (drain_profiler_ring(ring, ring.write_index.load(), progress, sink)) ++steps;
  return steps;
}

TEST(ProfilerDrain, WritesOnlyTheCapturesGenerationInRingOrder) {
  auto ring = empty_ring();
  // Generations as producers that saw different captures would leave them.
  const uint32_t generations[] = {3, 4, 4, 3, 4, 2, 2, 4};
  // Positions 1, 2, 4 and 7 carry generation 4. The others are consumed without being written, so
  // the read index still reaches 8 while just four records arrive.
  for (uint32_t i = 0; i < 8; ++i) ring->push(event_with(i, 0), generations[i]);

  MemorySink sink;
  ProfilerCaptureProgress progress;
  progress.generation = 4;
  drain_all(*ring, progress, sink);
  EXPECT_EQ(sink.values(), (std::vector<uint64_t>{1, 2, 4, 7}));
  EXPECT_EQ(progress.bytes, 4 * sizeof(ProfilerEvent));
  EXPECT_EQ(ring->read_index.load(), 8u);
  EXPECT_FALSE(progress.size_limit);
  EXPECT_FALSE(progress.io_failed);
  EXPECT_FALSE(drain_profiler_ring(*ring, 8, progress, sink));  // nothing left
}

TEST(ProfilerDrain, BatchesStopAt256EventsAndAtTheEndOfTheArray) {
  // 300 events starting 100 slots before the end of the array.
  auto ring = empty_ring(ProfilerRing::kCapacity - 100);
  for (uint32_t i = 0; i < 300; ++i) ring->push(event_with(i), 1);
  MemorySink sink;
  ProfilerCaptureProgress progress;
  progress.generation = 1;
  // The ring starts at slot 8092. The first batch takes the 100 events up to the end of the array,
  // the second the other 200 from slot 0 on, since one write needs contiguous memory.
  const std::vector<uint32_t> expected_reads = {ProfilerRing::kCapacity,
                                                ProfilerRing::kCapacity + 200};
  for (uint32_t expected : expected_reads) {
    ASSERT_TRUE(drain_profiler_ring(*ring, ring->write_index.load(), progress, sink));
    EXPECT_EQ(ring->read_index.load(), expected);
  }
  auto long_ring = empty_ring();
  for (uint32_t i = 0; i < 300; ++i) long_ring->push(event_with(i), 1);
  ASSERT_TRUE(drain_profiler_ring(*long_ring, 300, progress, sink));
  // Nothing wraps here, so the limit of 256 events ends the batch and 44 remain.
  EXPECT_EQ(long_ring->read_index.load(), 256u);
  // A target below the write index bounds the batch too.
  auto bounded = empty_ring();
  for (uint32_t i = 0; i < 10; ++i) bounded->push(event_with(i), 1);
  ASSERT_TRUE(drain_profiler_ring(*bounded, 4, progress, sink));
  EXPECT_EQ(bounded->read_index.load(), 4u);
  EXPECT_FALSE(drain_profiler_ring(*bounded, 4, progress, sink));
}

TEST(ProfilerDrain, SizeLimitKeepsWholeEventsAndStopsConsuming) {
  auto ring = empty_ring();
  for (uint32_t i = 0; i < 10; ++i) ring->push(event_with(i), 1);
  MemorySink sink;
  ProfilerCaptureProgress progress;
  progress.generation = 1;
  // The limit is 3 * 56 + 55 = 223 bytes. A fourth event would need 224, one byte too many, and
  // must not be cut in two.
  progress.byte_limit = 3 * sizeof(ProfilerEvent) + 55;  // room for 3 whole events
  drain_all(*ring, progress, sink);
  EXPECT_TRUE(progress.size_limit);
  EXPECT_EQ(sink.values(), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(progress.bytes, 3 * sizeof(ProfilerEvent));
  EXPECT_EQ(ring->read_index.load(), 3u);  // the rest is left unconsumed

  // The real limit: 599,186 events.
  ProfilerCaptureProgress full;
  full.generation = 1;
  // Starts one event below the maximum, so that five pushes are enough to reach it: one is written
  // and the rest are refused.
  full.bytes = 599185 * sizeof(ProfilerEvent);
  auto second = empty_ring();
  for (uint32_t i = 0; i < 5; ++i) second->push(event_with(i), 1);
  drain_all(*second, full, sink);
  EXPECT_TRUE(full.size_limit);
  EXPECT_EQ(full.bytes, 599186 * sizeof(ProfilerEvent));
  EXPECT_LE(full.bytes, kProfilerCaptureByteLimit);
}

TEST(ProfilerDrain, ShortWriteSetsIoFailedAndConsumesOnlyWholeEventsWritten) {
  auto ring = empty_ring();
  for (uint32_t i = 0; i < 6; ++i) ring->push(event_with(i), 1);
  MemorySink sink;
  // The sink takes 2 * 56 + 10 = 122 bytes, which is two whole events and a fragment of the third.
  sink.limit = 2 * sizeof(ProfilerEvent) + 10;
  ProfilerCaptureProgress progress;
  progress.generation = 1;
  // Still true, because two events were consumed before the failure was noticed.
  EXPECT_TRUE(drain_profiler_ring(*ring, 6, progress, sink));
  EXPECT_TRUE(progress.io_failed);
  EXPECT_EQ(ring->read_index.load(), 2u);
  // The 10 bytes of the fragment are in the file, so they count as written although their event
  // stays in the ring.
  EXPECT_EQ(progress.bytes, 2 * sizeof(ProfilerEvent) + 10);

  auto nothing = empty_ring();
  nothing->push(event_with(0), 1);
  MemorySink refusing;
  refusing.limit = 0;
  ProfilerCaptureProgress failed;
  failed.generation = 1;
  // Not even one whole event was written, so nothing counts as consumed and the answer is false,
  // with io_failed telling this apart from an empty ring.
  EXPECT_FALSE(drain_profiler_ring(*nothing, 1, failed, refusing));
  EXPECT_TRUE(failed.io_failed);
  EXPECT_EQ(nothing->read_index.load(), 0u);
}

TEST(ProfilerDescription, CaptureLineParsesWithEveryKeyInOrder) {
  ProfilerCaptureDescription capture;
  capture.pid = 4242;
  capture.qpc_frequency = 10000000;
  capture.module_mask = 0x51;
  capture.start_qpc = 123456789012345ull;
  capture.end_qpc = 123456799012345ull;
  capture.requested_seconds = 30;
  capture.generation = 3;
  capture.bytes = 560;
  capture.dropped = 7;
  capture.size_limit = true;
  capture.stopped = true;
  const std::string line = compose_capture_description(capture);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The only line feed is the last character, so a reader may take the description as one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  // ordered_json keeps the keys in the order of the text; the plain json type would sort them and
  // hide a changed order.
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "pid", "qpc_frequency", "module_mask",
                                            "start_qpc", "end_qpc", "requested_seconds",
                                            "event_bytes", "generation", "bytes", "dropped",
                                            "size_limit", "io_failed", "stopped", "gpu_clock"}));
  EXPECT_EQ(json["schema"], "vorla-profile-v1");
  EXPECT_EQ(json["pid"], 4242);
  EXPECT_EQ(json["qpc_frequency"], 10000000);
  EXPECT_EQ(json["module_mask"], 0x51);
  EXPECT_EQ(json["start_qpc"], 123456789012345ull);
  EXPECT_EQ(json["end_qpc"], 123456799012345ull);
  EXPECT_EQ(json["requested_seconds"], 30);
  // No field of the description was set for this; the size of one record is added while composing
  // the line.
  EXPECT_EQ(json["event_bytes"], 56);
  EXPECT_EQ(json["generation"], 3);
  EXPECT_EQ(json["bytes"], 560);
  EXPECT_EQ(json["dropped"], 7);
  EXPECT_EQ(json["size_limit"], true);
  EXPECT_EQ(json["io_failed"], false);
  EXPECT_EQ(json["stopped"], true);
  EXPECT_EQ(json["gpu_clock"], "independent; submission batches, not displayed frames");
}

TEST(ProfilerDescription, SessionLineNamesTheRequestFile) {
  const std::string line =
      compose_session_description(77, 133000000000000000ull, "session-77-991.request");
  // Compared as exact text, which also fixes spacing and key order; the accept call then confirms
  // that it is valid JSON.
  EXPECT_EQ(line,
            "{\"schema\":\"vorla-profile-session-v1\",\"pid\":77,"
            "\"process_creation_ticks\":133000000000000000,"
            "\"request\":\"session-77-991.request\"}\n");
  EXPECT_TRUE(nlohmann::json::accept(line));
}

// The parser takes leading white space, a sign and digits and ignores what follows. It does not
// check the range: 31 and -1 come back unchanged. Text without a leading number, or with one too
// large, gives 0, which is outside 1..30 as well. A byte order mark is not skipped, and its
// literal is split so that the '5' is not read as part of the hex escape.
TEST(ProfilerRequest, ReadsTheLeadingNumber) {
  const struct {
    const char* text;
    int64_t seconds;
  } kCases[] = {
      {"5", 5},          {"  \t\r\n30", 30}, {"1 second please", 1}, {"12abc", 12},
      {"+7", 7},         {"-1", -1},         {"0", 0},               {"31", 31},
      {"", 0},           {"abc", 0},         {"- 5", 0},             {" x5", 0},
      {"\xEF\xBB\xBF" "5", 0},               {"99999999999999999999", 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(parse_profiler_request(c.text), c.seconds) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace vorla

// Timing events into the renderer's ledger, the diagnostics snapshot and the
// advance of a written resource to its successor revision. The renderer has
// no session: none of this needs a device.

#include "runtime/vk/execution/timing_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ir/stream/resource_lease.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {
namespace {

// Feeds byte-encoded timing events to a renderer through apply_renderer_setting and reads the
// effect back from its timing ledger, first the current row and later the row a finished frame was
// recorded in. Timed events count only after a switch event has turned timing on, so most tests
// send that first. The later tests take diagnostics snapshots of the same ledger, then publish
// resource records and advance them to a successor revision. There the leases decide how long an
// entry lives, and one session number ties the identities together.
constexpr std::uint64_t kTimingDomain = 0xD0;

// Builds the eight-byte header: kind, two argument bytes, five zeros. Whatever with() appends
// therefore starts at offset 8.
std::vector<std::uint8_t> event(std::uint8_t kind, std::uint8_t first = 0, std::uint8_t second = 0) {
  return {kind, first, second, 0, 0, 0, 0, 0};
}

// Appends the raw object bytes, so T must be trivially copyable. An array argument is deduced as
// the whole array and sizeof(T) covers all its elements. Nested calls append from the inside out.
template <typename T>
std::vector<std::uint8_t> with(std::vector<std::uint8_t> bytes, const T& value) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
  return bytes;
}

class TimingEventsTest : public ::testing::Test {
 protected:
  void apply(const std::vector<std::uint8_t>& bytes) { apply_renderer_setting(renderer, bytes); }
  // Asks the renderer on each call instead of keeping a reference, because a frame timing event
  // moves the ledger's frame_id on.
  timing::LedgerRow& row() { return renderer.current_timing_row(); }

  vk::PrimitiveRenderer renderer;
};

TEST_F(TimingEventsTest, KindZeroSwitchesTimingAndTimedKindsWaitForIt) {
  // These events arrive while timing is off and must be dropped, not queued: the total checked
  // further down is 3.0, which leaves no room for this 2.5.
  apply(with(event(timing_event::kCpuTotal, 0x4), 2.5));
  apply(with(event(timing_event::kAccumulator), 1.0));
  apply(with(event(timing_event::kValue), std::uint32_t{77}));
  EXPECT_EQ(row().cpu_total_present, 0);
  EXPECT_EQ(row().accumulator_present, 0);
  EXPECT_EQ(row().event_value, 0u);

  apply(event(timing_event::kSwitchTiming, 1));
  EXPECT_TRUE(renderer.frame_timing_enabled());
  // Two events for one row accumulate: the durations add up to 2.5 + 0.5 = 3.0 and the first
  // argument bytes are ORed, 0x4 | 0x1 = 0x5.
  apply(with(event(timing_event::kCpuTotal, 0x4), 2.5));
  apply(with(event(timing_event::kCpuTotal, 0x1), 0.5));
  apply(with(event(timing_event::kAccumulator), 1.25));
  apply(with(event(timing_event::kValue), std::uint32_t{77}));
  EXPECT_EQ(row().cpu_total_present, 1);
  EXPECT_EQ(row().flags, 0x5);
  EXPECT_DOUBLE_EQ(row().cpu_total_ms, 3.0);
  EXPECT_EQ(row().accumulator_present, 1);
  EXPECT_DOUBLE_EQ(row().accumulator_ms, 1.25);
  EXPECT_EQ(row().event_value, 77u);

  apply(event(timing_event::kSwitchTiming, 0));
  EXPECT_FALSE(renderer.frame_timing_enabled());
}

TEST_F(TimingEventsTest, NegativeOrNonFiniteDurationsLeaveTheRowUnchanged) {
  apply(event(timing_event::kSwitchTiming, 1));
  // NaN compares false with everything, so a plain "less than zero" test would let it through. One
  // NaN or infinity added to a running total would spoil every later sum.
  for (const double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    apply(with(event(timing_event::kCpuTotal), bad));
    apply(with(event(timing_event::kAccumulator), bad));
  }
  EXPECT_DOUBLE_EQ(row().cpu_total_ms, 0.0);
  EXPECT_EQ(row().accumulator_present, 0);
  EXPECT_DOUBLE_EQ(row().accumulator_ms, 0.0);
}

TEST_F(TimingEventsTest, WordsAreCopiedAndShortEventsIgnored) {
  apply(event(timing_event::kSwitchTiming, 1));
  std::uint32_t words[timing::kEventWords];
  // Gives 1, 4, 7 and so on. No word is zero, so a zero in the row proves that nothing was copied.
  for (std::uint32_t i = 0; i < timing::kEventWords; ++i) words[i] = i * 3 + 1;
  auto bytes = with(event(timing_event::kWords), words);
  // One byte short of the full payload: the event has to be ignored as a whole, without copying
  // the words that did arrive.
  apply(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1));
  EXPECT_EQ(row().event_words[0], 0u);
  apply(bytes);
  EXPECT_EQ(std::memcmp(row().event_words, words, sizeof(words)), 0);
  // Both inputs are shorter than the eight-byte header, the first without even a kind byte. The
  // test passes if neither call throws or crashes.
  apply({});
  apply({99});
}

TEST_F(TimingEventsTest, GpuCaptureNeedsTimingAndClearsTheRowsGpuBlocks) {
  apply(event(timing_event::kGpuCapture, 1, 0));
  EXPECT_FALSE(renderer.gpu_timing_capture());
  EXPECT_EQ(row().gpu_blocks_present, 0);

  apply(event(timing_event::kSwitchTiming, 1));
  // Seeds the row with non-zero values so that keeping and clearing can be told apart: second
  // argument byte 0 keeps them, 1 zeroes them.
  row().gpu_frame_ms = 4.0;
  row().scope_ms[2] = 1.5;
  apply(event(timing_event::kGpuCapture, 1, 0));
  EXPECT_TRUE(renderer.gpu_timing_capture());
  EXPECT_EQ(row().gpu_blocks_present, 1);
  EXPECT_DOUBLE_EQ(row().gpu_frame_ms, 4.0);
  apply(event(timing_event::kGpuCapture, 1, 1));
  EXPECT_DOUBLE_EQ(row().gpu_frame_ms, 0.0);
  EXPECT_DOUBLE_EQ(row().scope_ms[2], 0.0);
  apply(event(timing_event::kGpuCapture, 0, 0));
  EXPECT_FALSE(renderer.gpu_timing_capture());
}

TEST_F(TimingEventsTest, FrameTimingEventRecordsItsSerialIntoTheLedger) {
  apply(event(timing_event::kSwitchTiming, 1));
  // Must be read before the event, which records the row and then raises frame_id by one.
  const std::uint64_t id = renderer.ledger().frame_id;
  // The payload is the serial at offset 8, then doubles at 16 and 24, 32 bytes in all.
  apply(with(with(with(event(timing_event::kFrameTiming), std::uint64_t{42}), 1.5), 2.5));
  // Masking with kLedgerRows - 1 picks the slot in a ring and equals a modulo only for a power of
  // two. With 8 rows, frame 9 would land in row 1.
  const timing::LedgerRow& recorded = renderer.ledger().rows[id & (timing::kLedgerRows - 1)];
  EXPECT_EQ(recorded.recorded, 1);
  EXPECT_EQ(recorded.event_frame_serial, 42u);
  EXPECT_EQ(renderer.ledger().frame_id, id + 1);
}

TEST_F(TimingEventsTest, SnapshotCarriesItsIdentityAndALedgerCopyWhenAsked) {
  apply(event(timing_event::kSwitchTiming, 1));
  const ir::ResourceRef request{kTimingDomain, 5, 1, 1, ir::ResourceKind::Buffer};
  DiagnosticsSnapshot plain = snapshot_timing_ledger(renderer, kTimingDomain, 3, request, false);
  EXPECT_EQ(plain.session, kTimingDomain);
  EXPECT_EQ(plain.device_epoch, 3u);
  EXPECT_EQ(plain.request.identity, 5u);
  EXPECT_EQ(plain.kind, 1);
  EXPECT_EQ(plain.timing_enabled, 1);
  EXPECT_EQ(plain.ledger, nullptr);

  DiagnosticsSnapshot with_ledger = snapshot_timing_ledger(renderer, kTimingDomain, 3, request, true);
  ASSERT_NE(with_ledger.ledger, nullptr);
  // A different address shows that the snapshot owns its ledger and does not point into the
  // renderer.
  EXPECT_NE(with_ledger.ledger.get(), &renderer.ledger());
  with_ledger.budget_present = 1;
  with_ledger.budget.refusals = 9;

  DiagnosticsSnapshot copy;
  // The raw address is taken first because copy_resource_observation moves the ledger out and
  // leaves the source pointer null.
  const timing::Ledger* ledger = with_ledger.ledger.get();
  copy_resource_observation(copy, with_ledger);
  EXPECT_EQ(copy.ledger.get(), ledger);
  EXPECT_EQ(with_ledger.ledger, nullptr);
  EXPECT_EQ(copy.budget.refusals, 9u);
  EXPECT_EQ(copy.device_epoch, 3u);
}

class AdvanceResourceVersionTest : public ::testing::Test {
 protected:
  AdvanceResourceVersionTest() { resources.check_resource_session(kTimingDomain); }

  // Identity 8 and generation 1 are fixed, so two revisions differ in version alone unless a
  // session is passed.
  static NativeResourceIdentity revision(std::uint64_t version, std::uint64_t session = kTimingDomain) {
    return {session, 8, 1, version, ir::ResourceKind::Buffer};
  }

  vk::PrimitiveRenderer renderer;
  // Declared after the renderer it is built on, so it is constructed later and destroyed earlier.
  Resources resources{renderer};
};

TEST_F(AdvanceResourceVersionTest, TheSuccessorResolvesAndThePredecessorIsSuperseded) {
  auto first = make_resource_lease(revision(1));
  NativeResourceRecord record;
  record.description.resource = revision(1);
  // The record holds its source weakly, as the later lock() shows, so the local lease has to stay
  // alive.
  record.source = first;
  record.storage = std::make_shared<NativeBufferVersion>();
  record.storage->buffer = std::make_shared<vk::PrimitiveRenderer::Buffer>();
  resources.publish_native_resource(std::move(record));

  const NativeResourceRecord working = resources.resolve_native_resource(revision(1), false);
  auto second = make_resource_lease(revision(2));
  const std::shared_ptr<ResourceLease> lifetimes[] = {second};
  // The buffer moves on to revision 2 without a copy, and the lease in lifetimes becomes the new
  // record's source.
  advance_resource_version(resources, working, revision(2), lifetimes, false);

  EXPECT_EQ(resources.resident_buffer(revision(2)), working.storage->buffer);
  EXPECT_EQ(resources.resolve_native_resource(revision(2), false).source.lock(), second);
  EXPECT_THROW(resources.resident_buffer(revision(1)), std::invalid_argument);
  // Passing true still returns the superseded record, now no longer current, whereas
  // resident_buffer refuses it.
  EXPECT_FALSE(resources.resolve_native_resource(revision(1), true).current);
}

TEST_F(AdvanceResourceVersionTest, ARetainedPredecessorFollowsItsSuccessorsLease) {
  auto image = std::make_shared<vk::ImageResource>();
  image->description.format = VK_FORMAT_B8G8R8A8_UNORM;
  const NativeResourceIdentity published = resources.publish_image(image);
  NativeResourceRecord working = resources.resolve_native_resource(published, false);
  // publish_image picks the identity, so the successor is a copy of it with only the version
  // changed.
  NativeResourceIdentity next = published;
  next.version = 2;
  std::vector<std::shared_ptr<ResourceLease>> lifetimes = {make_resource_lease(next)};
  advance_resource_version(resources, working, next, lifetimes, false);

  const NativeResourceRecord& previous = resources.resolve_native_resource(published, true);
  EXPECT_FALSE(previous.retained);
  EXPECT_EQ(previous.source.lock(), lifetimes[0]);
  // The test's own references to image and lease must go before retirement. Then both the
  // predecessor and the successor can leave, which brings the count to 0.
  image.reset();
  lifetimes.clear();
  resources.retire_native_resources(Resources::kEntryCap);
  EXPECT_EQ(resources.entry_count(), 0u);
}

TEST_F(AdvanceResourceVersionTest, RefusedSuccessionsPublishNothing) {
  auto first = make_resource_lease(revision(1));
  NativeResourceRecord record;
  record.description.resource = revision(1);
  record.source = first;
  resources.publish_native_resource(std::move(record));
  const NativeResourceRecord working = resources.resolve_native_resource(revision(1), false);

  struct Case {
    NativeResourceIdentity successor;
    const char* text;
  };
  // Each case spoils one field of an otherwise valid successor, so the message can be traced to
  // that field alone.
  NativeResourceIdentity other_identity = revision(2);
  other_identity.identity = 9;
  NativeResourceIdentity other_kind = revision(2);
  other_kind.kind = ir::ResourceKind::Image;
  NativeResourceIdentity new_generation = revision(2);
  new_generation.generation = 2;
  const Case cases[] = {
      {revision(2, kTimingDomain + 1), "Write successor belongs to another session"},
      {other_identity, "Write successor changes logical identity"},
      {other_kind, "Write successor changes resource kind"},
      {revision(1), "Write successor does not advance contents"},
      {new_generation, "Write successor changes ownership generation without discard policy"},
  };
  for (const Case& entry : cases) {
    try {
      advance_resource_version(resources, working, entry.successor, {}, false);
      ADD_FAILURE() << entry.text;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), entry.text);
    }
  }
  // Still one entry, and still current: a refusal must come before anything is published or
  // superseded.
  EXPECT_EQ(resources.entry_count(), 1u);
  EXPECT_TRUE(resources.resolve_native_resource(revision(1), false).current);
}

}  // namespace
}  // namespace vorla::execution

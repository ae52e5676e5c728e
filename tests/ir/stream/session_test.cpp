// The execution session over its command stream and context, in Worker and in
// Inline mode, with a fake back end made through the back-end factory.

#include "runtime/ir/stream/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ir/stream/resource_lease.h"
#include "runtime/ir/stream/stream_packets.h"
#include "tests/ir/stream/fake_backend.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/thrown_text.h"

#if defined(_WIN32)
#include <windows.h>

#include "runtime/core/profiler/profiler.h"
#include "runtime/core/window/window_lifecycle_trace.h"
#include "tests/ir/stream/log_capture.h"
#include "tests/support/scratch.h"
#endif

namespace vorla::ir {
namespace {

using stream_testing::FakeBackendState;
using stream_testing::fake_backend_factory;
using vorla::testing::thrown_text;

// Runs every test in both modes against a session whose fake back end shares state_ with the test,
// which is how a test steers the back end and sees what ran.
class SessionModes : public ::testing::TestWithParam<ExecutionMode> {
 protected:
  // The default budget of 128 MiB is far above what these tests use; only the reservation test
  // passes a small one, to make the producer wait.
  SessionConfig config(std::uint64_t payload_budget = 0x8000000) {
    SessionConfig c;
    c.mode = GetParam();
    c.payload_budget = payload_budget;
    c.backend_factory = fake_backend_factory(state_);
    return c;
  }
  bool worker() const { return GetParam() == ExecutionMode::Worker; }

  // Builds the plain operation most tests use as filler. It travels as an owned command, so it
  // charges the payload budget and allocates. Action 0 is accepted and 9 is refused.
  static Operation recording(Session& session, std::uint8_t action = 0) {
    Recording record;
    record.header = session.make_command_header();
    record.action = action;
    return Operation{std::in_place_index<kAlternativeIndex<Recording>>, record};
  }

  std::shared_ptr<FakeBackendState> state_ = std::make_shared<FakeBackendState>();
};

INSTANTIATE_TEST_SUITE_P(Modes, SessionModes, ::testing::Values(ExecutionMode::Worker, ExecutionMode::Inline),
                         [](const auto& info) { return info.param == ExecutionMode::Worker ? "Worker" : "Inline"; });

// Expects the second session to be numbered right after the first, so no other session may be made
// between the two.
TEST_P(SessionModes, SessionsAndTheirResourcesAreNumberedInOrder) {
  Session first(config());
  Session second(config());
  EXPECT_EQ(second.identity_domain().session, first.identity_domain().session + 1);
  const ResourceRef ref = first.allocate_identity(0);
  EXPECT_EQ(ref.session, first.identity_domain().session);
  EXPECT_EQ(ref.identity, 1u);
  EXPECT_EQ(ref.generation, 1u);
  EXPECT_EQ(ref.version, 1u);
  // The argument differs from the first call's, yet the identity simply runs on from 1 to 2.
  EXPECT_EQ(first.allocate_identity(1).identity, 2u);
}

TEST_P(SessionModes, ARoundTripAnswersWithTheReplyOfItsOperation) {
  Session session(config());
  const Reply first = session.round_trip(recording(session), {});
  EXPECT_EQ(first.status, kReplySuccess);
  // Commands are numbered from 1 within a session. The asynchronous one below becomes 2, so a
  // reply numbered 3 shows that it was counted ahead of the second round trip.
  EXPECT_EQ(first.request.command_sequence, 1u);
  session.record_async(recording(session), {});
  // The asynchronous operation goes out with the next round trip, before it.
  const Reply third = session.round_trip(recording(session), {});
  EXPECT_EQ(third.request.command_sequence, 3u);
  EXPECT_EQ(state_->executed.load(), 3u);
}

// The caller goes on while a deferred operation runs: what it records next
// queues behind it, its leases stay held until it has run, and its reply
// waits for whoever takes it, once.
TEST_P(SessionModes, ADeferredOperationRunsWhileTheCallerGoesOnAndItsReplyIsTakenOnce) {
  Session session(config());
  // The gate holds the consumer inside an operation. In Inline mode the caller is the consumer, so
  // a closed gate would block the test itself.
  state_->gate_open = !worker();
  std::vector<std::shared_ptr<execution::ResourceLease>> leases{
      execution::make_resource_lease(session.allocate_identity(0))};
  session.record_deferred(recording(session), leases);
  EXPECT_TRUE(session.has_deferred_reply());
  if (worker()) {
    while (!state_->holding.load()) std::this_thread::yield();
    // One reference is the test's, the other is held for the operation. Checked only in Worker
    // mode, where the gate keeps the operation from finishing.
    EXPECT_EQ(leases[0].use_count(), 2) << "held while it runs";
  }
  session.record_async(recording(session), {});
  // Only one deferred reply may be outstanding. The refused call uses up no command number: the
  // deferred operation is 1, the asynchronous one 2 and the round trip at the end 3.
  EXPECT_EQ(thrown_text([&] { session.record_deferred(recording(session), {}); }),
            "A deferred reply is still outstanding");
  // Must come before the reply is taken, since taking it waits for an operation that is stuck at
  // the gate.
  state_->gate_open = true;
  const Reply reply = session.take_deferred_reply();
  EXPECT_EQ(reply.status, kReplySuccess);
  EXPECT_EQ(reply.request.command_sequence, 1u);
  EXPECT_EQ(leases[0].use_count(), 1);
  EXPECT_FALSE(session.has_deferred_reply());
  EXPECT_EQ(thrown_text([&] { session.take_deferred_reply(); }), "No deferred reply is outstanding");
  // The operation recorded behind it went out with it.
  EXPECT_EQ(session.round_trip(recording(session), {}).request.command_sequence, 3u);
  // The deferred operation, the asynchronous one and the round trip; the refused one did not run.
  EXPECT_EQ(state_->executed.load(), 3u);
}

TEST_P(SessionModes, ADeferredReplyCarriesItsStatusAndADeferredFailureIsRethrownOnce) {
  Session session(config());
  // Makes the fake answer Recordings with the chosen status. A refusal reported this way comes
  // back as an ordinary reply and the session goes on taking work.
  state_->status_on = kAlternativeIndex<Recording>;
  state_->status = kReplyBackendRefusal;
  session.record_deferred(recording(session), {});
  EXPECT_EQ(session.take_deferred_reply().status, kReplyBackendRefusal);

  // The highest size_t matches no alternative's index, so the fake stops answering with the
  // refusal.
  state_->status_on = static_cast<std::size_t>(-1);
  state_->throw_on = kAlternativeIndex<Recording>;
  session.record_deferred(recording(session), {});
  // An exception on the consumer surfaces where the reply is taken. It also uses up the
  // outstanding reply, but unlike a refusal status it leaves the session failed.
  EXPECT_EQ(thrown_text([&] { session.take_deferred_reply(); }), "fake backend refuses this operation");
  EXPECT_FALSE(session.has_deferred_reply());
  EXPECT_TRUE(session.has_failed());
}

// The check runs on the caller's side, so both ways of recording throw at once and the stream has
// not counted a single packet.
TEST_P(SessionModes, ValidationRefusesBeforeAnythingIsRecorded) {
  Session session(config());
  EXPECT_EQ(thrown_text([&] { session.record_async(recording(session, 9), {}); }), "Invalid recording action");
  EXPECT_EQ(thrown_text([&] { session.round_trip(recording(session, 9), {}); }), "Invalid recording action");
  EXPECT_EQ(session.stream()->counters().packets_recorded, 0u);
}

TEST_P(SessionModes, AThrowingPacketDiscardsTheRestAndTheNextRoundTripRethrows) {
  Session session(config());
  state_->throw_on = kAlternativeIndex<Recording>;
  // Nothing throws here: the operations are only queued, and the failure shows when the round trip
  // sends them out.
  for (int i = 0; i < 4; ++i) session.record_async(recording(session), {});
  EXPECT_EQ(thrown_text([&] { session.round_trip(recording(session), {}); }), "fake backend refuses this operation");
  EXPECT_TRUE(session.has_failed());
  // Only the first operation reached the back end; the three behind it and the round trip's own
  // were discarded.
  EXPECT_EQ(state_->executed.load(), 1u);
  EXPECT_EQ(thrown_text([&] { session.record_async(recording(session), {}); }),
            "fake backend refuses this operation");
  // Discarded chunks still count as consumed. If they did not, anyone waiting for the published
  // sequence would wait forever.
  EXPECT_EQ(session.stream()->consumed_sequence(), session.stream()->published_sequence());
}

// The consumer would be waiting for itself, so the nested call is refused. Its error is caught
// inside the hook, which lets the outer operation finish normally.
TEST_P(SessionModes, ARoundTripFromTheConsumerIsRefused) {
  Session session(config());
  std::string nested;
  state_->on_execute = [&](const Operation& operation) {
    if (!std::holds_alternative<Recording>(operation)) return;
    nested = thrown_text([&] { session.round_trip(recording(session), {}); });
  };
  EXPECT_EQ(session.round_trip(recording(session), {}).status, kReplySuccess);
  EXPECT_EQ(nested, "Execution consumer cannot synchronously call its own owner");
  // Only the outer operation ran; the nested one was refused before it was queued.
  EXPECT_EQ(state_->executed.load(), 1u);
}

TEST_P(SessionModes, AnUploadAtTheInlineCapacityStaysInlineAndOneByteMoreIsOwned) {
  constexpr std::uint32_t kCapacity = CommandStream::kBlockCapacity<packets::InlineUpload>;
  // A new session for each size, so that the peak starts at 0 and shows what this one upload
  // charged.
  for (std::uint32_t bytes : {kCapacity, kCapacity + 1}) {
    Session session(config());
    std::vector<std::uint8_t> data(bytes, 0x33);
    UploadBuffer upload;
    upload.header = session.make_command_header();
    upload.resource = session.allocate_identity(0);
    upload.resource_next = upload.resource;
    // The upload takes the resource from version 1 to version 2, and a lease is passed for each,
    // which is why an owned upload is charged for two leases.
    upload.resource_next.version = 2;
    upload.data = data.data();
    upload.byte_count = bytes;
    const std::vector<std::shared_ptr<execution::ResourceLease>> leases{
        execution::make_resource_lease(upload.resource), execution::make_resource_lease(upload.resource_next)};
    session.record_async(Operation{std::in_place_index<kAlternativeIndex<UploadBuffer>>, upload}, leases);
    const bool owned = bytes > kCapacity;
    // At the capacity the bytes travel in the packet and nothing is charged. One byte more and the
    // whole command is charged: the base, two leases and all its bytes, not just the one that did
    // not fit.
    EXPECT_EQ(session.channel().payload_peak(),
              owned ? kOwnedCommandBaseBytes + 2 * kOwnedCommandLeaseBytes + bytes : 0u)
        << bytes;
    // Sends the upload out and waits for it, so two operations have run and the charge must be
    // back at 0.
    session.round_trip(recording(session), {});
    EXPECT_EQ(state_->executed.load(), 2u) << bytes;
    EXPECT_EQ(session.channel().payload_in_use(), 0u) << bytes;
    state_->executed = 0;
  }
}

TEST_P(SessionModes, InlineUploadsAllocateNothingAndOwnedCommandsDo) {
  Session session(config());
  session.round_trip(recording(session), {});  // the back end is made on first use
  const std::vector<std::uint8_t> data(1000, 0x44);
  UploadBuffer upload;
  upload.resource = session.allocate_identity(0);
  upload.data = data.data();
  upload.byte_count = static_cast<std::uint32_t>(data.size());
  // Sized once out here and refilled for each upload, so the list itself does not allocate again.
  std::vector<std::shared_ptr<execution::ResourceLease>> leases(2);
  auto record_upload = [&] {
    upload.header = session.make_command_header();
    upload.resource_next = upload.resource;
    ++upload.resource_next.version;
    leases[0] = execution::make_resource_lease(upload.resource);
    leases[1] = execution::make_resource_lease(upload.resource_next);
    // Read only after the leases are made, since making them allocates and only the recording is
    // being measured.
    const std::uint64_t before = vorla::testing::allocation_count();
    session.record_async(Operation{std::in_place_index<kAlternativeIndex<UploadBuffer>>, upload}, leases);
    const std::uint64_t made = vorla::testing::allocation_count() - before;
    // Chains the versions: the first upload goes from 1 to 2, the next from 2 to 3, and so on.
    upload.resource = upload.resource_next;
    return made;
  };
  std::uint64_t made = 0;
  // Enough to wrap the ring of chunks several times.
  for (int i = 0; i < 600; ++i) made += record_upload();
  EXPECT_EQ(made, 0u);
  const std::uint64_t before = vorla::testing::allocation_count();
  session.record_async(recording(session), {});
  // The counterpart: a Recording is owned and does allocate, which also shows that the counter
  // works.
  EXPECT_GT(vorla::testing::allocation_count(), before);
  session.close();
  // One round trip, 600 uploads and the last Recording, which close still runs.
  EXPECT_EQ(state_->executed.load(), 602u);
}

// A draw of fixed-function vertices read from client memory.
Draw client_memory_draw(Session& session, const std::vector<std::uint8_t>& vertices) {
  Draw draw;
  draw.header = session.make_command_header();
  // One element per 164 bytes, the stride set below: 328 bytes make a draw of 2 vertices.
  draw.geometry.element_count = static_cast<std::uint32_t>(vertices.size() / 164);
  draw.geometry.stream_mask = 1;
  draw.geometry.streams[0].buffer = session.allocate_identity(0);
  // Borrowed, not copied: the vertices must stay in place until the draw has been recorded.
  draw.geometry.streams[0].captured_data = vertices.data();
  draw.geometry.streams[0].captured_bytes = static_cast<std::uint32_t>(vertices.size());
  draw.geometry.streams[0].storage_bytes = vertices.size();
  draw.geometry.streams[0].stride = 164;
  return draw;
}

TEST_P(SessionModes, DrawBytesTravelInsideTheChunkAndADrawWithoutBytesIsOwned) {
  Session session(config());
  std::vector<std::uint8_t> vertices(2 * 164);
  for (std::size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<std::uint8_t>(i * 3);
  std::vector<std::uint8_t> seen;
  const void* seen_address = nullptr;
  // Starts out non-null on purpose, so that the null seen later must have come from the draw and
  // not from the initial value.
  const void* seen_index = &seen;
  state_->on_execute = [&](const Operation& operation) {
    if (const auto* draw = std::get_if<Draw>(&operation)) {
      const VertexStream& stream = draw->geometry.streams[0];
      seen_address = stream.captured_data;
      seen.assign(stream.captured_data, stream.captured_data + stream.captured_bytes);
      seen_index = draw->geometry.captured_index_data;
    }
  };
  const Draw draw = client_memory_draw(session, vertices);
  session.record_async(Operation{std::in_place_index<kAlternativeIndex<Draw>>, draw}, {});
  // No charge means that the draw and its bytes went into the chunk itself.
  EXPECT_EQ(session.channel().payload_peak(), 0u);
  // The producer may reuse its memory at once: the chunk holds a copy.
  const std::vector<std::uint8_t> expected = vertices;
  std::fill(vertices.begin(), vertices.end(), 0);
  session.round_trip(recording(session), {});
  EXPECT_EQ(seen, expected);
  // Checks that the back end read from the copy and not from the caller's memory, which by then
  // holds zeros.
  EXPECT_NE(seen_address, vertices.data());
  EXPECT_EQ(seen_index, nullptr);

  // The same draw with neither address nor bytes, as if its vertices were already resident. It
  // goes the owned way and is charged for it.
  Draw resident = draw;
  resident.header = session.make_command_header();
  resident.geometry.streams[0].captured_data = nullptr;
  resident.geometry.streams[0].captured_bytes = 0;
  const Operation owned{std::in_place_index<kAlternativeIndex<Draw>>, resident};
  // Computes the expected charge with add_captured_bytes, so the test does not depend on a fixed
  // size.
  std::uint64_t charge = kOwnedCommandBaseBytes;
  add_captured_bytes(charge, owned);
  session.record_async(owned, {});
  EXPECT_EQ(session.channel().payload_peak(), charge);
  session.round_trip(recording(session), {});
  // Two draws and two round trips.
  EXPECT_EQ(state_->executed.load(), 4u);
}

// The references to a list of leases, as a draw names them.
std::vector<const std::shared_ptr<execution::ResourceLease>*> refs_of(
    const std::vector<std::shared_ptr<execution::ResourceLease>>& leases) {
  // Each entry points into the caller's list, so the list must neither change size nor go away
  // while the references are in use.
  std::vector<const std::shared_ptr<execution::ResourceLease>*> refs;
  for (const auto& lease : leases) refs.push_back(&lease);
  return refs;
}

// However many leases a draw names and however many draws name them, the
// session counts each once and the packets stay inline.
TEST_P(SessionModes, TheDrawsOfAPeriodHoldEachLeaseOnceUntilTheyHaveRunWhateverTheirNumber) {
  const std::vector<std::uint8_t> vertices(3 * 164, 0x21);
  // The counts lie around the number of inline lease slots and far above it, where a packet that
  // carried its leases itself would have to change its form.
  for (const std::size_t count : {std::size_t{1}, std::size_t{kInlineLeaseSlots}, std::size_t{kInlineLeaseSlots + 1},
                                  std::size_t{100}}) {
    Session session(config());
    std::vector<std::shared_ptr<execution::ResourceLease>> leases;
    for (std::size_t i = 0; i < count; ++i) leases.push_back(execution::make_resource_lease(session.allocate_identity(0)));
    // Three draws by one way in and a fourth by the other, all naming the same leases. The
    // expected count of 2 therefore also covers sharing between the two ways.
    for (int draw = 0; draw < 3; ++draw) {
      session.record_async(
          Operation{std::in_place_index<kAlternativeIndex<Draw>>, client_memory_draw(session, vertices)}, leases);
    }
    session.record_draw(client_memory_draw(session, vertices), refs_of(leases));
    // Nothing is published yet: the session holds one reference each.
    for (const auto& lease : leases) EXPECT_EQ(lease.use_count(), 2) << count;
    EXPECT_EQ(session.held_draw_leases(), count);
    EXPECT_EQ(session.channel().payload_peak(), 0u) << count;
    session.round_trip(recording(session), {});
    for (const auto& lease : leases) EXPECT_EQ(lease.use_count(), 1) << count;
    EXPECT_EQ(session.held_draw_leases(), 0u);
    // Four draws and the round trip that sent them out.
    EXPECT_EQ(state_->executed.load(), 5u) << count;
    state_->executed = 0;
  }
}

// A draw names its leases by reference: the caller's stay as they were, and
// a draw the check refuses holds nothing.
TEST_P(SessionModes, ADrawNamesItsLeasesByReferenceAndARefusedOneHoldsNothing) {
  Session session(config());
  std::vector<std::uint8_t> vertices(2 * 164);
  for (std::size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<std::uint8_t>(i * 5);
  std::vector<std::uint8_t> seen;
  state_->on_execute = [&](const Operation& operation) {
    if (const auto* draw = std::get_if<Draw>(&operation)) {
      const VertexStream& stream = draw->geometry.streams[0];
      seen.assign(stream.captured_data, stream.captured_data + stream.captured_bytes);
    }
  };
  std::vector<std::shared_ptr<execution::ResourceLease>> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(execution::make_resource_lease(session.allocate_identity(0)));
  // The list of references is a temporary that is gone after this statement, while the session
  // still holds the leases: it took references of its own.
  session.record_draw(client_memory_draw(session, vertices), refs_of(kept));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_NE(kept[i], nullptr) << i;
    EXPECT_EQ(kept[i].use_count(), 2) << i;
  }
  EXPECT_EQ(session.channel().payload_peak(), 0u) << "inline";
  session.round_trip(recording(session), {});
  EXPECT_EQ(seen, vertices);
  for (const auto& lease : kept) EXPECT_EQ(lease.use_count(), 1);

  const std::uint64_t recorded = session.stream()->counters().packets_recorded;
  Draw foreign = client_memory_draw(session, vertices);
  // Any other session number will do. The check refuses the draw before a packet is recorded or a
  // lease is held.
  ++foreign.header.session;
  EXPECT_EQ(thrown_text([&] { session.record_draw(foreign, refs_of(kept)); }), "Command belongs to another session");
  EXPECT_EQ(session.stream()->counters().packets_recorded, recorded);
  EXPECT_EQ(session.held_draw_leases(), 0u);
  for (const auto& lease : kept) EXPECT_EQ(lease.use_count(), 1);
  session.round_trip(recording(session), {});
  // The accepted draw and two round trips.
  EXPECT_EQ(state_->executed.load(), 3u);
}

// The session is what keeps a draw's resources named while it waits in the
// stream: a lease its caller lets go of lives until every draw of its frame
// has run, and no longer; a frame still being recorded keeps its own.
TEST_P(SessionModes, ALeaseTheCallerLetsGoLivesUntilTheDrawsOfItsFrameHaveRun) {
  Session session(config());
  const std::vector<std::uint8_t> vertices(3 * 164, 0x17);
  auto first = execution::make_resource_lease(session.allocate_identity(0));
  // Watches the lease without keeping it alive, so it expires as soon as the session lets go.
  const std::weak_ptr<execution::ResourceLease> watched = first;
  std::vector<bool> alive_at_draw;
  state_->on_execute = [&](const Operation& operation) {
    const auto* draw = std::get_if<Draw>(&operation);
    // Only draws marked with 1 are noted. The draw of the next frame carries no mark, so the list
    // ends up with exactly two entries.
    if (draw != nullptr && draw->raster.device_words[0] == 1) alive_at_draw.push_back(!watched.expired());
  };
  // Open from the start in Inline mode, where the caller runs the operations and would block
  // itself at a closed gate.
  state_->gate_open = !worker();
  // The consumer waits in this one until the gate opens.
  session.record_async(recording(session), {});
  for (int n = 0; n < 2; ++n) {
    Draw draw = client_memory_draw(session, vertices);
    draw.raster.device_words[0] = 1;
    const std::shared_ptr<execution::ResourceLease>* refs[] = {&first};
    session.record_draw(draw, refs);
  }
  // Empties the very pointer that the draws named. From here on only the session's own reference
  // keeps the lease alive.
  first.reset();
  // Sends the frame out without waiting for it, so the test can look at the lease while the draws
  // are still queued.
  session.record_deferred(recording(session), {});
  if (worker()) {
    EXPECT_FALSE(watched.expired()) << "its draws wait behind the gate";
  }

  // The next frame's lease is held by that frame alone.
  const auto second = execution::make_resource_lease(session.allocate_identity(0));
  const std::shared_ptr<execution::ResourceLease>* refs[] = {&second};
  session.record_draw(client_memory_draw(session, vertices), refs);
  state_->gate_open = true;
  EXPECT_EQ(session.take_deferred_reply().status, kReplySuccess);
  EXPECT_TRUE(watched.expired());
  // The test's reference and that of the open frame: what the consumer has run so far does not
  // release a frame still being recorded.
  EXPECT_EQ(second.use_count(), 2);
  session.round_trip(recording(session), {});
  EXPECT_EQ(second.use_count(), 1);
  // Both draws found the lease alive, although the caller had let go of it before they ran in
  // Worker mode.
  EXPECT_EQ(alive_at_draw, (std::vector<bool>{true, true}));
}

// A draw whose bytes do not fit a chunk runs from room the session keeps
// until its frame has run: the bytes arrive intact though the caller reuses
// its memory at once, a record refused for a span without an address is
// refused before anything is copied, and once the rooms are warm a frame of
// such draws allocates nothing.
TEST_P(SessionModes, ADrawTooBigForAChunkRunsFromRoomTheSessionKeepsUntilItsFrameHasRun) {
  Session session(config());
  constexpr std::size_t kVertices = 500;  // 82,000 bytes: more than a chunk holds
  std::vector<std::uint8_t> vertices(kVertices * 164);
  for (std::size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<std::uint8_t>(i * 11);
  std::vector<std::vector<std::uint8_t>> seen;
  state_->on_execute = [&](const Operation& operation) {
    if (const auto* draw = std::get_if<Draw>(&operation)) {
      const VertexStream& stream = draw->geometry.streams[0];
      seen.emplace_back(stream.captured_data, stream.captured_data + stream.captured_bytes);
    }
  };
  Draw missing = client_memory_draw(session, vertices);
  // Only the address is taken away. The byte count stays at 82,000, and that mismatch is what the
  // check refuses.
  missing.geometry.streams[0].captured_data = nullptr;
  EXPECT_EQ(thrown_text([&] { session.record_draw(missing, {}); }), "Out-of-line data has a count but no address");
  EXPECT_EQ(session.stream()->counters().packets_recorded, 0u);

  const std::vector<std::uint8_t> expected = vertices;
  std::uint64_t made_when_warm = 0;
  // Each frame records three draws, overwrites the source, waits for the frame to run and then
  // restores the bytes for the next one.
  for (int frame = 0; frame < 8; ++frame) {
    const std::uint64_t before = vorla::testing::allocation_count();
    for (int n = 0; n < 3; ++n) session.record_draw(client_memory_draw(session, vertices), {});
    // Frames 0 and 1 may still allocate while the rooms are being made; from frame 2 on they must
    // be reused.
    if (frame >= 2) made_when_warm += vorla::testing::allocation_count() - before;
    // Wiped while the draws may still be waiting, so a draw that read the caller's memory late
    // would deliver zeros.
    std::fill(vertices.begin(), vertices.end(), 0);
    // Three draws of 82,000 bytes: at least 246,000 stay charged, even though their bytes lie in
    // the session's room and not in the packets.
    EXPECT_GE(session.channel().payload_in_use(), 3 * vertices.size()) << "the charges wait for the consumer";
    session.record_deferred(recording(session), {});
    session.take_deferred_reply();
    vertices = expected;
  }
  EXPECT_EQ(made_when_warm, 0u);
  EXPECT_EQ(session.held_draw_bytes(), 0u) << "every frame has run";
  // Eight frames of three draws; the draw refused at the start is not among them.
  ASSERT_EQ(seen.size(), 24u);
  for (const auto& bytes : seen) EXPECT_EQ(bytes, expected);
  EXPECT_EQ(session.channel().payload_in_use(), 0u);
}

// The consumer runs a draw packet without checking its record again, so the
// producer's check is the only one: a record it refuses, by either way in,
// must never reach the back end, and must not stop the draws after it.
TEST_P(SessionModes, ADrawWhoseRecordIsRefusedNeverRunsByEitherWayIn) {
  Session session(config());
  const std::vector<std::uint8_t> vertices(3 * 164, 0x42);
  std::uint64_t drawn = 0;
  // Counts draws only, so the round trips in between do not hide a refused draw that ran after
  // all.
  state_->on_execute = [&](const Operation& operation) { drawn += std::holds_alternative<Draw>(operation); };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // No leases, a few, and one more than the inline slots hold: the check must not depend on how
  // many leases a draw names.
  for (const std::size_t lease_count : {std::size_t{0}, std::size_t{2}, std::size_t{kInlineLeaseSlots + 1}}) {
    std::vector<std::shared_ptr<execution::ResourceLease>> leases;
    for (std::size_t i = 0; i < lease_count; ++i) {
      leases.push_back(execution::make_resource_lease(session.allocate_identity(0)));
    }
    Draw bad = client_memory_draw(session, vertices);
    // Everything else in the draw is valid, so the refusal can come only from this value.
    bad.viewport[2] = nan;
    const std::uint64_t recorded = session.stream()->counters().packets_recorded;
    EXPECT_EQ(thrown_text([&] {
                session.record_async(Operation{std::in_place_index<kAlternativeIndex<Draw>>, bad}, leases);
              }),
              "Nonfinite viewport value")
        << lease_count;
    EXPECT_EQ(thrown_text([&] { session.record_draw(bad, refs_of(leases)); }), "Nonfinite viewport value")
        << lease_count;
    EXPECT_EQ(session.stream()->counters().packets_recorded, recorded) << lease_count;

    // A valid draw straight after the two refusals shows that they left the stream usable.
    session.record_draw(client_memory_draw(session, vertices), refs_of(leases));
    session.round_trip(recording(session), {});
    for (const auto& lease : leases) EXPECT_EQ(lease.use_count(), 1) << lease_count;
  }
  // One valid draw for each of the three lease counts, and none of the six refused ones.
  EXPECT_EQ(drawn, 3u);
  EXPECT_FALSE(session.has_failed());
}

TEST_P(SessionModes, DrawsOfEverySizeArriveIntactInOrderAcrossChunkBoundariesAndRingWraps) {
  // Draw packets of 1 to 97 vertices (0.2 to 16 KB of bytes behind a record
  // of about 4 KB) end at every offset of a chunk, and 600 of them wrap the
  // ring of eight 64 KiB chunks several times.
  Session session(config());
  constexpr std::uint32_t kDraws = 600;
  std::vector<std::vector<std::uint8_t>> vertices(kDraws);
  for (std::uint32_t n = 0; n < kDraws; ++n) {
    // Since 37 and 97 have no common factor, the sizes run through all of 1 to 97 in mixed order:
    // 1, 38, 75, 15 and so on. The largest is 15,908 bytes.
    vertices[n].resize(std::size_t{164} * (1 + (n * 37) % 97));
    // The pattern starts at a different value from one draw to the next, so bytes taken from a
    // neighbouring draw show up as an error.
    for (std::size_t i = 0; i < vertices[n].size(); ++i) vertices[n][i] = static_cast<std::uint8_t>(n * 7 + i);
  }
  std::uint32_t next = 0;
  std::uint32_t errors = 0;
  state_->on_execute = [&](const Operation& operation) {
    const auto* draw = std::get_if<Draw>(&operation);
    if (draw == nullptr) return;
    // Each draw carries its own number, which lets the consumer check the order as well as the
    // bytes.
    const std::uint32_t n = draw->raster.device_words[0];
    const VertexStream& stream = draw->geometry.streams[0];
    // The order of the conditions matters: `next` moves on for every draw, and the range is
    // checked before n is used as an index.
    if (n != next++ || n >= kDraws ||
        !std::equal(vertices[n].begin(), vertices[n].end(), stream.captured_data,
                    stream.captured_data + stream.captured_bytes))
      ++errors;
  };
  const auto lease = execution::make_resource_lease(session.allocate_identity(0));
  // Three references to one lease, so a draw can name it up to three times; together with `lease`
  // itself the test owns four.
  const std::vector<std::shared_ptr<execution::ResourceLease>> retained(3, lease);
  for (std::uint32_t n = 0; n < kDraws; ++n) {
    Draw draw = client_memory_draw(session, vertices[n]);
    draw.raster.device_words[0] = n;
    session.record_async(Operation{std::in_place_index<kAlternativeIndex<Draw>>, draw},
                         std::span(retained).first(n % 4));
  }
  // Not one of the 600 draws fell back to an owned command, whatever its size or its place in a
  // chunk.
  EXPECT_EQ(session.channel().payload_peak(), 0u);
  // Runs what is still queued, after which the plain counters written by the consumer can be read.
  session.close();
  EXPECT_EQ(next, kDraws);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(lease.use_count(), 4);  // the test's four references, and no packet's
}

TEST_P(SessionModes, PayloadReservationWaitsForTheConsumerToReleaseCharges) {
  // Room for two owned commands but not three.
  Session session(config(2 * kOwnedCommandBaseBytes + 100));
  // More than the whole budget can never become free, so such a request is refused at once instead
  // of waiting.
  EXPECT_EQ(thrown_text([&] { session.reserve_payload(2 * kOwnedCommandBaseBytes + 101); }),
            "Owned command exceeds execution payload budget");
  { PayloadCharge whole = session.reserve_payload(2 * kOwnedCommandBaseBytes + 100); }

  state_->gate_open = !worker();
  session.record_async(recording(session), {});
  if (worker()) {
    // Sends the first command out without waiting for it, as a round trip would. The consumer then
    // stops at the gate with that command's charge still held.
    session.stream()->publish();
    while (!state_->holding.load()) std::this_thread::yield();
  }
  // The second command fits: two bases are charged, which leaves only 100 bytes.
  session.record_async(recording(session), {});
  std::atomic<bool> recorded{false};
  // The third would need three bases, so it is recorded from a thread of its own, which can block
  // while the test keeps hold of the gate.
  std::thread producer([&] {
    session.record_async(recording(session), {});
    recorded = true;
  });
  if (worker()) {
    // A blocked producer shows nothing a test could wait for; the pause gives
    // a producer that wrongly did not block the time to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(recorded.load());
    // Lets the held command finish and give back its charge, which makes room for the waiting
    // producer.
    state_->gate_open = true;
  }
  producer.join();
  EXPECT_TRUE(recorded.load());
  // The producer waited for room: the peak did not go over the budget at any time.
  EXPECT_LE(session.channel().payload_peak(), 2 * kOwnedCommandBaseBytes + 100);
  session.close();
  EXPECT_EQ(state_->executed.load(), 3u);
  EXPECT_EQ(session.channel().payload_in_use(), 0u);
}

TEST_P(SessionModes, PresentationHostsResolveByTheirTokens) {
  Session session(config());
  // Plain addresses stand in for the handles; the test only checks that the same ones come back.
  int window = 0;
  int monitor = 0;
  const execution::PresentationHostToken none = session.register_presentation_observer(nullptr, &monitor);
  // The fields combined are 0 only if each of them is 0: without a window there is no host, and
  // the empty token does not resolve.
  EXPECT_EQ(none.session | none.identity | none.generation, 0u);
  const execution::PresentationHostToken token = session.register_presentation_observer(&window, &monitor);
  EXPECT_EQ(token.session, session.identity_domain().session);
  EXPECT_EQ(token.generation, 1u);
  const execution::PresentationHostEntry entry = session.resolve_presentation_host(token);
  EXPECT_EQ(entry.window, &window);
  EXPECT_EQ(entry.monitor, &monitor);
  EXPECT_EQ(thrown_text([&] { session.resolve_presentation_host(none); }), "Unknown presentation host token");
}

TEST_P(SessionModes, HostConfigurationAndProfilerReachTheConsumer) {
  std::shared_ptr<execution::BackendHost> seen;
  SessionConfig c = config();
  // Replaces the usual factory so that the test can keep the host the consumer is given.
  c.backend_factory = [&](std::shared_ptr<execution::BackendHost> host) -> std::unique_ptr<execution::Backend> {
    seen = host;
    return std::make_unique<stream_testing::FakeBackend>(state_);
  };
  Session session(std::move(c));
  // The back end is made on first use, so `seen` stays null until something has run.
  session.round_trip(recording(session), {});
  ASSERT_NE(seen, nullptr);
  session.call_consumer_with_text({1234, {}});
  // Can be checked right away because the call returns only after the consumer has taken the
  // configuration.
  EXPECT_EQ(seen->configuration().owner_thread, 1234u);
#if defined(_WIN32)
  // The consumer reads the profiler it is handed (its scope hooks), so it
  // must be a real one; it captures nothing.
  Profiler idle;
  Profiler* profiler = &idle;
#else
  // The host build's probe never reads a profiler: any address stands for one.
  auto* profiler = reinterpret_cast<Profiler*>(&seen);
#endif
  session.set_execution_profiling(profiler);
  EXPECT_EQ(seen->profiler(), profiler);
  EXPECT_EQ(state_->profiler, profiler);
  session.set_execution_profiling(nullptr);
  // Passing null must reach the back end as well; otherwise it would go on using a profiler that
  // its owner may since have destroyed.
  EXPECT_EQ(state_->profiler, nullptr);
  EXPECT_FALSE(session.stream()->wait_statistics());
}

#if defined(_WIN32)
TEST_P(SessionModes, AtDebugLevelRegisteredWindowsOfThisThreadAreObserved) {
  // The level belongs to the whole process, so it is saved here and put back at the end.
  const int level = current_log_level();
  ASSERT_TRUE(set_log_level_no_save(3));
  stream_testing::LogCapture log;
  Session session(config());
  HWND live = CreateWindowExW(0, L"STATIC", L"observed", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(live, nullptr);
  HWND gone = CreateWindowExW(0, L"STATIC", L"gone", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(gone, nullptr);
  // Leaves a handle that names no window any more, to bring about the failure to observe.
  DestroyWindow(gone);

  // The store of recent lines may already hold an earlier run's line.
  const std::uint64_t earlier = log.count("Presentation observation unavailable: window=");
  const auto observed = session.resolve_presentation_host(session.register_presentation_observer(live, nullptr));
  EXPECT_NE(observed.observation, nullptr);
  const auto unobserved = session.resolve_presentation_host(session.register_presentation_observer(gone, nullptr));
  EXPECT_EQ(unobserved.observation, nullptr);
  // A failed observation does not fail the registration: the token still resolves to its window,
  // only without an observation.
  EXPECT_EQ(unobserved.window, gone);
  // Just one line more than before: the live window logged nothing, the destroyed one a single
  // message.
  EXPECT_EQ(log.count("Presentation observation unavailable: window=") - earlier, 1u);

  // At this level the same live window is not observed at all, so it is the level that decides and
  // not the window.
  ASSERT_TRUE(set_log_level_no_save(2));
  const auto quiet = session.resolve_presentation_host(session.register_presentation_observer(live, nullptr));
  EXPECT_EQ(quiet.observation, nullptr);
  set_log_level_no_save(level);
  // Detached while the window still exists, before it is destroyed below.
  if (observed.observation) observed.observation->detach();
  DestroyWindow(live);
}

TEST_P(SessionModes, ProducerWaitsAreTimedOnlyForAProfilerThatTimesScheduling) {
  vorla::testing::ScratchFolder folder;
  struct Case {
    std::uint8_t ir_profiling;
    std::uint32_t scheduler;
    bool timed;
  };
  // Timing needs both the session's ir_profiling and the Scheduler module. The first case has
  // both, and each of the others lacks one.
  for (const Case& c : {Case{1, kProfilingOn, true}, Case{1, kProfilingOff, false}, Case{0, kProfilingOn, false}}) {
    Profiler profiler;
    ProfilerOptions options;
    options.modules[static_cast<std::size_t>(ProfilerModule::Scheduler)] = c.scheduler;
    options.modules[static_cast<std::size_t>(ProfilerModule::IR)] = kProfilingOn;
    start_profiler_session(profiler, folder.path().wstring().c_str(), options);
    SessionConfig with = config();
    with.ir_profiling = c.ir_profiling;
    Session session(std::move(with));
    // The settings alone turn nothing on; the timing starts only when the profiler is handed over.
    EXPECT_FALSE(session.stream()->wait_statistics());
    session.set_execution_profiling(&profiler);
    EXPECT_EQ(session.stream()->wait_statistics(), c.timed) << int(c.ir_profiling) << " " << c.scheduler;
    // Scheduling scopes run while no capture is requested, and record nothing.
    session.round_trip(recording(session), {});
    // The profiler is taken back and the session closed before the worker stops, so the session no
    // longer uses it by then.
    session.set_execution_profiling(nullptr);
    EXPECT_FALSE(session.stream()->wait_statistics());
    session.close();
    stop_profiler_worker(profiler);
  }
}
#endif

TEST_P(SessionModes, ClosingRunsWhatWasRecordedClosesTheBackendAndRefusesMore) {
  Session session(config());
  session.round_trip(recording(session), {});
  // Left queued on purpose: close must still run it, which makes two executed operations.
  session.record_async(recording(session), {});
  session.close();
  // The second close does nothing, and the back end is closed just once.
  session.close();
  EXPECT_EQ(state_->executed.load(), 2u);
  EXPECT_EQ(state_->closed.load(), 1u);
  EXPECT_EQ(thrown_text([&] { session.record_async(recording(session), {}); }), "Command stream is closed");
}

}  // namespace
}  // namespace vorla::ir

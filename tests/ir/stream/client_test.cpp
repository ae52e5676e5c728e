// The IR client over a session in Worker and Inline mode, and over a context
// driven directly, with a fake back end.

#include "runtime/ir/stream/client.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/ir/stream/resource_lease.h"
#include "runtime/ir/stream/session.h"
#include "tests/ir/stream/fake_backend.h"
#include "tests/ir/stream/log_capture.h"

namespace vorla::ir {
namespace {

using stream_testing::FakeBackendState;
using stream_testing::fake_backend_factory;

// Runs its tests once per execution mode, so an expectation here must hold whether the session
// works in Worker or Inline mode. The members depend on their declaration order: the session's
// configuration reads state_, and the client is given the session's address.
class ClientModes : public ::testing::TestWithParam<ExecutionMode> {
 protected:
  ClientModes() : session_(make_config()), client_(&session_, nullptr) {}

  // Called while session_ is being constructed, so it may use only members declared before that
  // one. Moving state_ below session_ would hand the factory an unconstructed pointer.
  SessionConfig make_config() {
    SessionConfig c;
    c.mode = GetParam();
    c.backend_factory = fake_backend_factory(state_);
    return c;
  }
  // Takes its header from the client at the moment of the call and selects the variant's
  // alternative by index.
  Operation recording(std::uint8_t action = 0) {
    Recording record;
    record.header = client_.next_command_header();
    record.action = action;
    return Operation{std::in_place_index<kAlternativeIndex<Recording>>, record};
  }
  // Runs everything recorded so far.
  void drain() { client_.submit_sync(recording(), {}); }

  // The test's side of the fake back end: failures and hooks are set here, and the count of
  // executed operations is read back from here.
  std::shared_ptr<FakeBackendState> state_ = std::make_shared<FakeBackendState>();
  Session session_;
  Client client_;
};

INSTANTIATE_TEST_SUITE_P(Modes, ClientModes, ::testing::Values(ExecutionMode::Worker, ExecutionMode::Inline),
                         [](const auto& info) { return info.param == ExecutionMode::Worker ? "Worker" : "Inline"; });

TEST_P(ClientModes, BuffersAreCreatedUpToTheLargestSizeOnly) {
  struct Case {
    std::uint64_t size;
    std::uint32_t initial;
    bool created;
  };
  const std::vector<std::uint8_t> initial{1, 2, 3, 4};
  // The refused sizes are 0, one smaller than its initial data (3 against 4 bytes) and one past
  // the limit. The accepted ones lie on the edges: initial data filling the buffer exactly, and
  // the limit itself.
  for (const Case& c : {Case{0, 0, false}, Case{3, 4, false}, Case{kClientLargestBuffer + 1, 0, false},
                        Case{4, 4, true}, Case{kClientLargestBuffer, 4, true}}) {
    // The counter runs on across the rows, so the difference is what counts: 0 shows that a
    // refused size never reached the back end.
    const std::uint64_t before = state_->executed.load();
    const auto buffer = client_.ir_create_buffer(c.size, initial.data(), c.initial);
    EXPECT_EQ(buffer != nullptr, c.created) << c.size;
    EXPECT_EQ(state_->executed.load() - before, c.created ? 1u : 0u) << c.size;
    if (buffer) {
      // The handle keeps a copy as long as the whole buffer, even where just four bytes were
      // supplied; index 3 is the last of those.
      EXPECT_EQ(buffer->contents.size(), c.size);
      EXPECT_EQ(buffer->contents[3], 4);
      EXPECT_EQ(buffer->resource.version, 1u);
    }
  }
}

// A null pointer is refused when the count beside it promises data, and this happens before
// anything is executed.
TEST_P(ClientModes, CreationWithoutTheDataItNamesIsRefused) {
  const std::uint64_t before = state_->executed.load();
  EXPECT_EQ(client_.ir_create_buffer(16, nullptr, 4), nullptr);
  EXPECT_EQ(client_.ir_create_input_layout(nullptr, 2), nullptr);
  EXPECT_EQ(state_->executed.load(), before);
  // No initial data named, none needed.
  EXPECT_NE(client_.ir_create_buffer(16, nullptr, 0), nullptr);
}

TEST_P(ClientModes, ImagesLayoutsAndProgramsCarryWhatTheirCreationNamed) {
  std::vector<Operation> sent;
  // Copies each operation as the back end executes it, so that the records can be compared with
  // the handles the client returned.
  state_->on_execute = [&sent](const Operation& operation) { sent.push_back(operation); };
  ImageDescription description;
  description.width = 16;
  description.height = 8;
  description.mip_levels = 2;
  const auto image = client_.ir_create_image(description);
  const InputElement elements[2] = {{0, 0, ValueType::Float3, 0}, {0, 1, ValueType::Float4, 12}};
  const auto layout = client_.ir_create_input_layout(elements, 2);
  const auto program = client_.ir_create_program(ProgramDescription{});
  ASSERT_NE(image, nullptr);
  ASSERT_NE(layout, nullptr);
  ASSERT_NE(program, nullptr);
  ASSERT_EQ(sent.size(), 3u);

  // The three handles have different types, so their common parts are gathered into parallel
  // arrays and tested in one loop.
  const ResourceRef resources[3] = {image->resource, layout->resource, program->resource};
  const std::shared_ptr<execution::ResourceLease> leases[3] = {image->lease, layout->lease, program->lease};
  const ResourceKind kinds[3] = {ResourceKind::Image, ResourceKind::InputLayout, ResourceKind::Program};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(resources[i].kind, kinds[i]);
    EXPECT_EQ(resources[i].version, 1u);
    ASSERT_NE(leases[i], nullptr);
    EXPECT_EQ(leases[i]->resource().identity, resources[i].identity);
    // Nothing else was submitted in this session, so the three creations carry the sequence
    // numbers 1, 2 and 3.
    EXPECT_EQ(operation_header(sent[i]).command_sequence, i + 1);
  }
  // Each record names the resource its handle holds, with the caller's fields.
  EXPECT_EQ(std::get<CreateImage>(sent[0]).resource.identity, image->resource.identity);
  EXPECT_EQ(std::get<CreateImage>(sent[0]).description.mip_levels, 2u);
  EXPECT_EQ(std::get<CreateInputLayout>(sent[1]).resource.identity, layout->resource.identity);
  EXPECT_EQ(std::get<CreateInputLayout>(sent[1]).element_count, 2u);
  EXPECT_EQ(std::get<CreateProgram>(sent[2]).resource.identity, program->resource.identity);

  EXPECT_EQ(image->description.width, 16u);
  // The expected extent is the fake's own constant and not a figure worked out from 16 by 8, so it
  // has to arrive with the reply.
  EXPECT_EQ(image->byte_extent, stream_testing::kFakeImageBytes);
  ASSERT_EQ(layout->elements.size(), 2u);
  EXPECT_EQ(layout->elements[1].offset, 12u);
  EXPECT_TRUE(program->program_interface.has_value());
  EXPECT_EQ(program->byte_extent, stream_testing::kFakeProgramBytes);
}

TEST_P(ClientModes, ACreationTheBackendRefusesGivesNoHandle) {
  ImageDescription description;
  description.width = 4;
  description.height = 4;
  const InputElement element{0, 0, ValueType::Float3, 0};
  // The creation calls return different handle types, so each row reduces its call to whether a
  // handle came back.
  struct Case {
    const char* name;
    std::size_t alternative;
    bool (*created)(Client&, const ImageDescription&, const InputElement&);
  };
  const Case cases[] = {
      {"buffer", kAlternativeIndex<CreateBuffer>,
       [](Client& c, const ImageDescription&, const InputElement&) {
         return c.ir_create_buffer(16, nullptr, 0) != nullptr;
       }},
      {"image", kAlternativeIndex<CreateImage>,
       [](Client& c, const ImageDescription& d, const InputElement&) { return c.ir_create_image(d) != nullptr; }},
      {"input layout", kAlternativeIndex<CreateInputLayout>,
       [](Client& c, const ImageDescription&, const InputElement& e) {
         return c.ir_create_input_layout(&e, 1) != nullptr;
       }},
      {"program", kAlternativeIndex<CreateProgram>,
       [](Client& c, const ImageDescription&, const InputElement&) {
         return c.ir_create_program(ProgramDescription{}) != nullptr;
       }},
  };
  // Sets the status to be returned; status_on then picks which kind of operation receives it, one
  // kind per turn of the loop.
  state_->status = kReplyBackendRefusal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->status_on = c.alternative;
    const std::uint64_t before = state_->executed.load();
    EXPECT_FALSE(c.created(client_, description, element));
    // One execution shows that the refusal came from the back end, unlike the argument checks that
    // stop a creation earlier.
    EXPECT_EQ(state_->executed.load() - before, 1u);
    // The largest size_t matches no alternative, which switches the refusal off. The same call
    // must then succeed, so a refusal leaves nothing behind that blocks a retry.
    state_->status_on = static_cast<std::size_t>(-1);
    EXPECT_TRUE(c.created(client_, description, element));
  }
  // A refused creation is an ordinary answer, not a client failure; all four refusals leave the
  // client usable.
  EXPECT_FALSE(client_.client_unavailable());
}

TEST_P(ClientModes, AnUploadAdvancesTheHandleOnlyWhenItIsRecorded) {
  const auto buffer = client_.ir_create_buffer(64, nullptr, 0);
  ASSERT_NE(buffer, nullptr);
  const std::vector<std::uint8_t> bytes(16, 9);
  // Holds on to the first lease, so the replacement cannot reuse its address and make the
  // comparison below meaningless.
  const auto first_lease = buffer->lease;
  // Offset 48 plus 16 bytes ends exactly at 64, the buffer's size. The refused upload at 49 would
  // end at 65.
  EXPECT_TRUE(client_.ir_upload_buffer(buffer.get(), 48, bytes.data(), 16, 0));
  EXPECT_EQ(buffer->resource.version, 2u);
  EXPECT_NE(buffer->lease, first_lease);
  EXPECT_EQ(buffer->lease->resource().version, 2u);

  // Out of range, then refused by validation: the handle stays as it was.
  EXPECT_FALSE(client_.ir_upload_buffer(buffer.get(), 49, bytes.data(), 16, 0));
  EXPECT_FALSE(client_.ir_upload_buffer(buffer.get(), 0, bytes.data(), 16, 7));
  EXPECT_EQ(buffer->resource.version, 2u);
  EXPECT_FALSE(client_.client_unavailable());

  // The highest version has no successor: adding one would wrap to 0, which cannot stand for a
  // complete reference. The upload has to be refused instead.
  buffer->resource.version = ~std::uint64_t{0};
  EXPECT_FALSE(client_.ir_upload_buffer(buffer.get(), 0, bytes.data(), 16, 0));
  EXPECT_FALSE(client_.ir_upload_buffer(nullptr, 0, bytes.data(), 16, 0));
  drain();
  // The three are the creation, the single accepted upload and the drain. Draining first makes
  // sure that an upload still queued is counted too.
  EXPECT_EQ(state_->executed.load(), 3u);
}

TEST_P(ClientModes, ReleasingAnEmptyReferenceSubmitsNothing) {
  // Reports success, since there is nothing to release. The one execution counted below is the
  // drain's own.
  EXPECT_TRUE(client_.release_resource(ResourceRef{}, nullptr));
  drain();
  EXPECT_EQ(state_->executed.load(), 1u);
}

TEST_P(ClientModes, InspectionReturnsTheTypedValueAndARefusedReplyFailsTheClient) {
  EXPECT_EQ(client_.inspect_memory(), std::optional<std::uint64_t>(4096));
  // Changed after the client was built, so the value returned must come from the back end at the
  // time of the call.
  state_->capabilities.format_bits = 3;
  const std::optional<Capabilities> capabilities = client_.inspect_capabilities();
  ASSERT_TRUE(capabilities.has_value());
  EXPECT_EQ(capabilities->format_bits, 3u);
  // A snapshot the reply check refuses: recording, with no recording epoch.
  state_->runtime.recording = 1;
  EXPECT_FALSE(client_.ir_inspect().has_value());
  // Unlike a refused creation, a reply that fails its check ends the client's use, so this step
  // has to come last.
  EXPECT_TRUE(client_.client_unavailable());
}

TEST_P(ClientModes, TheFirstFailureIsLoggedOnceAndEverythingLaterFailsFast) {
  // Must exist before the failure, since the single log line is written when that happens.
  stream_testing::LogCapture log;
  state_->throw_on = kAlternativeIndex<Inspect>;
  Inspect inspect;
  inspect.header = client_.next_command_header();
  inspect.inspection = kInspectMemory;
  // Submitted by hand instead of through inspect_memory, because the test needs the raw reply and
  // not just an empty optional.
  const Reply reply = client_.submit_sync(Operation{std::in_place_index<kAlternativeIndex<Inspect>>, inspect}, {});
  EXPECT_EQ(reply.status, kReplyClientFailure);
  EXPECT_EQ(reply.request.session, inspect.header.session);
  // The failure reply keeps the session of its request, but its command sequence is 0.
  EXPECT_EQ(reply.request.command_sequence, 0u);
  EXPECT_TRUE(client_.client_unavailable());

  // Taken after the failure. The equal count further down shows that the later calls are answered
  // without reaching the back end.
  const std::uint64_t executed = state_->executed.load();
  const Operation later = recording();
  const Reply fast = client_.submit_sync(later, {});
  EXPECT_EQ(fast.status, kReplyClientFailure);
  EXPECT_EQ(fast.request.device_epoch, operation_header(later).device_epoch);
  EXPECT_FALSE(client_.submit_async(recording(), {}));
  EXPECT_EQ(client_.ir_create_buffer(16, nullptr, 0), nullptr);
  EXPECT_EQ(state_->executed.load(), executed);
  EXPECT_EQ(log.count("IR client execution failed: fake backend refuses this operation"), 1u);
  // The shorter text also matches failures with another reason. Since both counts are 1, the later
  // calls logged nothing of their own.
  EXPECT_EQ(log.count("IR client execution failed"), 1u);
}

// A deferred operation is settled once, and only one is in flight at a time.
TEST_P(ClientModes, ADeferredReplyIsSettledOnceAndOnlyOneIsInFlight) {
  // Settling with nothing in flight gives an empty result and does no harm: the submission that
  // follows still works.
  EXPECT_FALSE(client_.settle_deferred().has_value());
  const Operation first = recording();
  ASSERT_TRUE(client_.submit_deferred(first, {}));
  const std::optional<Reply> settled = client_.settle_deferred();
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->status, kReplySuccess);
  EXPECT_EQ(settled->request.command_sequence, 1u);
  // Settling uses up the reply, which also frees the place for the next deferred operation.
  EXPECT_FALSE(client_.settle_deferred().has_value());

  ASSERT_TRUE(client_.submit_deferred(recording(), {}));
  // A second submission is not queued behind the first. It is refused and fails the client, so
  // callers must settle before deferring again.
  EXPECT_FALSE(client_.submit_deferred(recording(), {})) << "the one before is not settled";
  EXPECT_TRUE(client_.client_unavailable());
}

// One whose execution failed settles as a client failure and fails the
// client, as a round trip would.
TEST_P(ClientModes, ASettledFailureIsAClientFailureOfItsOwnRequest) {
  stream_testing::LogCapture log;
  state_->throw_on = kAlternativeIndex<Recording>;
  const Operation failing = recording();
  // Accepted even though the execution throws: in both modes the failure is reported when the
  // operation is settled, not here.
  ASSERT_TRUE(client_.submit_deferred(failing, {}));
  const std::optional<Reply> settled = client_.settle_deferred();
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->status, kReplyClientFailure);
  EXPECT_EQ(settled->request.device_epoch, operation_header(failing).device_epoch);
  EXPECT_TRUE(client_.client_unavailable());
  // The failed reply is used up like a successful one, so the same failure cannot be collected
  // twice.
  EXPECT_FALSE(client_.settle_deferred().has_value());
  EXPECT_FALSE(client_.submit_deferred(recording(), {}));
  EXPECT_EQ(log.count("IR client execution failed: fake backend refuses this operation"), 1u);
}

TEST(ClientWithoutSession, DrivesAContextOnTheCallingThread) {
  auto state = std::make_shared<FakeBackendState>();
  Context context(execution::make_identity_domain(), std::make_shared<execution::BackendHost>(),
                  fake_backend_factory(state), true, 0);
  // With no session, the client works on the context through a plain pointer, so the context is
  // declared first and outlives it.
  Client client(nullptr, &context);
  const auto buffer = client.ir_create_buffer(32, nullptr, 0);
  ASSERT_NE(buffer, nullptr);
  // The identity domain is new, so the first resource made in it gets identity 1.
  EXPECT_EQ(buffer->resource.identity, 1u);
  const std::vector<std::uint8_t> bytes(8, 1);
  EXPECT_TRUE(client.ir_upload_buffer(buffer.get(), 0, bytes.data(), 8, 0));
  // Creation and upload are both counted without a drain, because the calling thread has already
  // run them.
  EXPECT_EQ(state->executed.load(), 2u);
  EXPECT_EQ(context.committed().command_sequence, 2u);

  Recording record;
  record.header = client.next_command_header();
  ASSERT_TRUE(client.submit_deferred(Operation{std::in_place_index<kAlternativeIndex<Recording>>, record}, {}));
  // Already executed before settling; here deferring delays only the handing over of the reply,
  // which still has to be collected once.
  EXPECT_EQ(state->executed.load(), 3u) << "run at once";
  const std::optional<Reply> settled = client.settle_deferred();
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->request.command_sequence, 3u);
  EXPECT_FALSE(client.settle_deferred().has_value());
}

}  // namespace
}  // namespace vorla::ir

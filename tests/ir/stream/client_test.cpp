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

class ClientModes : public ::testing::TestWithParam<ExecutionMode> {
 protected:
  ClientModes() : session_(make_config()), client_(&session_, nullptr) {}

  SessionConfig make_config() {
    SessionConfig c;
    c.mode = GetParam();
    c.backend_factory = fake_backend_factory(state_);
    return c;
  }
  Operation recording(std::uint8_t action = 0) {
    Recording record;
    record.header = client_.next_command_header();
    record.action = action;
    return Operation{std::in_place_index<kAlternativeIndex<Recording>>, record};
  }
  // Runs everything recorded so far.
  void drain() { client_.submit_sync(recording(), {}); }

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
  for (const Case& c : {Case{0, 0, false}, Case{3, 4, false}, Case{kClientLargestBuffer + 1, 0, false},
                        Case{4, 4, true}, Case{kClientLargestBuffer, 4, true}}) {
    const std::uint64_t before = state_->executed.load();
    const auto buffer = client_.ir_create_buffer(c.size, initial.data(), c.initial);
    EXPECT_EQ(buffer != nullptr, c.created) << c.size;
    EXPECT_EQ(state_->executed.load() - before, c.created ? 1u : 0u) << c.size;
    if (buffer) {
      EXPECT_EQ(buffer->contents.size(), c.size);
      EXPECT_EQ(buffer->contents[3], 4);
      EXPECT_EQ(buffer->resource.version, 1u);
    }
  }
}

TEST_P(ClientModes, AnUploadAdvancesTheHandleOnlyWhenItIsRecorded) {
  const auto buffer = client_.ir_create_buffer(64, nullptr, 0);
  ASSERT_NE(buffer, nullptr);
  const std::vector<std::uint8_t> bytes(16, 9);
  const auto first_lease = buffer->lease;
  EXPECT_TRUE(client_.ir_upload_buffer(buffer.get(), 48, bytes.data(), 16, 0));
  EXPECT_EQ(buffer->resource.version, 2u);
  EXPECT_NE(buffer->lease, first_lease);
  EXPECT_EQ(buffer->lease->resource().version, 2u);

  // Out of range, then refused by validation: the handle stays as it was.
  EXPECT_FALSE(client_.ir_upload_buffer(buffer.get(), 49, bytes.data(), 16, 0));
  EXPECT_FALSE(client_.ir_upload_buffer(buffer.get(), 0, bytes.data(), 16, 7));
  EXPECT_EQ(buffer->resource.version, 2u);
  EXPECT_FALSE(client_.client_unavailable());

  buffer->resource.version = ~std::uint64_t{0};
  EXPECT_FALSE(client_.ir_upload_buffer(buffer.get(), 0, bytes.data(), 16, 0));
  EXPECT_FALSE(client_.ir_upload_buffer(nullptr, 0, bytes.data(), 16, 0));
  drain();
  EXPECT_EQ(state_->executed.load(), 3u);
}

TEST_P(ClientModes, ReleasingAnEmptyReferenceSubmitsNothing) {
  EXPECT_TRUE(client_.release_resource(ResourceRef{}, nullptr));
  drain();
  EXPECT_EQ(state_->executed.load(), 1u);
}

TEST_P(ClientModes, InspectionReturnsTheTypedValueAndARefusedReplyFailsTheClient) {
  EXPECT_EQ(client_.inspect_memory(), std::optional<std::uint64_t>(4096));
  // The fake answers capabilities with nothing, which the reply check refuses.
  EXPECT_FALSE(client_.ir_inspect().has_value());
  EXPECT_TRUE(client_.client_unavailable());
}

TEST_P(ClientModes, TheFirstFailureIsLoggedOnceAndEverythingLaterFailsFast) {
  stream_testing::LogCapture log;
  state_->throw_on = kAlternativeIndex<Inspect>;
  Inspect inspect;
  inspect.header = client_.next_command_header();
  inspect.inspection = kInspectMemory;
  const Reply reply = client_.submit_sync(Operation{std::in_place_index<kAlternativeIndex<Inspect>>, inspect}, {});
  EXPECT_EQ(reply.status, kReplyClientFailure);
  EXPECT_EQ(reply.request.session, inspect.header.session);
  EXPECT_EQ(reply.request.command_sequence, 0u);
  EXPECT_TRUE(client_.client_unavailable());

  const std::uint64_t executed = state_->executed.load();
  const Operation later = recording();
  const Reply fast = client_.submit_sync(later, {});
  EXPECT_EQ(fast.status, kReplyClientFailure);
  EXPECT_EQ(fast.request.device_epoch, operation_header(later).device_epoch);
  EXPECT_FALSE(client_.submit_async(recording(), {}));
  EXPECT_EQ(client_.ir_create_buffer(16, nullptr, 0), nullptr);
  EXPECT_EQ(state_->executed.load(), executed);
  EXPECT_EQ(log.count("IR client execution failed: fake backend refuses this operation"), 1u);
  EXPECT_EQ(log.count("IR client execution failed"), 1u);
}

TEST(ClientWithoutSession, DrivesAContextOnTheCallingThread) {
  auto state = std::make_shared<FakeBackendState>();
  Context context(execution::make_identity_domain(), std::make_shared<execution::BackendHost>(),
                  fake_backend_factory(state), true, 0);
  Client client(nullptr, &context);
  const auto buffer = client.ir_create_buffer(32, nullptr, 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->resource.identity, 1u);
  const std::vector<std::uint8_t> bytes(8, 1);
  EXPECT_TRUE(client.ir_upload_buffer(buffer.get(), 0, bytes.data(), 8, 0));
  EXPECT_EQ(state->executed.load(), 2u);
  EXPECT_EQ(context.committed().command_sequence, 2u);
}

}  // namespace
}  // namespace vorla::ir

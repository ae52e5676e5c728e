// The IR context on its own: numbering, refusal before the back end, epochs,
// closing, the consumer binding and the back end's failures.

#include "runtime/ir/stream/context.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/ir/stream/fake_backend.h"
#include "tests/support/thrown_text.h"

namespace vorla::ir {
namespace {

using stream_testing::FakeBackendState;
using stream_testing::fake_backend_factory;
using vorla::testing::thrown_text;

// Drives a context against a fake back end and checks both sides of each call. A test takes a
// header from the context, wraps the operation, hands it to an execute call, then compares the
// reply or the thrown text with the context's counters and the shared fake state. The fixture
// keeps its own pointer to that state, so the counts stay readable after the context has let go of
// its back end. The members must stay in this order, because the context is built from the two
// above it.
struct ContextFixture {
  std::shared_ptr<execution::IdentityDomain> domain = execution::make_identity_domain();
  std::shared_ptr<FakeBackendState> state = std::make_shared<FakeBackendState>();
  Context context;

  explicit ContextFixture(bool inline_mode = true)
      : context(domain, std::make_shared<execution::BackendHost>(), fake_backend_factory(state), inline_mode, 0) {}

  // Taking a header does not use up a sequence number, so a test may build an operation that gets
  // refused and the next one carries the same number. Actions 0 and 1 are accepted here, while 9
  // is refused as unsupported.
  Operation recording(std::uint8_t action = 0) const {
    Recording record;
    record.header = context.make_command_header();
    record.action = action;
    return Operation{std::in_place_index<kAlternativeIndex<Recording>>, record};
  }
  Reply run(Operation operation) { return context.execute(operation, {}); }
};

TEST(IrContext, RendererSelectionsThisBuildCannotProvideAreRefused) {
  struct Case {
    std::uint8_t selection;
    const char* message;
  };
  // 4 is the first value past the named renderers and 255 the largest the byte can hold, so both
  // ends of the invalid range are covered.
  for (const Case& c : {Case{2, "D3D11 renderer is not built"}, Case{3, "D3D9Ex renderer is not built"},
                        Case{4, "Invalid renderer selection"}, Case{255, "Invalid renderer selection"}}) {
    EXPECT_EQ(thrown_text([&] {
                Context(execution::make_identity_domain(), std::make_shared<execution::BackendHost>(), {}, true,
                        c.selection);
              }),
              c.message);
  }
  // The factory is empty here too, yet construction succeeds: a missing factory only shows once an
  // operation is executed.
  for (std::uint8_t selection : {0, 1}) {
    EXPECT_NO_THROW(Context(execution::make_identity_domain(), std::make_shared<execution::BackendHost>(), {},
                            true, selection));
  }
}

TEST(IrContext, NumbersFromOneAndARefusalNeitherAdvancesNorCreatesTheBackend) {
  ContextFixture f;
  const Reply refused = f.run(f.recording(9));
  EXPECT_EQ(refused.status, kReplyRefusedCommand);
  EXPECT_EQ(refused.error_code, verdict_code::kUnsupportedOperation);
  EXPECT_EQ(refused.request.command_sequence, 1u);
  // The back end is created on demand, so a command refused by the context's own check must leave
  // the creation count at 0.
  EXPECT_EQ(f.state->created.load(), 0u);
  EXPECT_FALSE(f.context.has_backend());
  EXPECT_EQ(f.context.counters().refusals, 1u);

  const Reply accepted = f.run(f.recording(0));
  EXPECT_EQ(accepted.status, kReplySuccess);
  // The refused command also carried 1; only acceptance moves the number on, so the next command
  // gets 2.
  EXPECT_EQ(accepted.request.command_sequence, 1u);
  EXPECT_EQ(f.state->last_sequence.load(), 1u);
  EXPECT_EQ(f.run(f.recording(1)).request.command_sequence, 2u);
  EXPECT_EQ(f.state->created.load(), 1u);
  EXPECT_EQ(f.context.committed().command_sequence, 2u);
}

TEST(IrContext, AnAcceptedResetMovesEveryNewHeaderToTheNextEpoch) {
  ContextFixture f;
  Reset reset;
  reset.header = f.context.make_command_header();
  // The reset itself names the epoch to move to, and the domain, the new headers and the committed
  // cursor must all agree on 5.
  reset.next_device_epoch = 5;
  reset.width = 640;
  reset.height = 480;
  const Reply reply = f.run(Operation{std::in_place_index<kAlternativeIndex<Reset>>, reset});
  ASSERT_EQ(reply.status, kReplySuccess) << int(reply.error_code);
  EXPECT_EQ(f.domain->device_epoch.load(), 5u);
  EXPECT_EQ(f.context.make_command_header().device_epoch, 5u);
  EXPECT_EQ(f.context.committed().device_epoch, 5u);
  EXPECT_EQ(f.context.counters().resets, 1u);
  // The next command of the new epoch is accepted; one of the old is not.
  EXPECT_EQ(f.run(f.recording()).status, kReplySuccess);
  Recording stale;
  // The reply hands back the header the reset was sent with, which still names the epoch before 5.
  stale.header = reply.request;
  stale.header.command_sequence = 0;
  EXPECT_EQ(f.run(Operation{std::in_place_index<kAlternativeIndex<Recording>>, stale}).status,
            kReplyRefusedCommand);
}

TEST(IrContext, AfterCloseNothingRunsAndTheBackendIsClosedOnce) {
  ContextFixture f;
  const Operation close{std::in_place_index<kAlternativeIndex<Close>>, Close{f.context.make_command_header()}};
  EXPECT_EQ(f.run(close).status, kReplySuccess);
  EXPECT_EQ(f.context.counters().closes, 1u);
  EXPECT_EQ(thrown_text([&] { f.run(f.recording()); }), "IR context is closed");
  f.context.close_backend();
  f.context.close_backend();
  // The count rises only in the fake's close(), not when it executes a Close operation, so 1 shows
  // that the second close_backend() call did not reach it.
  EXPECT_EQ(f.state->closed.load(), 1u);
  EXPECT_FALSE(f.context.has_backend());
}

TEST(IrContext, InWorkerModeOnlyTheFirstThreadMayExecute) {
  ContextFixture f(false);
  std::string other;
  // The first thread to execute becomes the consumer. Joining before the test thread tries its own
  // command makes that order certain and lets it read the text without a race.
  std::thread([&] { other = thrown_text([&] { f.run(f.recording()); }); }).join();
  EXPECT_EQ(other, "(nothing thrown)");
  EXPECT_EQ(thrown_text([&] { f.run(f.recording()); }), "IR context used outside its execution consumer");
}

TEST(IrContext, InlineModeAcceptsAnyThread) {
  ContextFixture f(true);
  std::thread([&] { f.run(f.recording()); }).join();
  EXPECT_EQ(f.run(f.recording()).status, kReplySuccess);
}

TEST(IrContext, BackendFailuresEndTheContextsWork) {
  struct Case {
    const char* name;
    bool throws;
    std::uint8_t status;
    const char* message;
  };
  for (const Case& c : {Case{"throw", true, 0, "fake backend refuses this operation"},
                        Case{"status 6", false, 6, "Selected IR backend failed"},
                        Case{"status 8", false, 8, "Selected IR backend failed"}}) {
    // A failure is permanent for its context, so each case needs a fresh one.
    ContextFixture f;
    if (c.throws) {
      f.state->throw_on = kAlternativeIndex<Recording>;
    } else {
      f.state->status_on = kAlternativeIndex<Recording>;
      f.state->status = c.status;
    }
    EXPECT_EQ(thrown_text([&] { f.run(f.recording()); }), c.message) << c.name;
    EXPECT_TRUE(f.context.terminally_failed()) << c.name;
    EXPECT_EQ(f.context.cursor().failure.code, verdict_code::kTerminalFailure) << c.name;
    // The fake is still set to fail, so a command that reached it would give the case's own
    // message again. The different text shows that the context stops it first.
    EXPECT_EQ(thrown_text([&] { f.run(f.recording()); }), "IR context has a terminal backend failure") << c.name;
  }
}

TEST(IrContext, AnAsynchronousOperationTheBackendRefusesIsTerminal) {
  ContextFixture f;
  f.state->status_on = kAlternativeIndex<Recording>;
  f.state->status = kReplyBackendRefusal;
  // The refusal comes out as an exception instead of a reply status, and it ends the context's
  // work just as a throwing back end does.
  EXPECT_EQ(thrown_text([&] { f.context.execute_async(f.recording(), {}); }),
            "Asynchronous IR operation refused by selected backend");
  EXPECT_TRUE(f.context.terminally_failed());
}

// Only a draw packet its session built skips the record check; an operation
// handed to the context by anyone else is checked before the back end sees it.
TEST(IrContext, AsynchronousOperationsAreCheckedBeforeTheBackendUnlessRecordedAsDraws) {
  {
    ContextFixture f;
    Draw draw;
    draw.header = f.context.make_command_header();
    // An infinite viewport value makes the draw fail the record check.
    draw.viewport[0] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(thrown_text([&] {
                f.context.execute_async(Operation{std::in_place_index<kAlternativeIndex<Draw>>, draw}, {});
              }),
              "Asynchronous IR operation refused by selected backend");
    EXPECT_EQ(f.context.counters().refusals, 1u);
    // The text is the same as for a refusal by the back end itself, so only the zero execution
    // count shows that the check came first.
    EXPECT_EQ(f.state->executed.load(), 0u);
  }
  {
    ContextFixture f;
    EXPECT_EQ(thrown_text([&] { f.context.execute_async(f.recording(9), {}); }),
              "Asynchronous IR operation refused by selected backend");
    EXPECT_EQ(f.state->executed.load(), 0u);
  }
  {
    // Action 0 would pass the check, so it is the kind of operation that is turned away here: this
    // entry point takes draws only.
    ContextFixture f;
    EXPECT_EQ(thrown_text([&] { f.context.execute_recorded_draw(f.recording(0), {}); }),
              "Only a recorded draw skips its check");
    EXPECT_EQ(f.state->executed.load(), 0u);
  }
}

TEST(IrContext, WithoutAFactoryTheBackendIsUnavailable) {
  auto domain = execution::make_identity_domain();
  Context context(domain, std::make_shared<execution::BackendHost>(), {}, true, 1);
  Recording record;
  // With a valid header and action the command passes the context's checks, so the missing factory
  // is what stops it.
  record.header = context.make_command_header();
  Operation operation{std::in_place_index<kAlternativeIndex<Recording>>, record};
  EXPECT_EQ(thrown_text([&] { context.execute(operation, {}); }), "Selected IR backend unavailable");
}

}  // namespace
}  // namespace vorla::ir

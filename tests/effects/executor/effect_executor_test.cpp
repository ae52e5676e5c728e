// The effect executor's commands that need no drawing, on a back end on
// lavapipe: validation through the back end, the context tokens and tables,
// the sun producer through the scripted sun, the diagnostics and the
// statistics every reply carries.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <variant>

#include "tests/effects/executor/effect_executor_fixture.h"

namespace vorla::execution {
namespace {

using testing::EffectExecutorFixture;
using testing::operation;
using testing::Renderer;
using testing::sun_map_context;
using testing::thrown_text;

using testing::identity_matrix;

class EffectExecutorTest : public EffectExecutorFixture {
 protected:
  void SetUp() override {
    EffectExecutorFixture::SetUp();
    if (HasFatalFailure()) return;
    make_casters();
  }

  ir::DepthDiagnostic diagnostic(std::uint32_t size, std::uint8_t planes, std::uint8_t corrections) const {
    ir::DepthDiagnostic built;
    built.batches.push_back(batch());
    built.matrix = identity_matrix();
    built.width = built.height = size;
    built.plane_capture = planes;
    built.corrections = corrections;
    return built;
  }

  void reset_backbuffer(std::uint64_t epoch) {
    ir::Reset reset;
    reset.header = header();
    reset.next_device_epoch = epoch;
    reset.width = reset.height = testing::kTargetSize;
    reset.depth_format = 2;
    ASSERT_EQ(run(operation(reset)).status, ir::kReplySuccess) << log();
  }
};

TEST_F(EffectExecutorTest, TheSunProducerIssuesSunMapTokensWithTheContextsValues) {
  sun->sun_maps = sun_map_context(12, 9, 40);
  const ir::Reply reply = effect(plan());
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  const ir::EffectReply& made = answer(reply);
  EXPECT_EQ(made.status, ir::kEffectDone);
  EXPECT_EQ(made.context.kind, ir::kEffectContextSunMaps);
  EXPECT_TRUE(ir::is_complete(made.context));
  // Values 2 to 5: request id, generation, receiver identity (the frame),
  // layout bytes; the 32-bit value is the layout's count.
  EXPECT_EQ(made.context_values[0], 0u);
  EXPECT_EQ(made.context_values[1], 12u);
  EXPECT_EQ(made.context_values[2], 9u);
  EXPECT_EQ(made.context_values[3], 40u);
  EXPECT_EQ(made.context_values[4], 4096u);
  EXPECT_EQ(made.value, 1u);

  // The plan's frame is the pool's receiver identity; without a shared
  // budget the maps get the fixed budget, never the frame.
  ASSERT_EQ(sun->map_requests.size(), 1u);
  const Renderer::SunMapRequest& request = sun->map_requests[0];
  EXPECT_EQ(request.receiver_identity, 40u);
  EXPECT_EQ(request.receiver_request_id, 12u);
  EXPECT_EQ(request.byte_budget, vk::kSunProducerByteBudget);
  EXPECT_EQ(request.count, 1u);
  EXPECT_FALSE(request.unbounded);

  ir::SunMapPlan shared = plan();
  shared.shared_budget = 1;
  shared.values[1] = 1u << 20;
  effect(shared);
  EXPECT_EQ(sun->map_requests.back().byte_budget, 1u << 20);
  EXPECT_TRUE(sun->map_requests.back().unbounded);

  // A busy pool: status 1 (reply 3) and no token.
  sun->sun_maps.reset();
  const ir::Reply busy = effect(plan());
  EXPECT_EQ(busy.status, ir::kReplyBackendRefusal);
  EXPECT_EQ(answer(busy).status, ir::kEffectNotPerformed);
  EXPECT_TRUE(ir::is_empty(answer(busy).context));
}

TEST_F(EffectExecutorTest, ARetiredCasterBufferIsRefusedByName) {
  sun->sun_maps = sun_map_context(12, 9, 40);
  ir::SunMapPlan gone = plan();
  gone.cascades[0].batches[0].vertex_buffer.identity = 999;
  EXPECT_NE(effect_text(gone), "(nothing thrown)");
  EXPECT_TRUE(sun->map_requests.empty());
}

TEST_F(EffectExecutorTest, TokensOfAnotherSessionOrEpochAreRefusedAndANewOneWorks) {
  sun->sun_maps = sun_map_context(12, 9, 40);
  sun->forward = std::make_shared<Renderer::SunForwardContext>();
  ir::ForwardConsumer consumer;
  consumer.sun_maps = answer(effect(plan())).context;
  consumer.camera.camera.matrix = identity_matrix();
  consumer.camera.camera.viewport[2] = consumer.camera.camera.viewport[3] = 16.0f;
  consumer.camera.identity = 3;
  consumer.value = 1;
  consumer.matrix = identity_matrix();
  ASSERT_EQ(effect(consumer).status, ir::kReplySuccess) << log();

  ir::ForwardConsumer foreign = consumer;
  foreign.sun_maps.session = kSession + 1;
  EXPECT_EQ(effect_text(foreign), "Foreign effect context");

  reset_backbuffer(2);
  EXPECT_EQ(effect_text(consumer), "Stale effect context");
  consumer.sun_maps = answer(effect(plan())).context;
  EXPECT_EQ(consumer.sun_maps.epoch, 2u);
  const ir::Reply renewed = effect(consumer);
  EXPECT_EQ(renewed.status, ir::kReplySuccess);
  EXPECT_EQ(answer(renewed).context.kind, ir::kEffectContextForwardSun);
  EXPECT_EQ(answer(renewed).context_values[3], 40u);
}

TEST_F(EffectExecutorTest, ReleasesByKind) {
  // A receiver context twice: 0 both times.
  for (int i = 0; i < 2; ++i) {
    const ir::Reply reply = effect(ir::ReleaseEffectContext{token(ir::kEffectContextReceiver, 77)});
    EXPECT_EQ(reply.status, ir::kReplySuccess);
  }
  // A receiver diagnostic that is not held: 1.
  EXPECT_EQ(answer(effect(ir::ReleaseEffectContext{token(ir::kEffectContextReceiverDiagnostic, 78)})).status,
            ir::kEffectNotPerformed);
  // A sun map context is released once and then no longer retained.
  sun->sun_maps = sun_map_context(12, 9, 40);
  const ir::EffectContextToken maps = answer(effect(plan())).context;
  EXPECT_EQ(effect(ir::ReleaseEffectContext{maps}).status, ir::kReplySuccess);
  ir::ForwardConsumer consumer;
  consumer.sun_maps = maps;
  consumer.camera.camera.viewport[2] = consumer.camera.camera.viewport[3] = 16.0f;
  consumer.camera.identity = 3;
  consumer.value = 1;
  EXPECT_EQ(effect_text(consumer), "Effect context no longer retained");

  // A forward sun context from before a reset passes the validation, which
  // checks only its session, and is refused by the executor.
  const ir::EffectContextToken before = token(ir::kEffectContextForwardSun, 5);
  reset_backbuffer(3);
  EXPECT_EQ(effect_text(ir::ReleaseEffectContext{before}), "Foreign/stale released effect context");
  // A diagnostic context from before a reset is simply gone.
  ir::EffectContextToken diagnostic = before;
  diagnostic.kind = ir::kEffectContextReceiverDiagnostic;
  EXPECT_EQ(answer(effect(ir::ReleaseEffectContext{diagnostic})).status, ir::kEffectNotPerformed);
}

TEST_F(EffectExecutorTest, AWrappedIdentityCounterIsExhausted) {
  sun->sun_maps = sun_map_context(12, 9, 40);
  executor->set_next_identity_for_testing(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(effect_text(plan()), "Effect context identity exhausted");
}

TEST_F(EffectExecutorTest, RefusedAndEmptyCommandsThrowAndStatusOneKeepsItsPayload) {
  // The owned budget: a program effect draw carrying 128 MiB + 1 bytes.
  ir::Draw large;
  large.header = header();
  large.geometry.geometry_kind = 4;
  large.geometry.captured_index_bytes = static_cast<std::uint32_t>(134217728 + 1 - 3872 - 6 * 32);
  ir::ProgramEffectDraw program_draw;
  program_draw.draw.operation = large;
  program_draw.metadata.values[0] = program_draw.metadata.values[1] = program_draw.metadata.values[2] = 1;
  EXPECT_EQ(effect_text(program_draw), "Owned effect plan exceeds capture budget");

  ir::Effect empty;
  empty.header = header();
  EXPECT_EQ(thrown_text([&] { run(operation(empty)); }), "Effect operation carries no command");

  struct Failing {
    operator ir::SunMapPlan() const { throw std::runtime_error("no plan"); }
  };
  ir::EffectCommand valueless{ir::EffectPayload{ir::ForwardBarrier{}}};
  try {
    valueless.payload.emplace<ir::SunMapPlan>(Failing{});
  } catch (const std::runtime_error&) {
  }
  ir::Effect record;
  record.header = header();
  record.command = std::make_shared<const ir::EffectCommand>(std::move(valueless));
  EXPECT_THROW(run(operation(record)), std::bad_variant_access);

  // A status-1 answer: reply status 3 with the payload and the statistics.
  const ir::Reply refused = effect(diagnostic(4096, 1, 1));
  EXPECT_EQ(refused.status, ir::kReplyBackendRefusal);
  EXPECT_EQ(answer(refused).status, ir::kEffectNotPerformed);
  EXPECT_EQ(answer(refused).statistics.native_flushes, 0u);
}

TEST_F(EffectExecutorTest, DepthDiagnosticsWithinTheReadbackBudget) {
  // 4096 x 4096 with planes and corrections passes 128 MiB: the pass is not
  // called. Without planes it is.
  EXPECT_EQ(answer(effect(diagnostic(4096, 1, 1))).status, ir::kEffectNotPerformed);
  EXPECT_EQ(sun->diagnostics, 0u);
  sun->diagnostic_drawn = false;
  EXPECT_EQ(answer(effect(diagnostic(4096, 0, 0))).status, ir::kEffectNotPerformed);
  EXPECT_EQ(sun->diagnostics, 1u);

  sun->diagnostic_drawn = true;
  sun->diagnostic_floats = 15;
  EXPECT_EQ(answer(effect(diagnostic(4, 0, 0))).status, ir::kEffectNotPerformed);

  sun->diagnostic_floats = 0;
  const ir::Reply reply = effect(diagnostic(4, 1, 1));
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  const ir::EffectReply& floats = answer(reply);
  EXPECT_EQ(floats.payload_kind, ir::kEffectPayloadDepthFloats);
  EXPECT_EQ(floats.width, 4u);
  EXPECT_EQ(floats.row_pitch, 16u);
  ASSERT_EQ(floats.payload.size(), 64u);
  float first = 0.0f;
  std::memcpy(&first, floats.payload.data(), 4);
  EXPECT_EQ(first, 0.5f);
  EXPECT_EQ(floats.planes.size(), 16u);
  EXPECT_EQ(floats.corrections.size(), 16u);
  float origin = 0.0f;
  std::memcpy(&origin, floats.extra, 4);
  EXPECT_EQ(origin, 3.0f);
}

TEST_F(EffectExecutorTest, TheSceneDepthBoundaryAnswersItsOutcome) {
  ir::SceneDepthBoundary begin;
  begin.frame = 7;
  const ir::Reply begun = effect(begin);
  EXPECT_EQ(begun.status, ir::kReplySuccess);
  EXPECT_EQ(answer(begun).result, 0u);  // no winner was requested

  ir::SceneDepthBoundary mode;
  mode.action = ir::kSceneDepthMode;
  mode.mode = 3;
  EXPECT_EQ(effect(mode).status, ir::kReplySuccess);
  ir::SceneDepthBoundary end;
  end.action = ir::kSceneDepthEnd;
  EXPECT_EQ(effect(end).status, ir::kReplySuccess);

  // No winner image: the inspection answers 1, with or without pixels.
  ir::SceneDepthBoundary inspect;
  inspect.action = ir::kSceneDepthInspect;
  EXPECT_EQ(answer(effect(inspect)).status, ir::kEffectNotPerformed);
  inspect.diagnostic_pixels = 1;
  EXPECT_EQ(effect(inspect).status, ir::kReplyBackendRefusal);
}

TEST_F(EffectExecutorTest, TheSunConsumerRunsOnTheFrameOfItsMaps) {
  sun->sun_maps = sun_map_context(12, 9, 40);
  ir::SunConsumer consumer;
  consumer.sun_maps = answer(effect(plan())).context;
  consumer.camera.camera.viewport[2] = consumer.camera.camera.viewport[3] = 16.0f;
  consumer.camera.identity = 3;
  consumer.frame = 41;
  EXPECT_EQ(answer(effect(consumer)).status, ir::kEffectNotPerformed);
  EXPECT_TRUE(sun->live_modes.empty());

  // A pass readback whose rows leave the bytes gives no payload.
  consumer.frame = 40;
  consumer.readback = 1;
  sun->live_readback = {4, 2, 60, std::vector<std::uint8_t>(128)};
  const ir::Reply short_pitch = effect(consumer);
  ASSERT_EQ(short_pitch.status, ir::kReplySuccess) << log();
  EXPECT_EQ(answer(short_pitch).result, 1u);
  EXPECT_EQ(answer(short_pitch).context_values[3], 40u);
  EXPECT_EQ(answer(short_pitch).payload_kind, ir::kEffectPayloadNone);
  EXPECT_TRUE(answer(short_pitch).payload.empty());
  sun->live_readback = {4, 2, 64, std::vector<std::uint8_t>(128, 7)};
  const ir::EffectReply& good = answer(effect(consumer));
  EXPECT_EQ(good.payload_kind, ir::kEffectPayloadSunReadback);
  EXPECT_EQ(good.row_pitch, 64u);
  EXPECT_EQ(good.payload.size(), 128u);

  // With maps: the batches are resolved for the pass.
  consumer.mode = ir::kSunConsumerWithMaps;
  consumer.batches.push_back(batch());
  EXPECT_EQ(effect(consumer).status, ir::kReplySuccess);
  EXPECT_EQ(sun->live_modes.back(), ir::kSunConsumerWithMaps);

  // On a receiver no longer retained.
  consumer.mode = ir::kSunConsumerOnReceiver;
  consumer.receiver = token(ir::kEffectContextReceiver, 90);
  EXPECT_EQ(effect_text(consumer), "Effect context no longer retained");
}

TEST_F(EffectExecutorTest, ReceiverActionsNeedAReceiver) {
  ir::ReceiverCommand query;
  query.action = ir::kReceiverQuery;
  EXPECT_EQ(effect_text(query), "Foreign/stale effect context");  // no current receiver
  query.context = token(ir::kEffectContextReceiver, 90);
  EXPECT_EQ(answer(effect(query)).status, ir::kEffectNotPerformed);
  ir::ReceiverCommand release;
  release.action = ir::kReceiverRelease;
  release.context = query.context;
  EXPECT_EQ(effect(release).status, ir::kReplySuccess);
}

TEST_F(EffectExecutorTest, WorkerAndProgramEffectsAnswerFalseWithoutAnEffect) {
  ir::WorkerSunDepth worker;
  worker.metadata.values[0] = 5;
  worker.metadata.values[1] = worker.metadata.values[2] = 1;
  worker.frame = 5;
  const ir::Reply reply = effect(worker);
  EXPECT_EQ(reply.status, ir::kReplySuccess);
  EXPECT_EQ(answer(reply).result, 0u);
}

}  // namespace
}  // namespace vorla::execution

// Retained and forward draws of the effect executor on lavapipe: a full
// target quad that writes red over a blue clear, banked by a forward cohort
// and run by the back end's next operation, lit through the scripted sun,
// or collected for a model shadow.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "runtime/effects/executor/effect_draw_records.h"
#include "tests/effects/executor/effect_executor_fixture.h"

namespace vorla::execution {
namespace {

using testing::EffectExecutorFixture;
using testing::operation;
using testing::Renderer;
using testing::sun_map_context;
using testing::thrown_text;

// Colours are written as target_pixel() returns them, 0xRRGGBB with alpha dropped. A pixel stage
// constant of (1, 0, 0, 1) therefore reads back as 0xFF0000.
constexpr std::uint32_t kRed = 0xFF0000u;
constexpr std::uint32_t kBlue = 0x0000FFu;

// Adds the quad geometry to the executor fixture, along with builders for the commands these tests
// vary. The default keys of model(), shadow_plan() and cohort() agree, so a test gets a mismatch
// only by passing another key.
class EffectDrawsTest : public EffectExecutorFixture {
 protected:
  void SetUp() override {
    EffectExecutorFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check
    // make_geometry() would go on to use a back end that may not be there.
    if (HasFatalFailure()) return;
    make_geometry();
  }

  // A forward sun context over sun maps of (frame, generation).
  ir::EffectContextToken forward_context(std::uint64_t frame, std::uint64_t generation) {
    // The argument order turns round here: sun_map_context() takes the request id, the generation,
    // then the receiver identity, which is the frame. forward_context(4, 3) thus fits the default
    // key(), whose frame is 4 and generation 3.
    sun->sun_maps = sun_map_context(1, generation, frame);
    ir::SunMapPlan plan;
    ir::SunCascade cascade;
    cascade.resolution = 16;
    cascade.matrix[0] = 1.0f;
    ir::DepthBatch batch;
    // The quad's buffer stands in for both vertices and indices. The batch has to name resident
    // buffers, but the scripted sun only records the request and draws nothing from it.
    batch.vertex_buffer = batch.index_buffer = vertices;
    batch.vertex_stride = 16;
    batch.index_count = 3;
    batch.instances.resize(1);
    cascade.batches.push_back(batch);
    plan.cascades.push_back(cascade);
    plan.frame = frame;
    const ir::EffectContextToken maps = answer(effect(plan)).context;
    // The scripted sun hands this object out as it is, so it has to be set before the
    // ForwardConsumer runs. It shares the map context set above, which ties the forward context to
    // the maps whose token the consumer carries.
    sun->forward = std::make_shared<Renderer::SunForwardContext>();
    sun->forward->maps = sun->sun_maps;
    ir::ForwardConsumer consumer;
    consumer.sun_maps = maps;
    consumer.camera.camera.viewport[2] = consumer.camera.camera.viewport[3] = 16.0f;
    consumer.camera.identity = 3;
    consumer.value = 1;
    const ir::Reply reply = effect(consumer);
    EXPECT_EQ(reply.status, ir::kReplySuccess) << log();
    EXPECT_EQ(answer(reply).context.kind, ir::kEffectContextForwardSun);
    return answer(reply).context;
  }

  // The same quad from bytes the operation carries.
  ir::Draw user_pointer_draw() {
    ir::Draw draw = translucent_draw();
    // The buffer reference and its size are cleared so that the captured bytes are the stream's
    // only source. Stride and extent stay at 16, so the 96 captured bytes still hold the six
    // vertices the draw counts.
    draw.geometry.streams[0].buffer = {};
    draw.geometry.streams[0].storage_bytes = 0;
    draw.geometry.streams[0].captured_data = reinterpret_cast<const std::uint8_t*>(inline_quad);
    draw.geometry.streams[0].captured_bytes = sizeof(inline_quad);
    return draw;
  }

  // A draw the renderer refuses once it runs: its viewport passes the
  // target.
  ir::Draw undrawable_draw() {
    ir::Draw draw = translucent_draw();
    // Twice the target's width, 32 against 16. Banking accepts the draw, so the failure appears
    // only when the bank is flushed, which is what the failure and shutdown tests need.
    draw.viewport[2] = 2.0f * testing::kTargetSize;
    return draw;
  }

  // Six vertices of four floats. It is a fixture member so that the pointer in captured_data
  // outlives the function that builds the draw. The values stay zero, and the tests using them
  // expect the draw to be refused.
  const float inline_quad[24] = {};

  // With a null draw the command names a cohort but carries nothing to bank, and carries_draw
  // keeps its default.
  ir::ModelCohort model(const ir::Draw* draw, ir::CohortKey cohort_key = key()) {
    ir::ModelCohort built;
    built.key = cohort_key;
    if (draw != nullptr) {
      built.draw = owned(*draw);
      built.carries_draw = 1;
    }
    return built;
  }

  // Asks for the shadow of whatever the model bank holds under this key. The camera needs a
  // viewport and an identity even though the scripted sun looks only at the number of draws.
  ir::ModelShadowPlan shadow_plan(ir::CohortKey cohort_key = key()) {
    ir::ModelShadowPlan plan;
    plan.key = cohort_key;
    plan.camera.camera.viewport[2] = plan.camera.camera.viewport[3] = 16.0f;
    plan.camera.identity = 3;
    plan.resolution = 256;
    plan.scale = 1.0f;
    return plan;
  }
};

// Follows one draw through the bank: banked, run by an unrelated clear, then compared with the
// same draw sent directly. The counters are checked against a starting value because clear_blue()
// has already gone through the back end.
TEST_F(EffectDrawsTest, ARetainedDrawRunsNativelyAtTheNextClear) {
  clear_blue();
  const std::uint64_t flushes = statistics().native_flushes;
  const ir::Reply banked = effect(cohort(translucent_draw()));
  ASSERT_EQ(banked.status, ir::kReplySuccess) << log();
  EXPECT_EQ(answer(banked).statistics.pending_retained_draws, 1u);
  // One draw costs 712 bytes plus 5,136 for each of its two uniform blocks, 10,984 in all.
  EXPECT_EQ(answer(banked).statistics.forward_bank_bytes, 712u + 2 * 5136u);
  EXPECT_EQ(answer(banked).statistics.forward_draws_banked, 1u);
  // A clear of the stencil alone runs the draw before it and keeps its colour.
  ir::Clear stencil;
  // clear_color stays unset, so a red pixel afterwards can only come from the banked draw having
  // run over the blue clear.
  stencil.header = header();
  stencil.clear_stencil = 1;
  stencil.rects = &whole_target;
  stencil.rect_count = 1;
  stencil.targets = targets;
  ASSERT_EQ(run(operation(stencil)).status, ir::kReplySuccess) << log();
  EXPECT_EQ(statistics().native_flushes, flushes + 1);
  EXPECT_EQ(target_pixel(8, 8), kRed) << log();
  EXPECT_EQ(statistics().draws_executed, 1u);
  EXPECT_EQ(statistics().pending_retained_draws, 0u);
  // Sampled before the next blue clear wipes the target. These values are what the direct draw
  // below has to reproduce.
  const std::uint32_t retained[] = {target_pixel(0, 0), target_pixel(15, 15), target_pixel(3, 12)};
  // Nothing pending: a notification counts nothing.
  clear_blue();
  EXPECT_EQ(statistics().native_flushes, flushes + 1);
  EXPECT_EQ(target_pixel(8, 8), kBlue);
  // The same draw sent as an IR draw gives the same pixels.
  ASSERT_EQ(run(operation(translucent_draw())).status, ir::kReplySuccess) << log();
  EXPECT_EQ(target_pixel(0, 0), retained[0]);
  EXPECT_EQ(target_pixel(15, 15), retained[1]);
  EXPECT_EQ(target_pixel(3, 12), retained[2]);
}

// Each refusal must also flush what is already banked. Otherwise the refused draw, which the
// sender then has to handle itself, could overtake earlier draws.
TEST_F(EffectDrawsTest, IneligibleDrawsAnswerOneAfterANativeFlush) {
  std::vector<ir::Draw> refused;
  ir::Draw writing = translucent_draw();
  // Each entry differs from the accepted draw in one respect: depth writes here, no blending next,
  // and vertex bytes carried by the operation last.
  writing.raster.depth_write = 1;
  refused.push_back(writing);
  ir::Draw opaque = translucent_draw();
  opaque.raster.blend_enable = 0;
  refused.push_back(opaque);
  refused.push_back(user_pointer_draw());
  std::uint64_t flushes = statistics().native_flushes;
  for (const ir::Draw& draw : refused) {
    // A good draw is banked first in every round, so the refusal has something to flush. With an
    // empty bank the flush counter would not move.
    ASSERT_EQ(effect(cohort(translucent_draw())).status, ir::kReplySuccess) << log();
    const ir::Reply reply = effect(cohort(draw));
    EXPECT_EQ(reply.status, ir::kReplyBackendRefusal);
    // The increment sits inside the check, so exactly one flush is expected per round: three for
    // the loop and a fourth for the other key below.
    EXPECT_EQ(answer(reply).statistics.native_flushes, ++flushes);
    EXPECT_EQ(answer(reply).statistics.pending_retained_draws, 0u);
  }
  // Another key refuses the draw and counts a forward sun refusal.
  ASSERT_EQ(effect(cohort(translucent_draw())).status, ir::kReplySuccess);
  // key(9) changes the frame from 4 to 9, while the pending draw was banked under frame 4. A bank
  // holds one key at a time.
  const ir::Reply other = effect(cohort(translucent_draw(), key(9)));
  EXPECT_EQ(other.status, ir::kReplyBackendRefusal);
  EXPECT_EQ(answer(other).statistics.native_flushes, ++flushes);
  EXPECT_EQ(answer(other).statistics.forward_sun_refused, 1u);
  // An open occlusion query refuses every forward draw.
  executor->effects_note_query(true);
  EXPECT_EQ(effect(cohort(translucent_draw())).status, ir::kReplyBackendRefusal);
  executor->effects_note_query(false);
  EXPECT_EQ(effect(cohort(translucent_draw())).status, ir::kReplySuccess);
}

// Covers two limits of the forward bank: equal uniforms are stored once, and the number of draws
// is capped at kMaxDraws.
TEST_F(EffectDrawsTest, ACohortSharesEqualUniformsAndStopsAtItsBudgets) {
  for (int i = 0; i < 2; ++i) ASSERT_EQ(effect(cohort(translucent_draw())).status, ir::kReplySuccess);
  // The second draw adds only its own 712 bytes because its uniforms equal the first's: 1,424 +
  // 10,272 = 11,696.
  EXPECT_EQ(statistics().forward_bank_bytes, 2 * 712u + 2 * 5136u);
  // Starts at 2 because two draws are already banked, so the loop ends with exactly kMaxDraws
  // pending.
  for (std::uint32_t i = 2; i < NativeForwardCohort::kMaxDraws; ++i) {
    ASSERT_EQ(effect(cohort(translucent_draw())).status, ir::kReplySuccess) << i;
  }
  const ir::Reply full = effect(cohort(translucent_draw()));
  EXPECT_EQ(full.status, ir::kReplyBackendRefusal);
  EXPECT_EQ(answer(full).statistics.pending_retained_draws, 0u);  // flushed
  // The draw over the limit is not counted here: it was refused, and only the banked ones ran.
  EXPECT_EQ(statistics().draws_executed, NativeForwardCohort::kMaxDraws);

}

// The byte budget, on the model bank, where a refusal only invalidates the
// cohort: new uniforms and 8 KiB of extra pixel bytes make each draw cost
// 712 + 2 x 5,136 + 8,192 = 19,176 bytes, so 874 fit in 16 MiB.
TEST_F(EffectDrawsTest, TheModelBankStopsAtSixteenMebibytes) {
  // A shadow context must be available. Without one the plan would be refused even when the bank
  // is within its budget, and the last check would prove nothing.
  sun->model_shadow = std::make_shared<Renderer::NativeModelShadowContext>();
  std::vector<std::uint8_t> extra(8192);
  const auto fill = [&](std::uint32_t draws) {
    for (std::uint32_t i = 0; i < draws; ++i) {
      ir::Draw draw = translucent_draw();
      // The vertex stage reads only its input register, so c1 can change freely. The changed value
      // makes the uniforms unequal to the previous draw's and forces the bank to store them anew.
      vertex_uniforms.c[1][0] = static_cast<float>(i);
      draw.parameters[1] = block(vertex_uniforms);
      // The index is spread over two bytes because it passes 255. Draw 873, for example, gives
      // 0x69 and 0x03, so no two payloads in one fill are equal.
      extra[0] = static_cast<std::uint8_t>(i);
      extra[1] = static_cast<std::uint8_t>(i >> 8);
      draw.pixel_parameters.schema = 3;
      draw.pixel_parameters.payload = extra.data();
      draw.pixel_parameters.payload_bytes = static_cast<std::uint32_t>(extra.size());
      // Success is expected even for the draw that breaks the budget. The overflow shows only when
      // a shadow plan asks for the bank.
      ASSERT_EQ(effect(model(&draw)).status, ir::kReplySuccess) << log();
    }
  };
  // 874 draws take 16,759,824 bytes. One more makes 16,779,000, which is 1,784 over the 16,777,216
  // limit.
  constexpr std::uint32_t kFitting = 16777216u / (712u + 2 * 5136u + 8192u);
  fill(kFitting);
  // Taking the shadow also empties the bank, so the second fill starts from nothing.
  EXPECT_EQ(answer(effect(shadow_plan())).status, ir::kEffectDone);
  EXPECT_EQ(sun->model_shadow_draws, kFitting);
  fill(kFitting + 1);
  EXPECT_EQ(answer(effect(shadow_plan())).status, ir::kEffectNotPerformed);
}

// A pending draw must see the texture as it was when the draw was banked, so an upload into a
// bound image flushes first. An upload into an image the draw does not use leaves the bank
// pending.
TEST_F(EffectDrawsTest, AnUploadIntoABoundTextureRunsThePendingDrawFirst) {
  ir::CreateImage texture;
  texture.resource = {kSession, 700, 1, 1, ir::ResourceKind::Image};
  texture.description.width = texture.description.height = 4;
  texture.description.usage = kDefaultSemanticUsage;
  ASSERT_EQ(create(texture).status, ir::kReplySuccess) << log();
  ir::CreateImage other = texture;
  other.resource.identity = 701;
  ASSERT_EQ(create(other).status, ir::kReplySuccess) << log();

  ir::Draw draw = translucent_draw();
  // The shader never samples the image. Binding it is enough to make the draw depend on it.
  draw.sample_mask = 1;
  draw.samples[0].image = texture.resource;
  ASSERT_EQ(effect(cohort(draw)).status, ir::kReplySuccess) << log();
  const std::uint64_t flushes = statistics().native_flushes;
  // 4 x 4 texels of 4 bytes make 64 bytes in rows of 16, matching the upload entry below.
  std::vector<std::uint8_t> texels(64, 0xFF);
  ir::ImageSubresourceUpload entry;
  entry.width = entry.height = 4;
  entry.row_bytes = entry.row_pitch = 16;
  entry.data = texels.data();
  entry.byte_count = 64;
  // Each upload writes the image's next version, which the test keeps.
  const auto upload_into = [&](const ir::ResourceRef& image) {
    ir::UploadImage upload;
    upload.header = header();
    upload.resource = image;
    upload.resource_next = image;
    ++upload.resource_next.version;
    upload.subresources = &entry;
    upload.subresource_count = 1;
    // The lease is stored before its address is taken, since growing the vector may move its
    // elements.
    leases.push_back(make_resource_lease(upload.resource_next));
    return run(operation(upload), std::span(&leases.back(), 1)).status;
  };
  ASSERT_EQ(upload_into(other.resource), ir::kReplySuccess) << log();
  EXPECT_EQ(statistics().native_flushes, flushes);
  EXPECT_EQ(statistics().pending_retained_draws, 1u);
  ASSERT_EQ(upload_into(texture.resource), ir::kReplySuccess) << log();
  EXPECT_EQ(statistics().native_flushes, flushes + 1);
  EXPECT_EQ(statistics().pending_retained_draws, 0u);
}

// Walks through the outcomes of a forward flush in order: wrong maps, lit, refused by the sun
// pass, and then draws that carry the context themselves. The counters build up across the steps,
// so moving a step changes the numbers after it.
TEST_F(EffectDrawsTest, ForwardSunLightsMatchingCohortsAndFallsBackOtherwise) {
  clear_blue();
  const ir::EffectContextToken lit = forward_context(4, 3);
  // A flush with the context of other sun maps runs natively.
  ASSERT_EQ(effect(cohort(translucent_draw(), key(8, 3))).status, ir::kReplySuccess);
  std::uint64_t flushes = statistics().native_flushes;
  EXPECT_EQ(effect(ir::ForwardFlush{lit}).status, ir::kReplySuccess);
  EXPECT_EQ(statistics().native_flushes, flushes + 1);
  EXPECT_EQ(sun->forward_draws, 0u);

  // A matching flush lights the draw with forward sun.
  ASSERT_EQ(effect(cohort(translucent_draw())).status, ir::kReplySuccess);
  EXPECT_EQ(effect(ir::ForwardFlush{lit}).status, ir::kReplySuccess);
  EXPECT_EQ(statistics().draws_executed_forward_sun, 1u);
  // Unchanged since the mismatched flush: a lit cohort does not count as a native one.
  EXPECT_EQ(statistics().native_flushes, flushes + 1);
  ASSERT_EQ(sun->forward_cohort_frames.size(), 1u);
  EXPECT_EQ(sun->forward_cohort_frames[0], 4u);

  // Refused by the sun pass: the draw runs natively and counts a refusal.
  sun->forward_outcome = [] { return 1u; };
  ASSERT_EQ(effect(cohort(translucent_draw())).status, ir::kReplySuccess);
  EXPECT_EQ(effect(ir::ForwardFlush{lit}).status, ir::kReplySuccess);
  EXPECT_EQ(statistics().forward_sun_refused, 1u);
  // Three draws have run so far: the mismatched one, the lit one and this fallback. The count
  // includes lit draws.
  EXPECT_EQ(statistics().draws_executed, 3u);
  EXPECT_EQ(target_pixel(8, 8), kRed);

  // A cohort draw with the context: outcome 0 draws at once, 1 answers 1,
  // anything else fails the operation.
  ir::ForwardCohort direct = cohort(translucent_draw());
  // With the token in the command the draw does not wait in the bank, so the reply reports the sun
  // pass's own outcome.
  direct.forward_sun = lit;
  sun->forward_outcome = [] { return 0u; };
  EXPECT_EQ(effect(direct).status, ir::kReplySuccess);
  EXPECT_EQ(statistics().draws_executed_forward_sun, 2u);
  sun->forward_outcome = [] { return 1u; };
  EXPECT_EQ(effect(direct).status, ir::kReplyBackendRefusal);
  sun->forward_outcome = [] { return 2u; };
  EXPECT_EQ(effect_text(direct), "Forward IR draw failed after preparation");
}

// A banked draw has already been answered with success, so its later failure cannot be reported to
// its sender. It surfaces in the next operation and every later use is refused, except closing.
TEST_F(EffectDrawsTest, AFailedRetainedDrawFailsTheExecutorForGood) {
  ASSERT_EQ(effect(cohort(undrawable_draw())).status, ir::kReplySuccess) << log();
  ir::Clear clear;
  clear.header = header();
  clear.clear_color = 1;
  clear.targets = targets;
  EXPECT_EQ(thrown_text([&] { run(operation(clear)); }), "Retained IR native fallback failed");
  EXPECT_TRUE(executor->failed());
  EXPECT_EQ(effect_text(ir::ForwardBarrier{}), "Effect consumer is closed/failed");
  // The same clear now gives a different text: the failed draw is not tried again, the recorded
  // failure is reported instead.
  EXPECT_EQ(thrown_text([&] { run(operation(clear)); }), "Retained IR execution already failed");
  ir::Close close;
  close.header = header();
  EXPECT_NO_THROW(run(operation(close)));
  EXPECT_TRUE(backend->closed());
}

// The bank is handed over once, and only to a plan with the same key. A wrong key must not consume
// it, and a refused draw spoils the whole cohort.
TEST_F(EffectDrawsTest, AModelShadowTakesTheBankOfItsKey) {
  const ir::Draw draw = translucent_draw();
  ASSERT_EQ(effect(model(nullptr)).status, ir::kReplySuccess);
  ir::ModelCohort reset;
  reset.reset = 1;
  EXPECT_EQ(effect(reset).status, ir::kReplySuccess);
  EXPECT_EQ(answer(effect(shadow_plan())).status, ir::kEffectNotPerformed);

  sun->model_shadow = std::make_shared<Renderer::NativeModelShadowContext>();
  // A marker value, found again in context_values[1] of the reply, which shows that the answer
  // comes from this context.
  sun->model_shadow->generation = 31;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(effect(model(&draw)).status, ir::kReplySuccess) << log();
  // Another key leaves the bank as it is.
  EXPECT_EQ(answer(effect(shadow_plan(key(9)))).status, ir::kEffectNotPerformed);
  // The scripted sun writes this counter when it is called, so zero means the mismatched plan
  // never reached it.
  EXPECT_EQ(sun->model_shadow_draws, 0u);
  const ir::Reply made = effect(shadow_plan());
  ASSERT_EQ(made.status, ir::kReplySuccess) << log();
  EXPECT_EQ(sun->model_shadow_draws, 2u);
  EXPECT_EQ(answer(made).context.kind, ir::kEffectContextModelShadow);
  EXPECT_EQ(answer(made).context_values[1], 31u);
  // The bank is empty now.
  EXPECT_EQ(answer(effect(shadow_plan())).status, ir::kEffectNotPerformed);

  // A refused draw (user-pointer bytes) invalidates the cohort.
  const ir::Draw user = user_pointer_draw();
  ASSERT_EQ(effect(model(&draw)).status, ir::kReplySuccess);
  // The reply is still success. The loss of the cohort, including the good draw before it, shows
  // only in the refused plan below.
  ASSERT_EQ(effect(model(&user)).status, ir::kReplySuccess);
  EXPECT_EQ(answer(effect(shadow_plan())).status, ir::kEffectNotPerformed);
}

TEST_F(EffectDrawsTest, ShutdownRunsPendingDrawsAndEmptiesEverything) {
  // A separate executor on the fixture's renderer and resources, so that shutting it down leaves
  // the one inside the back end alone.
  EffectExecutor own(backend->renderer(), backend->resources(), kSession);
  auto scripted = std::make_unique<testing::ScriptedSun>();
  scripted->sun_maps = sun_map_context(1, 1, 1);
  own.replace_sun_operations_for_testing(std::move(scripted));
  ir::ForwardCohort banked = cohort(translucent_draw());
  // Commands go straight to this executor, without the back end, so the result is the effect
  // status and not a reply status.
  EXPECT_EQ(own.consume_effect_command(ir::EffectCommand{ir::EffectPayload{banked}}).status, ir::kEffectDone);
  own.shutdown_effects();
  EXPECT_TRUE(own.closed());
  EXPECT_EQ(own.statistics().draws_executed, 1u);
  EXPECT_EQ(own.statistics().pending_retained_draws, 0u);
  EXPECT_EQ(thrown_text([&] { own.consume_effect_command(ir::EffectCommand{ir::EffectPayload{banked}}); }),
            "Effect consumer is closed/failed");

  // A flush that throws is logged and the tables are emptied anyway.
  EffectExecutor failing(backend->renderer(), backend->resources(), kSession);
  EXPECT_EQ(failing.consume_effect_command(ir::EffectCommand{ir::EffectPayload{cohort(undrawable_draw())}}).status,
            ir::kEffectDone);
  // Shutdown does not pass the error on. The log line checked next is the only trace of it, and
  // the pending count must still drop to zero.
  EXPECT_NO_THROW(failing.shutdown_effects());
  EXPECT_EQ(vk::testing::count_lines(log(), "IR effects shutdown: Retained IR native fallback failed"), 1u) << log();
  EXPECT_EQ(failing.statistics().pending_retained_draws, 0u);
}

}  // namespace
}  // namespace vorla::execution

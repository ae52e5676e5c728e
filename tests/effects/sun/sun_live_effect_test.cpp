// The Sun live pass asked for as the back end's effect commands: a map plan
// and a consumer, both carrying resident buffers by identity, over the same
// scene must draw what the renderer's direct call draws.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "runtime/effects/sun/sun_live_pass.h"
#include "runtime/ir/effect_command.h"
#include "runtime/ir/effect_reply.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/vk/execution/effect_consumer.h"
#include "runtime/vk/execution/resources.h"
#include "tests/effects/sun/sun_live_fixture.h"
#include "tests/support/reference_pictures.h"

namespace vorla::vk::testing {
namespace {

constexpr uint64_t kSession = 91;

class SunLiveEffectTest : public SunLiveFixture {
 protected:
  void SetUp() override {
    SunLiveFixture::SetUp();
    if (HasFatalFailure()) return;
    resources_ = std::make_unique<execution::Resources>(*renderer_);
    resources_->check_resource_session(kSession);
    effects_ = execution::create_effect_executor(*renderer_, *resources_, kSession);
  }
  void TearDown() override {
    if (effects_) effects_->shutdown_effects();
    effects_.reset();
    resources_.reset();
    leases_.clear();
    SunLiveFixture::TearDown();
  }

  ir::EffectReply effect(ir::EffectPayload payload) {
    return effects_->consume_effect_command(ir::EffectCommand{std::move(payload)});
  }

  // A resident buffer published under a fresh identity, as a created IR
  // buffer would be.
  ir::ResourceRef publish(const std::shared_ptr<PrimitiveRenderer::Buffer>& buffer) {
    const ir::ResourceRef resource{kSession, next_identity_++, 1, 1, ir::ResourceKind::Buffer};
    leases_.push_back(execution::make_resource_lease(resource));
    execution::NativeResourceRecord record;
    record.description.resource = resource;
    record.source = leases_.back();
    record.storage = std::make_shared<execution::NativeBufferVersion>();
    record.storage->buffer = buffer;
    resources_->publish_native_resource(std::move(record));
    return resource;
  }

  // The IR form of a batch the direct call takes, over the same buffers.
  ir::DepthBatch depth_batch(const PrimitiveRenderer::DepthDiagnosticBatch& batch) {
    ir::DepthBatch out;
    out.vertex_buffer = publish(batch.vertex_buffer);
    out.index_buffer = publish(batch.index_buffer);
    out.index_size = batch.source_flags;
    out.offsets[0] = batch.vertex_identity_b;
    out.offsets[1] = batch.index_identity_b;
    out.offsets[2] = batch.vertex_identity_a;
    out.offsets[3] = batch.index_identity_a;
    out.offsets[4] = batch.source;
    out.vertex_stride = batch.stride;
    out.index_count = batch.index_count;
    out.primitive_kind = static_cast<uint8_t>(batch.topology - 1);
    out.mode = static_cast<uint8_t>(batch.cull - 1);
    for (const Matrix8& pose : batch.poses) {
      ir::EffectMatrix instance{};
      std::memcpy(instance.data(), pose.m, sizeof(pose.m));
      out.instances.push_back(instance);
    }
    return out;
  }
  std::vector<ir::DepthBatch> depth_batches(const std::vector<PrimitiveRenderer::DepthDiagnosticBatch>& batches) {
    std::vector<ir::DepthBatch> out;
    for (const auto& batch : batches) out.push_back(depth_batch(batch));
    return out;
  }

  // The plan of the cascades the direct maps are made from.
  ir::SunMapPlan plan(const std::vector<SunMapCascade>& cascades) {
    ir::SunMapPlan out;
    for (const SunMapCascade& cascade : cascades) {
      ir::SunCascade c;
      c.batches = depth_batches(std::vector<PrimitiveRenderer::DepthDiagnosticBatch>(cascade.batches.begin(),
                                                                                     cascade.batches.end()));
      std::memcpy(c.matrix.data(), cascade.light_matrix, sizeof(cascade.light_matrix));
      c.resolution = cascade.resolution;
      c.depth_range[0] = cascade.near_depth;
      c.depth_range[1] = cascade.far_depth;
      c.second_range[0] = cascade.blend_begin;
      c.second_range[1] = cascade.blend_end;
      out.cascades.push_back(std::move(c));
    }
    out.frame = kLiveReceiverIdentity;
    out.values[0] = 5;  // the receiver request the direct maps are published for
    out.mode = map_layout_mode_;
    return out;
  }

  std::unique_ptr<execution::Resources> resources_;
  std::unique_ptr<execution::EffectConsumer> effects_;
  std::vector<std::shared_ptr<execution::ResourceLease>> leases_;
  uint64_t next_identity_ = 700;
};

TEST_F(SunLiveEffectTest, MapPlanAndConsumerDrawTheDirectCallsPicture) {
  const std::vector<SunMapCascade> cascades = fitted_cascades(1.0f, {-0.9, -0.6, -1.0});
  ASSERT_EQ(cascades.size(), 2u);
  publish_cascades(cascades);
  draw_scene();
  const demo::Image plain = picture();

  draw_scene();
  SunLiveReadback direct_record;
  PrimitiveRenderer::SunLiveRequest request = with_maps();
  request.readback = &direct_record;
  ASSERT_TRUE(renderer_->run_sun_live_with_maps(request)) << log();
  const demo::Image direct = picture();
  maps_.reset();

  draw_scene();
  const ir::EffectReply produced = effect(plan(cascades));
  ASSERT_EQ(produced.status, ir::kEffectDone) << log();
  ASSERT_EQ(produced.context.kind, ir::kEffectContextSunMaps);
  EXPECT_EQ(produced.context_values[3], kLiveReceiverIdentity);
  ir::SunConsumer consumer;
  consumer.mode = ir::kSunConsumerWithMaps;
  consumer.sun_maps = produced.context;
  std::memcpy(consumer.view.data(), camera_.view.data(), sizeof(consumer.view));
  std::memcpy(consumer.second_matrix.data(), camera_.view_projection.data(), sizeof(consumer.second_matrix));
  consumer.batches = depth_batches(receivers_);
  consumer.frame = kLiveReceiverIdentity;
  consumer.values[0] = request.values[0];
  consumer.values[1] = request.values[1];
  consumer.readback = 1;
  const ir::EffectReply consumed = effect(consumer);
  ASSERT_EQ(consumed.status, ir::kEffectDone) << log();
  EXPECT_EQ(consumed.result, 1u) << log();
  const demo::Image through_effects = picture();

  // The same picture within one step per channel, and a shadow in it.
  ASSERT_EQ(through_effects.pixels.size(), direct.pixels.size());
  size_t shaded = 0, apart = 0;
  for (size_t i = 0; i < direct.pixels.size(); ++i) {
    for (int shift = 0; shift < 24; shift += 8) {
      const int a = static_cast<int>((direct.pixels[i] >> shift) & 0xFF);
      const int b = static_cast<int>((through_effects.pixels[i] >> shift) & 0xFF);
      if (std::abs(a - b) > 1) {
        ADD_FAILURE() << "pixel " << i % kSize << "," << i / kSize << " first apart";
        ++apart;
        break;
      }
    }
    if (apart != 0) break;
    if (through_effects.pixels[i] != plain.pixels[i]) ++shaded;
  }
  EXPECT_GT(shaded, size_t{kSize});
  EXPECT_TRUE(::vorla::testing::matches_reference_picture(through_effects, "sun_references", "with_maps", {2, 0.02}));

  // The diagnostic record comes back as the reply's payload, with the same
  // visibility and eligibility per pixel.
  ASSERT_EQ(consumed.payload_kind, ir::kEffectPayloadSunReadback);
  ASSERT_EQ(consumed.width, direct_record.width);
  ASSERT_EQ(consumed.height, direct_record.height);
  ASSERT_EQ(consumed.row_pitch, direct_record.row_pitch);
  size_t differing = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      float a[4], b[4];
      std::memcpy(a, &direct_record.bytes[size_t{y} * direct_record.row_pitch + size_t{x} * 16], 16);
      std::memcpy(b, &consumed.payload[size_t{y} * consumed.row_pitch + size_t{x} * 16], 16);
      // Visibility, then eligibility.
      if (std::fabs(a[2] - b[2]) > 1e-3f || a[3] != b[3]) ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace vorla::vk::testing

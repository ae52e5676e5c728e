// The Sun live pass asked for as effect operations through the IR back
// end's dispatch: a map plan and a consumer, both carrying resident buffers
// by identity, over the same scene must draw what the renderer's direct
// call draws.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "runtime/effects/sun/sun_live_pass.h"
#include "runtime/ir/effect_command.h"
#include "runtime/ir/effect_reply.h"
#include "runtime/ir/operation.h"
#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/vk/execution/resources.h"
#include "runtime/vk/execution/vulkan_backend.h"
#include "tests/effects/sun/sun_live_fixture.h"
#include "tests/support/reference_pictures.h"
#include "tests/vk/execution/backend_test_support.h"

namespace vorla::vk::testing {
namespace {

// Shades one scene with the Sun twice, by direct renderer calls and by effect operations that a
// Vulkan back end executes, and checks that pictures and diagnostic records agree. The fixture
// turns the direct call's cascades and batches into IR form, publishing their buffers under new
// identities so that operations can name them. The map plan runs first, since its reply holds the
// context the consumer has to quote. Direct calls and operations act on the same renderer, and the
// session and epoch below go into the header of each operation.
constexpr uint64_t kSession = 91;

// The scene is drawn on the back end's own renderer, which the fixture's
// renderer pointer borrows while the test runs.
class SunLiveEffectTest : public SunLiveFixture {
 protected:
  // Calls the grandparent's SetUp, since SunLiveFixture's would start a session on the fixture's
  // own renderer; here the Initialize operation starts it on the back end's.
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    backend_ = std::make_unique<execution::VulkanBackend>(std::make_shared<execution::BackendHost>());
    Access::set_effect_option(backend_->renderer(), 1);
    ir::Initialize init;
    init.header = header();
    init.width = init.height = kSize;
    init.execution_policy = execution::testing::valid_policy();
    ASSERT_EQ(run(execution::testing::operation(init)).status, ir::kReplySuccess) << log();
    // The back end stays the owner of this renderer although renderer_ is an owning pointer, so
    // TearDown has to release it and not let it be destroyed here.
    renderer_.reset(&backend_->renderer());
    ASSERT_TRUE(renderer_->begin_frame()) << log();
  }
  // Maps, batches and leases go while the renderer still exists. renderer_ is released before the
  // back end is destroyed; otherwise the same renderer would be deleted twice.
  void TearDown() override {
    maps_.reset();
    casters_.clear();
    receivers_.clear();
    leases_.clear();
    renderer_.release();
    backend_.reset();
    SunLiveFixture::TearDown();
  }

  static ir::CommandHeader header() {
    ir::CommandHeader h;
    h.abi_version = ir::kIrAbiVersion;
    h.session = kSession;
    h.device_epoch = 1;
    return h;
  }

  // The caller checks the status, as the reply is handed back whatever the outcome.
  ir::Reply run(ir::Operation operation) {
    ir::Reply reply;
    backend_->execute(operation, nullptr, 0, reply);
    return reply;
  }

  // One effect operation through the back end; its effect answer.
  ir::EffectReply effect(ir::EffectPayload payload) {
    ir::Effect record;
    record.header = header();
    record.command = std::make_shared<const ir::EffectCommand>(ir::EffectCommand{std::move(payload)});
    const ir::Reply reply = run(execution::testing::operation(record));
    // Two things can be missing: get_if yields null when the reply holds another alternative, and
    // the shared pointer inside may itself be empty. The return below tests both again, because
    // EXPECT does not stop the function.
    const auto* answer = std::get_if<std::shared_ptr<const ir::EffectReply>>(&reply.result);
    EXPECT_TRUE(answer != nullptr && *answer) << "no effect reply";
    return answer != nullptr && *answer ? **answer : ir::EffectReply{};
  }

  // A resident buffer published under a fresh identity, as a created IR
  // buffer would be.
  ir::ResourceRef publish(const std::shared_ptr<PrimitiveRenderer::Buffer>& buffer) {
    // Publishing one buffer twice gives two identities. In the test below the two cascades share
    // one caster batch, so the plan takes 700 to 703 and the ground's two buffers take 704 and
    // 705.
    const ir::ResourceRef resource{kSession, next_identity_++, 1, 1, ir::ResourceKind::Buffer};
    leases_.push_back(execution::make_resource_lease(resource));
    execution::NativeResourceRecord record;
    record.description.resource = resource;
    record.source = leases_.back();
    record.storage = std::make_shared<execution::NativeBufferVersion>();
    record.storage->buffer = buffer;
    backend_->resources().publish_native_resource(std::move(record));
    return resource;
  }

  // The IR form of a batch the direct call takes, over the same buffers.
  ir::DepthBatch depth_batch(const PrimitiveRenderer::DepthDiagnosticBatch& batch) {
    ir::DepthBatch out;
    out.vertex_buffer = publish(batch.vertex_buffer);
    out.index_buffer = publish(batch.index_buffer);
    out.index_size = batch.source_flags;
    // The b identities come before the a ones, and vertex before index. batches_of gives all five
    // the same value, 1 for the casters and 2 for the ground.
    out.offsets[0] = batch.vertex_identity_b;
    out.offsets[1] = batch.index_identity_b;
    out.offsets[2] = batch.vertex_identity_a;
    out.offsets[3] = batch.index_identity_a;
    out.offsets[4] = batch.source;
    out.vertex_stride = batch.stride;
    out.index_count = batch.index_count;
    // The direct batch counts topology and cull from one, the IR from zero: topology 4 becomes 3.
    // A zero would wrap to 255.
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
      // The size is that of the source, so the IR matrix must hold at least as many bytes.
      std::memcpy(c.matrix.data(), cascade.light_matrix, sizeof(cascade.light_matrix));
      c.resolution = cascade.resolution;
      c.depth_range[0] = cascade.near_depth;
      c.depth_range[1] = cascade.far_depth;
      // For the last cascade both ends equal its far depth, as fitted_cascades sets them.
      c.second_range[0] = cascade.blend_begin;
      c.second_range[1] = cascade.blend_end;
      out.cascades.push_back(std::move(c));
    }
    // Despite its name this carries the receiver identity, which the reply returns in
    // context_values[3].
    out.frame = kLiveReceiverIdentity;
    out.values[0] = 5;  // the receiver request the direct maps are published for
    out.mode = map_layout_mode_;
    return out;
  }

  std::unique_ptr<execution::VulkanBackend> backend_;
  std::vector<std::shared_ptr<execution::ResourceLease>> leases_;
  uint64_t next_identity_ = 700;
};

// Takes three pictures of the same scene: without the pass, through the direct call and through
// the operations. Each picture() begins a new frame, so the scene is drawn again before each pass.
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
  // Drops the fixture's reference to the direct maps; request keeps its own, and its values are
  // read again for the consumer.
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
  // Taken from the direct request, so that both paths shade with the same numbers.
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
    // Shifts 0, 8 and 16 cover the three colour channels; picture() sets alpha to 255 in both
    // images, so comparing it would show nothing.
    for (int shift = 0; shift < 24; shift += 8) {
      const int a = static_cast<int>((direct.pixels[i] >> shift) & 0xFF);
      const int b = static_cast<int>((through_effects.pixels[i] >> shift) & 0xFF);
      if (std::abs(a - b) > 1) {
        // Reports the first differing pixel and stops, so that a wrong picture gives one failure
        // and not thousands. Index 100 in a 48 wide picture prints as 4,2.
        ADD_FAILURE() << "pixel " << i % kSize << "," << i / kSize << " first apart";
        ++apart;
        break;
      }
    }
    if (apart != 0) break;
    if (through_effects.pixels[i] != plain.pixels[i]) ++shaded;
  }
  // More than 48 pixels must differ from the unshaded scene, otherwise two passes that both did
  // nothing would agree.
  EXPECT_GT(shaded, size_t{kSize});
  EXPECT_TRUE(::vorla::testing::matches_reference_picture(through_effects, "sun_references", "with_maps", {2, 0.02}));

  // The diagnostic record comes back as the reply's payload, with the same
  // visibility and eligibility per pixel.
  ASSERT_EQ(consumed.payload_kind, ir::kEffectPayloadSunReadback);
  // The sizes are settled first because the loop below indexes both byte arrays by kSize and their
  // row pitch.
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

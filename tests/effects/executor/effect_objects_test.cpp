// The worker and program effect objects a host hands the back end, on a
// back end on lavapipe: installing them through Initialize and Configure,
// the worker's sun capture and depth job, and what each effect hears of
// the frames it took part in. The effects are recording doubles: no
// implementation of either interface is part of the runtime.

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/vk/effect_objects.h"
#include "tests/effects/executor/effect_executor_fixture.h"

namespace vorla::execution {
namespace {

using testing::EffectExecutorFixture;
using testing::operation;
using Access = vk::PrimitiveRendererTestAccess;

constexpr std::uint64_t kIdentities[3] = {5, 6, 7};

class RecordingWorker final : public vk::WorkerEffect {
 public:
  explicit RecordingWorker(vk::PrimitiveRenderer& renderer) : renderer_(renderer) {}

  bool accept = true;
  bool throw_on_job = false;
  bool throw_on_detach = false;

  std::vector<vk::WorkerDepthJob> jobs;
  // The keys of the bindings current while the effect drew (the bindings
  // themselves belong to the renderer).
  std::vector<vk::AttachmentBindingKey> draw_bindings;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> completed;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> abandoned;
  int detaches = 0;

  bool record_depth_job(const vk::EffectDeviceContext& device, const vk::WorkerDepthJob& job) override {
    EXPECT_NE(device.device, VK_NULL_HANDLE);
    EXPECT_NE(device.get_device_proc_addr, nullptr);
    jobs.push_back(job);
    if (throw_on_job) throw std::runtime_error("worker job broke");
    return accept;
  }
  void record_draws(VkCommandBuffer, std::uint32_t) override {
    draw_bindings.push_back(renderer_.current_binding()->key);
  }
  void frame_completed(std::uint32_t slot, std::uint64_t serial) override { completed.emplace_back(slot, serial); }
  void frame_abandoned(std::uint32_t slot, std::uint64_t serial) override { abandoned.emplace_back(slot, serial); }
  void detach() override {
    ++detaches;
    if (throw_on_detach) throw std::runtime_error("detach broke");
  }

 private:
  vk::PrimitiveRenderer& renderer_;
};

class ClosingProgramEffect final : public vk::ProgramEffect {
 public:
  int detaches = 0;
  void prepare_draw(vk::ProgramEffectReply&, const vk::ProgramEffectRequest&) override {}
  void frame_completed(std::uint32_t, std::uint64_t) override {}
  void frame_abandoned(std::uint32_t, std::uint64_t) override {}
  void detach() override {
    ++detaches;
    throw std::runtime_error("program detach broke");
  }
};

class EffectObjectTest : public EffectExecutorFixture {
 protected:
  void SetUp() override {
    host = std::make_shared<BackendHost>();
    backend = std::make_unique<VulkanBackend>(host);
    worker = std::make_shared<RecordingWorker>(backend->renderer());
    if (install_worker) {
      host->set_worker_effect(worker);
      host->set_program_effect(program);
    }
    EffectExecutorFixture::SetUp();
    if (HasFatalFailure()) return;
    // Colour and depth targets whose depth the capture can copy.
    ir::CreateImage color;
    color.resource = {kSession, 900, 1, 1, ir::ResourceKind::Image};
    color.description.width = color.description.height = testing::kTargetSize;
    color.description.usage = kDefaultSemanticUsage | ir::kImageUsageColorAttachment;
    ASSERT_EQ(create(color).status, ir::kReplySuccess) << log();
    ir::CreateImage depth = color;
    depth.resource.identity = 901;
    depth.description.format = ir::ImageFormat::D24S8;
    depth.description.usage = ir::kImageUsageDepthAttachment | kSemanticUsageTransferSource;
    ASSERT_EQ(create(depth).status, ir::kReplySuccess) << log();
    targets.color = color.resource;
    targets.depth_stencil = depth.resource;
    ir::BindTargets bind;
    bind.header = header();
    bind.targets = targets;
    ASSERT_EQ(run(operation(bind)).status, ir::kReplySuccess) << log();
  }

  ir::WorkerSunDepth worker_command() const {
    ir::WorkerSunDepth command;
    for (int i = 0; i < 3; ++i) command.metadata.values[i] = kIdentities[i];
    for (int i = 0; i < 4; ++i) command.metadata.flags[i] = 1;
    command.frame = kIdentities[0];
    return command;
  }

  // Captures the sun inputs with a constant block of `bytes`, under the
  // worker command's identities.
  void capture(std::size_t bytes) {
    vk::PrimitiveRenderer& renderer = backend->renderer();
    renderer.set_worker_effect_metadata(worker_command().metadata);
    ASSERT_TRUE(begin_recording(renderer));
    const std::vector<std::uint8_t> block(bytes, 3);
    renderer.capture_worker_sun(backend->resources().resolve_image_owner(targets.depth_stencil),
                                testing::sun_map_context(0, 9, 0), block, testing::identity_matrix(), {});
  }

  ir::Reply configure() {
    ir::Configure record;
    record.header = header();
    record.execution_policy = testing::valid_policy();
    return run(operation(record));
  }

  bool install_worker = true;
  std::shared_ptr<BackendHost> host;
  std::shared_ptr<RecordingWorker> worker;
  std::shared_ptr<ClosingProgramEffect> program = std::make_shared<ClosingProgramEffect>();
};

TEST_F(EffectObjectTest, OnlyACaptureOfTheWholeConstantBlockFeedsTheWorker) {
  for (const std::size_t bytes : {std::size_t{1039}, std::size_t{1344}}) {
    capture(bytes);
    EXPECT_EQ(answer(effect(worker_command())).result, 0u) << bytes;
  }
  EXPECT_TRUE(worker->jobs.empty());
  capture(vk::PrimitiveRenderer::kWorkerSunBlockBytes);
  const std::shared_ptr<vk::AttachmentBinding> before = backend->renderer().current_binding();
  ASSERT_EQ(answer(effect(worker_command())).result, 1u) << log();

  ASSERT_EQ(worker->jobs.size(), 1u);
  const vk::WorkerDepthJob& job = worker->jobs[0];
  EXPECT_EQ(job.type, 5u);
  EXPECT_EQ(job.factors[0], 1.0f);
  EXPECT_EQ(job.factors[1], 0.95f);
  EXPECT_EQ(job.factors[2], 0.85f);
  EXPECT_EQ(job.request.identities[2], kIdentities[2]);
  EXPECT_EQ(job.sun_constant_bytes, vk::PrimitiveRenderer::kWorkerSunBlockBytes);
  EXPECT_NE(job.depth_snapshot, VK_NULL_HANDLE);
  EXPECT_NE(job.color_copy, VK_NULL_HANDLE);
  EXPECT_EQ(job.render_width, testing::kTargetSize);
  // The draws go into the captured colour alone; then the game's binding
  // is back.
  ASSERT_EQ(worker->draw_bindings.size(), 1u);
  EXPECT_EQ(worker->draw_bindings[0].color_id, before->key.color_id);
  EXPECT_EQ(worker->draw_bindings[0].depth_id, 0u);
  EXPECT_EQ(backend->renderer().current_binding(), before);

  // The slot took part: a second job in the same frame is refused, and the
  // frame's completion is told with the slot's serial.
  EXPECT_EQ(answer(effect(worker_command())).result, 0u);
  const std::uint64_t serial = backend->renderer().frame_serial();
  target_pixel(0, 0);  // a readback waits for the frame
  clear_blue();
  ASSERT_EQ(worker->completed.size(), 1u) << log();
  EXPECT_EQ(worker->completed[0].second, serial);
  EXPECT_TRUE(worker->abandoned.empty());
}

TEST_F(EffectObjectTest, AJobOfOtherIdentitiesIsNotRecorded) {
  capture(vk::PrimitiveRenderer::kWorkerSunBlockBytes);
  ir::WorkerSunDepth other = worker_command();
  other.metadata.values[0] = other.frame = kIdentities[0] + 1;
  EXPECT_EQ(answer(effect(other)).result, 0u);
  other = worker_command();
  other.metadata.flags[3] = 0;
  EXPECT_EQ(answer(effect(other)).result, 0u);
  EXPECT_TRUE(worker->jobs.empty());
}

TEST_F(EffectObjectTest, AThrowingJobFailsTheOperationAndTheSession) {
  capture(vk::PrimitiveRenderer::kWorkerSunBlockBytes);
  const std::shared_ptr<vk::AttachmentBinding> before = backend->renderer().current_binding();
  worker->throw_on_job = true;
  EXPECT_EQ(effect_text(worker_command()), "worker job broke");
  EXPECT_FALSE(backend->renderer().ready());
  EXPECT_EQ(backend->renderer().current_binding(), before);
  // A failed session ends the process when the back end closes; the
  // fixture closes it in-process, so it hands the flag back.
  Access::set_ready(backend->renderer(), true);
}

TEST_F(EffectObjectTest, TeardownTellsEveryEffectAndSurvivesThrowingOnes) {
  capture(vk::PrimitiveRenderer::kWorkerSunBlockBytes);
  ASSERT_EQ(answer(effect(worker_command())).result, 1u) << log();
  worker->throw_on_detach = true;
  leases.clear();
  backend.reset();
  // The close submits the recording frame before the session goes, so the
  // worker hears of its completion.
  EXPECT_EQ(worker->completed.size(), 1u);
  EXPECT_TRUE(worker->abandoned.empty());
  EXPECT_EQ(worker->detaches, 1);
  EXPECT_EQ(program->detaches, 1);
  EXPECT_EQ(vk::testing::count_lines(log(), "Worker effect cleanup: detach broke"), 1u) << log();
  EXPECT_EQ(vk::testing::count_lines(log(), "Program effect close: program detach broke"), 1u) << log();
}

class EffectConfigureTest : public EffectObjectTest {
 protected:
  EffectConfigureTest() { install_worker = false; }
};

TEST_F(EffectConfigureTest, ConfigureInstallsOnlyAChangeAndOnlyOnAnIdleRenderer) {
  // Mid-frame with nothing to install, as when the overlay is switched: the
  // frame goes on.
  clear_blue();
  ASSERT_TRUE(Access::active_frame(backend->renderer()).command != VK_NULL_HANDLE);
  ASSERT_EQ(configure().status, ir::kReplySuccess) << log();
  clear_blue();
  EXPECT_EQ(target_pixel(3, 3), 0x0000FFu);

  // A new worker while the frame records is refused.
  host->set_worker_effect(worker);
  clear_blue();
  EXPECT_EQ(testing::thrown_text([&] { configure(); }), "Worker effect configuration requires idle renderer");
  EXPECT_EQ(backend->renderer().worker_effect(), nullptr);
}

}  // namespace
}  // namespace vorla::execution

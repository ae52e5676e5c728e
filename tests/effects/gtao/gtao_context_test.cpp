// The ambient-occlusion context on the machine's Vulkan driver: creation,
// configuration and its refusals, record refusals and GPU timings.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "runtime/core/log_testing.h"
#include "runtime/effects/gtao/gtao_composite.h"
#include "runtime/effects/gtao/gtao_context.h"
#include "runtime/vk/vulkan_dispatch.h"
#include "tests/effects/gtao/gtao_gpu_fixture.h"

namespace vorla::effects::testing {
namespace {

// The device, context and log file are shared by the tests of the process, so each test meets the
// configuration and log lines left by earlier ones. Exact counts therefore hold only for lines
// nothing else writes; elsewhere a count is taken first and compared afterwards.
class GtaoContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_memory_for_testing();  // repeated refusals are each written
    ASSERT_NO_THROW(gpu_ = &GtaoGpu::shared());
  }
  GtaoGpu& gpu() { return *gpu_; }
  GtaoContext& context() { return gpu_->context(); }
  GtaoGpu* gpu_ = nullptr;
};

TEST_F(GtaoContextTest, InitialisationNamesTheDeviceAndItsTimestampBits) {
  EXPECT_EQ(gpu().log_count("GTAO initialized: XeGTAO revision=a5b1686c fp32=1 sample_phases=64 "
                            "border_normals=one_sided horizon_samples=visible_only GPU=llvmpipe"),
            1u)
      << gpu().log();
  ASSERT_NE(context().timestamp_bits(), 0u);
  // The search is by substring over the whole log, so the number is built from the value the
  // context reports instead of being fixed here.
  EXPECT_EQ(gpu().log_count("timestamp_bits=" + std::to_string(context().timestamp_bits())), 1u);
  EXPECT_GE(context().uniform_stride(), 256u);
  // A try block is used instead of EXPECT_THROW so that the message of the exception can be
  // compared too.
  try {
    GtaoContext refused(gpu().api(), VK_NULL_HANDLE, gpu().device(), gpu().family());
    ADD_FAILURE() << "a null physical device was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "GTAO device context");
  }
  EXPECT_THROW(GtaoContext(gpu().api(), gpu().physical(), VK_NULL_HANDLE, gpu().family()), std::invalid_argument);
}

// A second context, without timestamps: it refuses to record until it is
// configured, reports no timings, and says when it is released.
TEST_F(GtaoContextTest, WithoutTimestampsNoTimingsAreReported) {
  const DepthScene scene = floor_scene();
  const GpuImage& depth = gpu().depth_attachment(scene, 1);
  // The override is static and reaches whichever context is constructed next, so it brackets this
  // one construction and is put back to -1 at once. Left at 0, it would also affect contexts made
  // by later tests.
  GtaoContext::override_timestamp_bits_for_testing(0);
  auto quiet = std::make_unique<GtaoContext>(gpu().api(), gpu().physical(), gpu().device(), gpu().family());
  GtaoContext::override_timestamp_bits_for_testing(-1);
  EXPECT_EQ(quiet->timestamp_bits(), 0u);
  EXPECT_EQ(gpu().log_count("timestamp_bits=0"), 1u);
  // Starts as true, so the false expected below can only come from the call inside the callback.
  bool recorded = true;
  gpu().run([&](VkCommandBuffer command) {
    recorded = quiet->record_gtao(command, depth.view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, 1,
                                  VK_NULL_HANDLE);
  });
  EXPECT_FALSE(recorded);
  EXPECT_EQ(gpu().log_count("GTAO record refused: invalid source or unconfigured effect"), 1u);
  // The same context with the same arguments is accepted once configured, which shows that the
  // missing configuration caused the refusal above.
  ASSERT_TRUE(quiet->configure(scene_params(scene, 1, 2)));
  gpu().run([&](VkCommandBuffer command) {
    recorded = quiet->record_gtao(command, depth.view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, 1,
                                  VK_NULL_HANDLE);
  });
  EXPECT_TRUE(recorded);
  // The log length is taken before the call to show that asking for timings without timestamps
  // writes nothing.
  const size_t lines = gpu().log().size();
  EXPECT_FALSE(quiet->read_gtao_timings().valid);
  EXPECT_EQ(gpu().log().size(), lines);
  // Released by hand so that the line is in the log before it is counted. The count is 1 because
  // the shared context is still alive.
  quiet.reset();
  EXPECT_EQ(gpu().log_count("[DEBUG] GTAO effect resources released"), 1u) << gpu().log();
}

// A copy of the shared device's table whose `entry` fails, for the failures
// a working driver does not produce.
class FailingTable {
 public:
  template <class Function>
  FailingTable(const VulkanDispatch& from, Function VulkanDispatch::*entry, Function failing) {
    std::memcpy(static_cast<void*>(&table_), &from, sizeof(VulkanDispatch));
    table_.module_ = nullptr;  // the loader stays the shared table's
    table_.*entry = failing;
  }
  // This body runs before the destructor of table_, which then finds only zeroes and has no handle
  // of the shared table to release.
  ~FailingTable() { std::memset(static_cast<void*>(&table_), 0, sizeof(VulkanDispatch)); }
  const VulkanDispatch& table() const { return table_; }

 private:
  VulkanDispatch table_;
};

// Reports failure without touching the output handle. VK_ERROR_OUT_OF_DEVICE_MEMORY is -2, the
// number expected in the log lines below.
VKAPI_ATTR VkResult VKAPI_CALL refuse_pool(VkDevice, const VkDescriptorPoolCreateInfo*, const VkAllocationCallbacks*,
                                           VkDescriptorPool*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// VK_ERROR_OUT_OF_HOST_MEMORY is -1, so its log line can be told apart from that of the pool
// failure.
VKAPI_ATTR VkResult VKAPI_CALL refuse_graphics_pipeline(VkDevice, VkPipelineCache, uint32_t,
                                                        const VkGraphicsPipelineCreateInfo*,
                                                        const VkAllocationCallbacks*, VkPipeline*) {
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(GtaoContextTest, CreationFailuresThrowWithTheirReason) {
  try {
    GtaoContext refused(gpu().api(), gpu().physical(), gpu().device(), 99);
    ADD_FAILURE() << "a queue family without compute was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "GTAO requires compute-capable queue");
  }
  const FailingTable no_pool(gpu().api(), &VulkanDispatch::vkCreateDescriptorPool, &refuse_pool);
  EXPECT_THROW(GtaoContext(no_pool.table(), gpu().physical(), gpu().device(), gpu().family()), std::runtime_error);
  EXPECT_EQ(gpu().log_count("GTAO Vulkan failure: operation=descriptor pool result=-2"), 1u) << gpu().log();
  EXPECT_THROW(GtaoComposite(gpu().device(), no_pool.table()), std::runtime_error);
  EXPECT_EQ(gpu().log_count("GTAO composite: descriptor pool result=-2"), 1u);

  // Declared before the composite and so destroyed after it, which keeps the table alive for as
  // long as the composite may use it.
  const FailingTable no_pipeline(gpu().api(), &VulkanDispatch::vkCreateGraphicsPipelines, &refuse_graphics_pipeline);
  GtaoComposite composite(gpu().device(), no_pipeline.table());
  // The null render pass does no harm, since the replaced entry returns without reading its
  // arguments. The count of 0 below shows that a failed pipeline is not kept.
  EXPECT_THROW(composite.pipeline(false, 1, VK_NULL_HANDLE), std::runtime_error);
  EXPECT_EQ(gpu().log_count("GTAO composite: graphics pipeline result=-1"), 1u);
  EXPECT_EQ(composite.pipeline_count(), 0u);
}

TEST_F(GtaoContextTest, TimingsOfARetiredEvaluationAreValid) {
  const DepthScene scene = floor_scene();
  ASSERT_TRUE(context().configure(scene_params(scene, 2, 1)));
  EXPECT_FALSE(context().read_gtao_timings().valid);  // configured, not recorded
  ASSERT_TRUE(gpu().evaluate(gpu().depth_attachment(scene, 1), 1));
  const GtaoTimings timings = context().read_gtao_timings();
  ASSERT_TRUE(timings.valid);
  for (double ms : timings.milliseconds) EXPECT_GE(ms, 0.0);
  // Divisor 2 turns the 64x64 scene into 32x32. At least one line is asked for, not exactly one,
  // because other tests share the log.
  EXPECT_GE(gpu().log_count("GTAO recorded: visible=32x32 samples=1 timing_groups=7 quality=1 divisor=2"), 1u);
}

TEST_F(GtaoContextTest, ConfigurationMakesImagesOnlyWhenSizesChange) {
  const DepthScene scene = floor_scene();
  GtaoSceneParams params = scene_params(scene, 1, 2);
  params.width = 50;
  params.height = 30;
  const size_t resolution_lines = gpu().log_count("GTAO resolution: ");
  ASSERT_TRUE(context().configure(params));
  EXPECT_EQ(gpu().log_count("GTAO resolution: output=50x30 AO=50x30 divisor=1 upscale=depth_normal_bilateral "
                            "reduced_normal_copy_elided=0"),
            1u)
      << gpu().log();
  // 50x30 is padded to 64x32, the next multiples of 16, which halve evenly through the five levels
  // checked below: 64, 32, 16, 8, 4 across and 32, 16, 8, 4, 2 down.
  EXPECT_GE(gpu().log_count("[DEBUG] GTAO configured: visible=50x30 padded=64x32 nonlinear_depth_mul="), 1u);
  for (GtaoImageIndex full : {kF0, kF1, kF2, kF3, kF4}) EXPECT_EQ(context().image(full).image, VK_NULL_HANDLE);
  EXPECT_EQ(context().image(kA1).mips, 5u);
  EXPECT_EQ(context().image(kA1).width, 64u);
  EXPECT_EQ(context().image(kA1).height, 32u);
  // The handle serves as the identity of the image: if it is unchanged after a later configure
  // call, the images were not made again.
  const VkImage a0 = context().image(kA0).image;

  params.noise_index = 9;  // same sizes: nothing is made again
  ASSERT_TRUE(context().configure(params));
  EXPECT_EQ(context().image(kA0).image, a0);
  // One more line than at the start, the one from the first configure call; the second added none.
  EXPECT_EQ(gpu().log_count("GTAO resolution: "), resolution_lines + 1);
  EXPECT_EQ(context().ao_block().gtao.noise_index, 9);

  // Refusals keep the images and the configuration.
  const auto refuse = [&](void (*change)(GtaoSceneParams&), const char* line) {
    // Each refusal changes a fresh copy, so one bad value never carries over into the next case
    // and params stays valid for the divisor 4 step.
    GtaoSceneParams refused = params;
    change(refused);
    const size_t before = gpu().log_count(line);
    EXPECT_FALSE(context().configure(refused)) << line;
    EXPECT_EQ(gpu().log_count(line), before + 1) << line;
    EXPECT_TRUE(context().configured());
    EXPECT_EQ(context().image(kA0).image, a0);
  };
  refuse([](GtaoSceneParams& s) { s.resolution_divisor = 3; }, "GTAO invalid resolution divisor=3");
  refuse([](GtaoSceneParams& s) { s.width = 16385; }, "GTAO configuration refused: extent=16385x30");
  // Both sides are below the width refused above, but the area is 33,562,624 pixels, one row of
  // 8192 past 2^25.
  refuse([](GtaoSceneParams& s) { s.width = 8192, s.height = 4097; }, "GTAO configuration refused: extent=8192x4097");
  refuse([](GtaoSceneParams& s) { s.quality = 4; }, "quality=4 radius=0.5; finite positive-Z perspective required");
  refuse([](GtaoSceneParams& s) { s.min_z = s.max_z = 0.5f; }, "extent=50x30 quality=2 radius=0.5; finite");

  // A divisor above 1 adds the full-resolution images, padded.
  params.resolution_divisor = 4;
  ASSERT_TRUE(context().configure(params));
  EXPECT_EQ(context().image(kF4).width, 64u);
  EXPECT_EQ(context().image(kF4).height, 32u);
  EXPECT_EQ(context().image(kA0).width, 16u);
  // The reduced size rounds up: 50 / 4 = 12.5 gives 13 and 30 / 4 = 7.5 gives 8. Width 13 is then
  // padded to the 16 checked above.
  EXPECT_EQ(gpu().log_count("GTAO resolution: output=50x30 AO=13x8 divisor=4 upscale=depth_normal_bilateral "
                            "reduced_normal_copy_elided=1"),
            1u);
  // Addresses are compared, so the accessors must return the very full-resolution images and not
  // copies of them.
  EXPECT_EQ(&context().final_ao_image(), &context().image(kF4));
  EXPECT_EQ(&context().view_depth_image(), &context().image(kF1));
}

TEST_F(GtaoContextTest, RecordRefusesBadSourcesAndRecordsNothing) {
  const DepthScene scene = floor_scene();
  ASSERT_TRUE(context().configure(scene_params(scene, 1, 0)));
  const GpuImage& depth = gpu().depth_attachment(scene, 1);
  struct Case {
    VkImageView view;
    VkImageLayout layout;
    uint32_t samples;
  };
  // In order: a count that is no power of two, one above Vulkan's largest count of 64, zero, a
  // null view, and a layout other than the depth read-only one. Each row has one fault only.
  const Case cases[] = {
      {depth.view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, 3},
      {depth.view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, 128},
      {depth.view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, 0},
      {VK_NULL_HANDLE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, 1},
      {depth.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1},
  };
  for (const Case& c : cases) {
    reset_log_memory_for_testing();
    const size_t before = gpu().log_count("GTAO record refused: invalid source or unconfigured effect");
    // The layout the context tracks for an image stands in for recorded work: a refused call must
    // leave it as it was.
    const VkImageLayout a3_layout = context().image(kA3).layout;
    bool recorded = true;
    gpu().run([&](VkCommandBuffer command) {
      recorded = context().record_gtao(command, c.view, c.layout, c.samples, VK_NULL_HANDLE);
    });
    EXPECT_FALSE(recorded) << c.samples;
    EXPECT_EQ(gpu().log_count("GTAO record refused: invalid source or unconfigured effect"), before + 1);
    EXPECT_EQ(context().image(kA3).layout, a3_layout);
  }
}

}  // namespace
}  // namespace vorla::effects::testing

// The sun pass's Vulkan objects go in a fixed order, zero handles skipped;
// checked on the scriptable driver, which records every destruction.

#include "runtime/effects/sun/sun_gpu_pass.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/vk/fake_vulkan.h"

namespace vorla::vk {
namespace {

template <class Handle>
Handle handle(uint64_t value) {
  // The driver here only records handles and does not follow them, so small numbers will do, and
  // they make the order of destruction easy to read.
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(value));
}

class SunGpuPassTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.fill(api_); }
  testing::FakeVulkan fake_;
  VulkanDispatch api_;
  VkDevice device_ = handle<VkDevice>(0x77);
};

// The handles are numbered 1 to 11 in the order in which they must be destroyed. The inner scope
// ends the pass's life, so its destructor has run before the checks. The null pipeline between 1
// and 2 must leave no entry.
TEST_F(SunGpuPassTest, TeardownOrder) {
  bool framebuffer_released = false;
  std::weak_ptr<ImageResource> depth;
  {
    auto pass = std::make_shared<PrimitiveRenderer::SunGpuPass>(api_, device_);
    pass->pipelines = {handle<VkPipeline>(1), VK_NULL_HANDLE, handle<VkPipeline>(2)};
    pass->pipeline_layout = handle<VkPipelineLayout>(3);
    pass->alpha_pool = handle<VkDescriptorPool>(4);
    pass->alpha_set_layout = handle<VkDescriptorSetLayout>(5);
    pass->clip_pool = handle<VkDescriptorPool>(6);
    pass->clip_set_layout = handle<VkDescriptorSetLayout>(7);
    pass->samplers = {handle<VkSampler>(8), handle<VkSampler>(9)};
    pass->vertex_module = handle<VkShaderModule>(10);
    pass->fragment_module = handle<VkShaderModule>(11);
    // The binding's deleter runs after every Vulkan object above is gone.
    struct TrackedBinding {
      AttachmentBinding binding;
      std::function<void()> on_release;
      ~TrackedBinding() { on_release(); }
    };
    auto tracked = std::make_shared<TrackedBinding>();
    tracked->on_release = [&] {
      // Runs while the pass is being destroyed. All 11 handles must already be recorded, which
      // proves that the framebuffer binding is released last, after the Vulkan objects.
      EXPECT_EQ(fake_.destroyed.size(), 11u);
      framebuffer_released = true;
    };
    // The aliasing constructor gives the pass a pointer to the inner binding that shares ownership
    // of the whole tracker. Resetting the local pointer next leaves the pass as sole owner, so
    // on_release fires when the pass lets go.
    pass->receiver_framebuffer = std::shared_ptr<AttachmentBinding>(tracked, &tracked->binding);
    tracked.reset();
    pass->depth = std::make_shared<ImageResource>();
    depth = pass->depth;
  }
  const std::vector<std::pair<std::string, uint64_t>> expected{
      {"pipeline", 1},   {"pipeline", 2},        {"pipeline_layout", 3}, {"descriptor_pool", 4},
      {"set_layout", 5}, {"descriptor_pool", 6}, {"set_layout", 7},      {"sampler", 8},
      {"sampler", 9},    {"shader_module", 10},  {"shader_module", 11}};
  EXPECT_EQ(fake_.destroyed, expected);
  EXPECT_TRUE(framebuffer_released);
  EXPECT_TRUE(depth.expired());
}

TEST_F(SunGpuPassTest, EmptyPassDestroysNothing) {
  { PrimitiveRenderer::SunGpuPass pass(api_, device_); }
  EXPECT_TRUE(fake_.destroyed.empty());
}

TEST_F(SunGpuPassTest, ShaderModuleCreationFailureNamesTheShader) {
  // A bare SPIR-V header of five words, starting with the magic number, with no instructions after
  // it.
  const std::vector<uint32_t> code{0x07230203u, 0x00010000u, 0, 1, 0};
  EXPECT_NE(sun::create_sun_shader_module(api_, device_, code), VK_NULL_HANDLE);
  EXPECT_EQ(fake_.shader_modules_created, 1);
  fake_.create_shader_module_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  try {
    sun::create_sun_shader_module(api_, device_, code);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Sun diagnostic shader");
  }
  fake_.create_shader_module_result = VK_SUCCESS;
  // The driver result is set back to success first, so the exception must come from the empty code
  // and not from the failure scripted above.
  EXPECT_THROW(sun::create_sun_shader_module(api_, device_, std::span<const uint32_t>()), std::runtime_error);
}

}  // namespace
}  // namespace vorla::vk

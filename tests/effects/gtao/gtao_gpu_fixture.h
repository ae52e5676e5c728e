#pragma once
// One Vulkan device on the machine's driver shared by every ambient-occlusion
// case of the program (the context's 19 pipelines take a while to build on
// a CPU device), with the helpers the cases need: known depth scenes under a
// perspective projection written into a depth attachment of 1 or more
// samples, authored normals, readback of the AO images and of the
// composite drawn over a colour target, and a log to count lines in.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/effects/gtao/gtao_composite.h"
#include "runtime/effects/gtao/gtao_context.h"
#include "runtime/vk/vulkan_dispatch.h"
#include "samples/common/image.h"
#include "tests/support/scratch.h"

namespace vorla::effects::testing {

inline constexpr uint32_t kSceneSize = 64;
inline constexpr float kNear = 0.1f;
inline constexpr float kFar = 100.0f;

// A scene as device depth per pixel (rows top to bottom), seen through a
// square perspective from kNear to kFar.
struct DepthScene {
  uint32_t width = kSceneSize;
  uint32_t height = kSceneSize;
  float tan_half_fov = 1.0f;
  std::vector<float> depth;
};

std::array<float, 16> scene_projection(float tan_half_fov);
// The view depth a device depth stands for under every scene's projection.
float view_depth_of(float device_depth);

// A floor 1 unit below a camera pitched 75 degrees down, filling the picture.
DepthScene floor_scene();
// A floor 1 unit below a camera pitched 30 degrees down meeting a wall, the
// crease across the middle row, seen through a 90-degree field of view.
DepthScene floor_and_wall_scene();
// A floor 1 unit below a camera pitched 10 degrees down through a narrow
// field of view (tangent 0.25): the middle rows see it 80 degrees from its
// normal, the top rows the sky.
DepthScene grazing_floor_scene();
inline constexpr uint32_t kCreaseRow = kSceneSize / 2;

// A channel of a demo::Image pixel, whose byte order is 0xAARRGGBB.
inline uint32_t channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFFu; }

GtaoSceneParams scene_params(const DepthScene& scene, uint32_t divisor, uint32_t quality);

struct GpuBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
};

struct GpuImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Everything made on the shared device; released when the program ends.
class GtaoGpu {
 public:
  static GtaoGpu& shared();
  ~GtaoGpu();

  VulkanDispatch& api() { return api_; }
  VkPhysicalDevice physical() const { return physical_; }
  VkDevice device() const { return device_; }
  uint32_t family() const { return family_; }
  GtaoContext& context() { return *context_; }
  GtaoComposite& composite() { return *composite_; }

  // The log's text so far, and how often `needle` occurs in it.
  std::string log() const;
  size_t log_count(const std::string& needle) const;

  // Runs `record` in a fresh command buffer and waits for it.
  void run(const std::function<void(VkCommandBuffer)>& record);

  // The scene's depth as a depth attachment of `samples` samples, in the
  // depth read-only layout, with a depth-aspect sampled view; beside it an
  // authored-normal attachment of as many samples (RGBA8: 0.5 n + 0.5,
  // coverage in alpha) from `normal_texels`, empty where none are given.
  const GpuImage& depth_attachment(const DepthScene& scene, uint32_t samples,
                                   const std::vector<uint32_t>& normal_texels = {});
  const GpuImage& normal_attachment() const { return normals_; }

  // Records one evaluation of the configured shared context and waits.
  bool evaluate(const GpuImage& depth, uint32_t samples, VkImageView supplied = VK_NULL_HANDLE);
  // The low bytes of a context image (R32_UINT), its visible part.
  std::vector<uint8_t> read_ao(const GtaoImage& image, uint32_t width, uint32_t height);
  // The whole 32-bit texels of a context image (R32_UINT or R32_SFLOAT bits).
  std::vector<uint32_t> read_words(const GtaoImage& image, uint32_t width, uint32_t height);
  // A sampled 2D image of 4-byte texels (rows top to bottom) in the
  // shader-read-only layout; the caller releases it.
  GpuImage input_image(VkFormat format, uint32_t width, uint32_t height, const void* texels);
  void release(GpuImage& image) { destroy(image); }
  // The texels of an image kept in the shader-read-only layout, `texel_bytes`
  // each, rows top to bottom.
  std::vector<uint8_t> read_texels(VkImage image, uint32_t width, uint32_t height, uint32_t texel_bytes);
  // The composite of the last evaluation drawn over a target cleared to
  // `argb` (0xAARRGGBB), read back as an image.
  demo::Image composite_over(uint32_t argb, uint32_t width, uint32_t height, float strength, float clear_view_depth,
                             uint32_t view);

 private:
  GtaoGpu();
  VkResult allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags required, VkDeviceMemory& out);
  GpuBuffer make_buffer(VkDeviceSize bytes, VkBufferUsageFlags usage);
  void destroy(GpuBuffer& buffer);
  GpuImage make_image(VkFormat format, uint32_t width, uint32_t height, uint32_t samples, VkImageUsageFlags usage,
                      VkImageAspectFlags aspect);
  void destroy(GpuImage& image);
  void upload(const GpuImage& image, const void* bytes, VkDeviceSize size, VkImageLayout final_layout);
  VkRenderPass depth_pass(uint32_t samples);
  VkPipeline depth_pipeline(uint32_t samples);
  void create_depth_writer();
  void create_color_target_pass();

  VulkanDispatch api_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_ = VK_NULL_HANDLE;  // reused by every run
  vorla::testing::ScratchFolder log_folder_;
  std::unique_ptr<GtaoContext> context_;
  std::unique_ptr<GtaoComposite> composite_;

  // The scene writer: a full-screen triangle writing the depth and normal
  // values of two sampled images.
  VkDescriptorSetLayout writer_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout writer_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool writer_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet writer_set_ = VK_NULL_HANDLE;
  VkSampler writer_sampler_ = VK_NULL_HANDLE;
  VkShaderModule writer_vertex_ = VK_NULL_HANDLE;
  VkShaderModule writer_fragment_ = VK_NULL_HANDLE;
  std::vector<std::pair<uint32_t, VkRenderPass>> depth_passes_;
  std::vector<std::pair<uint32_t, VkPipeline>> depth_pipelines_;
  VkRenderPass color_pass_ = VK_NULL_HANDLE;

  // The images of the latest scene, kept until the next one replaces them.
  GpuImage depth_values_;
  GpuImage normal_values_;
  GpuImage depth_;
  VkFramebuffer depth_framebuffer_ = VK_NULL_HANDLE;
  GpuImage normals_;
  GpuImage color_;
  VkFramebuffer color_framebuffer_ = VK_NULL_HANDLE;
};

// Compares `actual` with the reference PNG `name` (copied beside the test
// program), every channel within `tolerance`. A missing reference or a
// mismatch fails the case and writes the actual picture and the difference
// beside the test program, named after `label`. Rows in `skipped` are not
// compared.
struct RowRange {
  uint32_t first = 0;
  uint32_t count = 0;
};
void expect_matches_reference(const demo::Image& actual, const std::string& name, uint32_t tolerance,
                              const std::string& label, RowRange skipped = {});

// A grey picture of AO bytes, for references and for looking at.
demo::Image grey_image(const std::vector<uint8_t>& values, uint32_t width, uint32_t height);

}  // namespace vorla::effects::testing

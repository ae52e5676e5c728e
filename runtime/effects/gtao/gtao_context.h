#pragma once
// The Vulkan side of one ambient-occlusion evaluation: the compute
// pipelines, descriptor sets, working images, parameter blocks and
// timestamp queries that one scene-resource slot of the renderer owns, and
// the recording of the kernels into a frame's command buffer.
//
// Runs on the renderer's consumer thread with the renderer's device and its
// graphics queue family, which must support compute. Construction throws;
// configure and record answer false with their log line.

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/effects/gtao/gtao_rules.h"
#include "runtime/effects/gtao/gtao_temporal_rules.h"
#include "runtime/vk/vulkan_api.h"

namespace vorla {
struct VulkanDispatch;
}  // namespace vorla

namespace vorla::effects {

// One working image with its views and the layout it was last moved to.
struct GtaoImage {
  VkImage image = VK_NULL_HANDLE;
  VkImageView sampled_view = VK_NULL_HANDLE;  // every mip
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mips = 0;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::vector<VkImageView> storage_views;  // one per mip
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// A0-A6 at AO resolution, F0-F4 at full resolution (only above divisor 1).
enum GtaoImageIndex : uint32_t { kA0, kA1, kA2, kA3, kA4, kA5, kA6, kF0, kF1, kF2, kF3, kF4, kGtaoImageCount };

inline constexpr uint32_t kGtaoPipelineCount = 19;
inline constexpr uint32_t kGtaoDescriptorSetCount = 12;
// Prepare, depth levels, normals, occlusion, denoise, smoothing, upsample.
inline constexpr uint32_t kGtaoTimingGroups = 7;

struct GtaoTimings {
  std::array<double, kGtaoTimingGroups> milliseconds{};
  bool valid = false;
};

class GtaoContext {
 public:
  // Throws std::invalid_argument "GTAO device context" for a null handle and
  // std::runtime_error for every other failure (logged where Vulkan failed).
  GtaoContext(const VulkanDispatch& api, VkPhysicalDevice physical, VkDevice device, uint32_t queue_family);
  // The caller has waited for every frame that used the context.
  ~GtaoContext();
  GtaoContext(const GtaoContext&) = delete;
  GtaoContext& operator=(const GtaoContext&) = delete;

  // Validates the scene, (re)creates the working images when the padded
  // sizes or the divisor change, and writes both parameter blocks. Never
  // throws; a refusal keeps the previous images.
  bool configure(const GtaoSceneParams& scene);

  // Records one evaluation outside any render pass. `depth` is the scene's
  // depth attachment as a sampled view in `depth_layout` (depth-stencil
  // read-only, depth-stencil attachment or general); `supplied_normals` is
  // the authored-normal attachment or null. Throws on a Vulkan failure.
  bool record_gtao(VkCommandBuffer command, VkImageView depth, VkImageLayout depth_layout, uint32_t samples,
                   VkImageView supplied_normals);

  // The durations of the last recorded evaluation's seven groups, read
  // without waiting; invalid while not ready or without timestamps.
  GtaoTimings read_gtao_timings();

  // The images the composition samples.
  const GtaoImage& final_ao_image() const;
  const GtaoImage& view_depth_image() const;
  const GtaoImage& normals_image() const;
  const GtaoImage& supplied_normal_image() const;
  const GtaoImage& image(GtaoImageIndex index) const { return images_[index]; }

  bool configured() const { return configured_; }
  uint32_t timestamp_bits() const { return timestamp_bits_; }
  uint64_t uniform_stride() const { return stride_; }
  const GtaoExtents& extents() const { return extents_; }
  // The parameter blocks as the kernels will read them.
  const GtaoParamsBlock& ao_block() const;
  const GtaoParamsBlock& full_block() const;

#if VORLA_TEST_SEAMS
  // Contexts made afterwards take these timestamp bits in place of the
  // queue family's; a negative value restores the queried ones.
  static void override_timestamp_bits_for_testing(int64_t bits);
  // While set, constructing a context throws before touching the device.
  static void fail_creation_for_testing(bool fail);
#endif

 private:
  void initialize();
  void create_pipelines();
  void release() noexcept;
  void destroy_image(GtaoImage& image) noexcept;
  void create_gtao_image(GtaoImage& image, VkFormat format, uint32_t mips, uint32_t width, uint32_t height);
  void rebuild_images(const GtaoExtents& extents);
  void write_blocks(const GtaoSceneParams& ao, const GtaoSceneParams& full);
  GtaoParamsBlock& mapped_block(uint32_t which) const;
  void write_descriptor_sets(VkImageView depth, VkImageLayout depth_layout, VkImageView supplied_normals);
  void transition(VkCommandBuffer command, GtaoImageIndex index, VkImageLayout layout);
  void dispatch(VkCommandBuffer command, uint32_t pipeline, uint32_t set, uint32_t groups_x, uint32_t groups_y);
  void timestamp(VkCommandBuffer command, uint32_t query);
  [[noreturn]] void vulkan_failure(const char* operation, VkResult result) const;

  const VulkanDispatch& api_;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  PFN_vkCreateComputePipelines create_compute_pipelines_ = nullptr;
  PFN_vkCmdDispatch cmd_dispatch_ = nullptr;
  PFN_vkCreateQueryPool create_query_pool_ = nullptr;
  PFN_vkDestroyQueryPool destroy_query_pool_ = nullptr;
  PFN_vkCmdResetQueryPool cmd_reset_query_pool_ = nullptr;
  PFN_vkCmdWriteTimestamp cmd_write_timestamp_ = nullptr;
  PFN_vkGetQueryPoolResults get_query_pool_results_ = nullptr;
  VkPhysicalDeviceMemoryProperties memory_properties_{};
  float timestamp_period_ = 0.0f;
  uint32_t timestamp_bits_ = 0;

  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  std::array<VkDescriptorSet, kGtaoDescriptorSetCount> sets_{};
  std::array<VkPipeline, kGtaoPipelineCount> pipelines_{};
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkQueryPool query_pool_ = VK_NULL_HANDLE;
  VkBuffer uniform_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory uniform_memory_ = VK_NULL_HANDLE;
  void* uniform_mapped_ = nullptr;
  uint64_t stride_ = 256;

  std::array<GtaoImage, kGtaoImageCount> images_{};
  GtaoSceneParams ao_scene_{};
  GtaoSceneParams full_scene_{};
  GtaoExtents extents_{};
  bool configured_ = false;
  bool recorded_ = false;
};

// The final AO and view-depth images of the last configuration, as the
// temporal resolve takes them.
GtaoImageRef gtao_final_image(const GtaoContext& context);
GtaoImageRef gtao_depth_image(const GtaoContext& context);

}  // namespace vorla::effects

#pragma once
// Temporal ambient occlusion on the renderer's Vulkan device: the history a
// render target keeps over frames and the resolver that, once per scene,
// blends the history into the spatial AO term and writes the AO image the
// composite samples.
//
// Runs on the renderer's consumer thread. Creation throws a runtime error
// naming the step that failed; a resolve refuses input by answering false.

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/effects/gtao/gtao_temporal_rules.h"
#include "runtime/vk/vulkan_api.h"

namespace vorla {
struct VulkanDispatch;
}  // namespace vorla

namespace vorla::effects {

// One history or output image and the layout it was last moved to.
struct GtaoTemporalImage {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_count = 0;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// The device a history or resolver was made for.
struct GtaoDeviceIdentity {
  const VulkanDispatch* api = nullptr;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t queue_family = 0;

  bool operator==(const GtaoDeviceIdentity&) const = default;
};

// A render target's accumulated AO. Shared between the renderer's cache and
// the resolver that last used it.
class GtaoTemporalHistory {
 public:
  struct Impl {
    // Two history images used in turn, at one size: `current` is written
    // by the next resolve, the other holds the previous frame.
    struct Generation {
      GtaoDeviceIdentity identity;
      std::array<GtaoTemporalImage, 2> images{};
      uint32_t width = 0;
      uint32_t height = 0;
      uint32_t current = 0;
      uint8_t valid = 0;
      GtaoTemporalParams previous;

      explicit Generation(const GtaoDeviceIdentity& owner);
      ~Generation();
      Generation(const Generation&) = delete;
      Generation& operator=(const Generation&) = delete;
    };
    GtaoDeviceIdentity identity;
    std::shared_ptr<Generation> generation;
  };

  GtaoTemporalHistory(const VulkanDispatch& api, VkPhysicalDevice physical, VkDevice device, uint32_t queue_family);
  Impl& impl() { return impl_; }
  const Impl& impl() const { return impl_; }

 private:
  Impl impl_;
};

// Clears the history's validity, so its next resolve starts again.
void invalidate_gtao_history(GtaoTemporalHistory& history);

struct GtaoTemporalTiming {
  double milliseconds = 0.0;
  bool valid = false;
};

// The capture counters summed over every workgroup, in the order clear,
// no_history, outside, missing_history, accepted, mature, age_sum.
struct GtaoTemporalStats {
  std::array<uint64_t, kGtaoTemporalDiagnosticCounters> totals{};
  bool valid = false;
};

struct GtaoTemporalInputs {
  GtaoImageRef ao;     // R32_UINT, 0..255
  GtaoImageRef depth;  // R32_SFLOAT view depth
};

class GtaoTemporalResolver {
 public:
  GtaoTemporalResolver(const VulkanDispatch& api, VkPhysicalDevice physical, VkDevice device, uint32_t queue_family);
  // The caller has made sure the GPU no longer uses the resolver's objects.
  ~GtaoTemporalResolver();
  GtaoTemporalResolver(const GtaoTemporalResolver&) = delete;
  GtaoTemporalResolver& operator=(const GtaoTemporalResolver&) = delete;

  // Records the resolve into `command`, outside any render pass, after the
  // inputs were written and before the output is sampled. False (nothing
  // recorded, the history made invalid) when the input is refused. Without
  // a history the resolver's own default one is used.
  bool resolve_gtao_temporal(VkCommandBuffer command, const GtaoTemporalInputs& inputs,
                             const GtaoTemporalParams& params, const std::shared_ptr<GtaoTemporalHistory>& history);

  // The AO image of the last resolve (shader-read-only afterwards).
  GtaoImageRef gtao_temporal_output() const;
  void invalidate_gtao_temporal();
  void release_gtao_temporal_history();
  bool gtao_history_was_valid() const { return history_used_ != 0; }

  // Read once the frame that recorded the resolve has retired.
  GtaoTemporalTiming read_gtao_temporal_timing();
  GtaoTemporalStats summarize_gtao_temporal_stats();

  uint64_t frames() const { return frames_; }
  uint64_t resets() const { return resets_; }
  // The history images of the current generation, for inspection.
  const GtaoTemporalHistory::Impl::Generation* current_generation() const { return generation_.get(); }

#if VORLA_TEST_SEAMS
  // While set, creating a resolver throws before touching the device.
  static void fail_creation_for_testing(bool fail);
#endif

 private:
  void initialize();
  void release() noexcept;
  void ensure_diagnostic_buffer(uint64_t bytes);
  void create_temporal_image(GtaoTemporalImage& record, VkFormat format, uint32_t width, uint32_t height,
                             uint32_t mip_count);
  void destroy_temporal_image(GtaoTemporalImage& record) noexcept;
  void transition_temporal_image(VkCommandBuffer command, GtaoTemporalImage& record, VkImageLayout layout);
  void write_descriptors(const GtaoTemporalInputs& inputs, const GtaoTemporalImage& previous,
                         const GtaoTemporalImage& current);
  void refuse(GtaoTemporalHistory::Impl::Generation* generation, const char* why);

  const VulkanDispatch& api_;
  GtaoDeviceIdentity identity_;
  PFN_vkCreateComputePipelines create_compute_pipelines_ = nullptr;
  PFN_vkCmdDispatch cmd_dispatch_ = nullptr;
  PFN_vkCreateQueryPool create_query_pool_ = nullptr;
  PFN_vkDestroyQueryPool destroy_query_pool_ = nullptr;
  PFN_vkCmdResetQueryPool cmd_reset_query_pool_ = nullptr;
  PFN_vkCmdWriteTimestamp cmd_write_timestamp_ = nullptr;
  PFN_vkGetQueryPoolResults get_query_pool_results_ = nullptr;
  float timestamp_period_ = 0.0f;
  uint32_t timestamp_bits_ = 0;
  VkPhysicalDeviceMemoryProperties memory_properties_{};
  VkQueryPool query_pool_ = VK_NULL_HANDLE;
  uint8_t timing_recorded_ = 0;

  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkBuffer uniform_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory uniform_memory_ = VK_NULL_HANDLE;
  void* uniform_mapped_ = nullptr;
  VkBuffer diagnostic_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory diagnostic_memory_ = VK_NULL_HANDLE;
  void* diagnostic_mapped_ = nullptr;
  uint64_t diagnostic_capacity_ = 0;
  uint32_t diagnostic_groups_ = 0;

  GtaoTemporalImage output_;
  uint8_t history_used_ = 0;
  uint64_t resets_ = 0;
  uint64_t frames_ = 0;
  std::shared_ptr<GtaoTemporalHistory> default_history_;
  std::shared_ptr<GtaoTemporalHistory> history_;
  std::shared_ptr<GtaoTemporalHistory::Impl::Generation> generation_;
};

// Throws the initialisation failure's runtime error.
std::unique_ptr<GtaoTemporalResolver> create_gtao_temporal_resolver(const VulkanDispatch& api,
                                                                    VkPhysicalDevice physical, VkDevice device,
                                                                    uint32_t queue_family);

}  // namespace vorla::effects

#pragma once
// Composes an ambient-occlusion evaluation into the scene: inside the
// scene's render pass a full-screen triangle multiplies the colour
// attachment by the AO term (view 0), or shows a debug picture (views 1 to
// 4: AO, view depth, normals, authored-normal coverage) with blending off.
// One composite per scene-resource slot; pipelines are made on first use
// per (debug, sample count, render pass) and live as long as the composite.

#include <cstdint>
#include <map>
#include <tuple>

#include "runtime/vk/vulkan_api.h"

namespace vorla {
struct VulkanDispatch;
}  // namespace vorla

namespace vorla::effects {

class GtaoContext;
struct GtaoImage;

class GtaoComposite {
 public:
  // Throws std::runtime_error, logged, when a Vulkan object cannot be made.
  GtaoComposite(VkDevice device, const VulkanDispatch& api);
  ~GtaoComposite();
  GtaoComposite(const GtaoComposite&) = delete;
  GtaoComposite& operator=(const GtaoComposite&) = delete;

  VkDescriptorSet descriptor_set() const { return set_; }
  VkPipelineLayout pipeline_layout() const { return pipeline_layout_; }
  // The pipeline of the key, made and logged on first use; throws on failure.
  VkPipeline pipeline(bool debug, uint32_t samples, VkRenderPass render_pass);
  size_t pipeline_count() const { return pipelines_.size(); }

  const VulkanDispatch& api() const { return api_; }
  VkDevice device() const { return device_; }

 private:
  void release() noexcept;
  [[noreturn]] void failure(const char* operation, VkResult result) const;

  const VulkanDispatch& api_;
  VkDevice device_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkShaderModule vertex_ = VK_NULL_HANDLE;
  VkShaderModule fragment_ = VK_NULL_HANDLE;
  std::map<std::tuple<bool, uint32_t, VkRenderPass>, VkPipeline> pipelines_;

  friend void bind_gtao_composite_inputs(VkCommandBuffer, GtaoComposite&, const GtaoContext&, const GtaoImage*);
};

// Points the composite's set at the context's images and `ao_image` (when
// given, in place of the context's final AO image), all in the
// shader-read layout, and records the compute-to-fragment barrier.
void bind_gtao_composite_inputs(VkCommandBuffer command, GtaoComposite& composite, const GtaoContext& context,
                                const GtaoImage* ao_image);

// Draws the composite into the open render pass; `clear_view_depth` is the
// view depth of the clear, whose pixels stay untouched.
void draw_gtao_composite(VkCommandBuffer command, GtaoComposite& composite, VkRenderPass render_pass,
                         uint32_t samples, uint32_t width, uint32_t height, float strength, float clear_view_depth,
                         uint32_t view);

// The set the renderer's replayed draws bind to sample AO themselves.
inline VkDescriptorSet gtao_composite_descriptor_set(const GtaoComposite& composite) {
  return composite.descriptor_set();
}

}  // namespace vorla::effects

#pragma once
// The Vulkan state of one sun caster capture: a frame slot keeps a short
// list of these passes and takes them in order every frame, so the n-th
// capture of a frame reuses the n-th pass of its slot, whose GPU work the
// slot's fence has retired. A pass keeps its images, framebuffer, modules,
// layouts, pools, samplers and pipelines until the renderer session ends.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "runtime/effects/sun/depth_diagnostic_batch.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

struct PrimitiveRenderer::SunGpuPass {
  // The key of an alpha-tested caster's descriptor set.
  struct AlphaSetKey {
    uint64_t image = 0;  // the alpha image's identity
    SamplerKey sampler;
  };
  struct AlphaSetKeyLess {
    bool operator()(const AlphaSetKey& a, const AlphaSetKey& b) const;
  };

  // Bound to the renderer's table and device, which outlive every pass.
  SunGpuPass(const VulkanDispatch& dispatch, VkDevice device);
  // Destroys every pipeline, the pipeline layout, the alpha pool and set
  // layout, the clip pool and set layout, every sampler and the two modules,
  // in that order, then releases the framebuffer binding and the images.
  ~SunGpuPass();
  SunGpuPass(const SunGpuPass&) = delete;
  SunGpuPass& operator=(const SunGpuPass&) = delete;

  const VulkanDispatch* dispatch;
  VkDevice device;
  VkShaderModule vertex_module = VK_NULL_HANDLE;
  VkShaderModule fragment_module = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;  // alpha set, clip set, 104-byte push block
  VkDescriptorSetLayout alpha_set_layout = VK_NULL_HANDLE;
  VkDescriptorPool alpha_pool = VK_NULL_HANDLE;
  VkDescriptorSetLayout clip_set_layout = VK_NULL_HANDLE;
  VkDescriptorPool clip_pool = VK_NULL_HANDLE;
  std::vector<VkPipeline> pipelines;  // every pipeline created
  std::vector<VkSampler> samplers;    // every sampler created
  std::map<SamplerKey, VkSampler, SamplerKeyLess> sampler_map;
  std::map<AlphaSetKey, VkDescriptorSet, AlphaSetKeyLess> alpha_sets;  // for one capture
  std::vector<DepthDiagnosticBatch> saved_batches;  // the previous capture's, in capture order
  std::shared_ptr<ImageResource> receiver_plane;
  std::shared_ptr<ImageResource> depth;
  std::shared_ptr<ImageResource> correction;
  uint8_t planes = 0;             // the images were made with receiver planes
  uint8_t correction_wanted = 0;  // and with receiver correction
  // Its deleter destroys the framebuffer with the pass's device.
  std::shared_ptr<AttachmentBinding> receiver_framebuffer;
};

namespace sun {

// A shader module of `code` (SPIR-V words); throws std::runtime_error "Sun
// diagnostic shader" on any failure.
VkShaderModule create_sun_shader_module(const VulkanDispatch& dispatch, VkDevice device,
                                        std::span<const uint32_t> code);

}  // namespace sun
}  // namespace vorla::vk

#pragma once
// The graphics pipeline of a full-screen pass: one triangle its vertex
// shader makes without vertex input, drawn over one colour attachment with
// no depth test, no culling, and the viewport and scissor set when drawing.

#include "runtime/vk/vulkan_api.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::vk {

struct FullscreenPipelineDescription {
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule fragment = VK_NULL_HANDLE;
  const VkSpecializationInfo* fragment_specialization = nullptr;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  // Multiplies the attachment's colour by the shader's and keeps its alpha;
  // otherwise the shader's output replaces the channels of `write_mask`.
  bool multiply = false;
  VkColorComponentFlags write_mask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                     VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
};

// Makes the pipeline into `made`; on failure `made` stays null and the
// driver's result is answered.
VkResult create_fullscreen_pipeline(const VulkanDispatch& api, VkDevice device,
                                    const FullscreenPipelineDescription& description, VkPipeline& made);

}  // namespace vorla::vk

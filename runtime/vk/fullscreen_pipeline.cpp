/*
 * Builds a graphics pipeline for a full-screen pass from the few choices in the description, with
 * the rest of the state fixed here. The state structs are locals that the create info points to,
 * so they must all live until vkCreateGraphicsPipelines returns. The caller keeps ownership of the
 * modules, layout and render pass, and takes ownership of the pipeline made.
 */
#include "runtime/vk/fullscreen_pipeline.h"

namespace vorla::vk {

VkResult create_fullscreen_pipeline(const VulkanDispatch& api, VkDevice device,
                                    const FullscreenPipelineDescription& description, VkPipeline& made) {
  VkPipelineShaderStageCreateInfo stages[2];
  for (VkPipelineShaderStageCreateInfo& stage : stages) {
    // The array starts uninitialised, so each element is assigned whole before single fields are
    // set.
    stage = make_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    stage.pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = description.vertex;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = description.fragment;
  stages[1].pSpecializationInfo = description.fragment_specialization;

  auto input =
      make_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  auto assembly =
      make_struct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  auto viewport = make_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  // Vulkan wants the counts here even though the rectangles themselves are dynamic.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  auto raster =
      make_struct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  // Line width is not dynamic here, and Vulkan requires 1.0 unless the wide lines feature is on,
  // even when only triangles are drawn.
  raster.lineWidth = 1.0f;
  auto multisample =
      make_struct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  // Must agree with the sample count of the subpass the pipeline is used in.
  multisample.rasterizationSamples = description.samples;
  auto depth =
      make_struct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = description.write_mask;
  // The blend computes 0 * source + target * source: a target of 0.5 under a shader output of 0.25
  // becomes 0.125. The write mask set here replaces the description's, so write_mask has no effect
  // when multiplying.
  if (description.multiply) {
    attachment.blendEnable = VK_TRUE;
    attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    attachment.dstColorBlendFactor = VK_BLEND_FACTOR_SRC_COLOR;
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
  }
  auto blend = make_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  // Has to equal the number of colour attachments in subpass 0 of the render pass.
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  // Both must be set in the command buffer before the draw; in return one pipeline serves targets
  // of any size.
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto dynamic = make_struct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;

  auto info = make_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = description.layout;
  info.renderPass = description.render_pass;
  // The old value is overwritten without being destroyed, so `made` must not hold the only handle
  // to a live pipeline.
  made = VK_NULL_HANDLE;
  const VkResult result = api.vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &made);
  // Any result but VK_SUCCESS counts as failure, positive codes included; a handle that came with
  // one is destroyed, so a non-null `made` means success.
  if (result != VK_SUCCESS && made != VK_NULL_HANDLE) {
    api.vkDestroyPipeline(device, made, nullptr);
    made = VK_NULL_HANDLE;
  }
  return result;
}

}  // namespace vorla::vk

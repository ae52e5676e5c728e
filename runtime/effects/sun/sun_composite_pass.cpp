#include "runtime/effects/sun/sun_composite_pass.h"

#include <span>
#include <stdexcept>

#include "runtime/effects/sun/sun_block.h"
#include "runtime/effects/sun/sun_capture_internal.h"

namespace vorla::vk {
namespace {

#include "sun_composite_atlas.spv.inc"
#include "sun_composite_separate.spv.inc"
#include "sun_composite_vertex.spv.inc"

using Pass = PrimitiveRenderer::SunCompositePass;

VkShaderModule create_module(const VulkanDispatch& api, VkDevice device, std::span<const uint32_t> words) {
  auto info = make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  info.codeSize = words.size_bytes();
  info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  throw_if_failed(api.vkCreateShaderModule(device, &info, nullptr, &module), "Sun composite shader");
  return module;
}

}  // namespace

PrimitiveRenderer::SunCompositePass::SunCompositePass(const VulkanDispatch& api, VkDevice device, bool atlas)
    : SunDeviceObject(api, device), atlas(atlas) {
  try {
    VkDescriptorSetLayoutBinding bindings[kBindingCount] = {};
    for (uint32_t i = 0; i < kBindingCount; ++i) {
      bindings[i].binding = i;
      bindings[i].descriptorType = i == kSunBlock || i == kModelBlock ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                                      : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      bindings[i].descriptorCount = i == kSunDepth && !atlas ? 4 : 1;
      bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    auto layout_info =
        make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    layout_info.bindingCount = kBindingCount;
    layout_info.pBindings = bindings;
    throw_if_failed(api.vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &set_layout),
                    "Sun composite descriptor layout");

    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, pool_samplers(atlas)},
                                           {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * kStages}};
    auto pool_info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = kStages;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    throw_if_failed(api.vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool),
                    "Sun composite descriptor pool");

    const std::array<VkDescriptorSetLayout, kStages> layouts{set_layout, set_layout, set_layout};
    auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocate.descriptorPool = descriptor_pool;
    allocate.descriptorSetCount = kStages;
    allocate.pSetLayouts = layouts.data();
    throw_if_failed(api.vkAllocateDescriptorSets(device, &allocate, sets.data()), "Sun composite descriptors");

    const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
    auto pipeline_info = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pipeline_info.setLayoutCount = 1;
    pipeline_info.pSetLayouts = &set_layout;
    pipeline_info.pushConstantRangeCount = 1;
    pipeline_info.pPushConstantRanges = &push;
    throw_if_failed(api.vkCreatePipelineLayout(device, &pipeline_info, nullptr, &pipeline_layout),
                    "Sun composite pipeline layout");

    sampler = create_texel_sampler(api, device, "Sun composite sampler");
    vertex_module = create_module(api, device, k_sun_composite_vertex);
    fragment_module = create_module(api, device, atlas ? std::span<const uint32_t>(k_sun_composite_atlas)
                                                       : std::span<const uint32_t>(k_sun_composite_separate));
  } catch (...) {
    destroy();
    throw;
  }
}

PrimitiveRenderer::SunCompositePass::~SunCompositePass() { destroy(); }

void PrimitiveRenderer::SunCompositePass::destroy() noexcept {
  for (const auto& [key, made] : pipelines) api->vkDestroyPipeline(device, made, nullptr);
  pipelines.clear();
  if (fragment_module != VK_NULL_HANDLE) api->vkDestroyShaderModule(device, fragment_module, nullptr);
  if (vertex_module != VK_NULL_HANDLE) api->vkDestroyShaderModule(device, vertex_module, nullptr);
  if (sampler != VK_NULL_HANDLE) api->vkDestroySampler(device, sampler, nullptr);
  if (pipeline_layout != VK_NULL_HANDLE) api->vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  if (descriptor_pool != VK_NULL_HANDLE) api->vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
  if (set_layout != VK_NULL_HANDLE) api->vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  fragment_module = vertex_module = VK_NULL_HANDLE;
  sampler = VK_NULL_HANDLE;
  pipeline_layout = VK_NULL_HANDLE;
  descriptor_pool = VK_NULL_HANDLE;
  set_layout = VK_NULL_HANDLE;
}

VkPipeline PrimitiveRenderer::SunCompositePass::pipeline(VkRenderPass render_pass, bool apply,
                                                         bool native_receiver_mode) {
  const PipelineKey key{reinterpret_cast<uint64_t>(render_pass), static_cast<uint8_t>(apply ? 1 : 0),
                        static_cast<uint8_t>(native_receiver_mode ? 1 : 0)};
  const auto found = pipelines.find(key);
  if (found != pipelines.end()) return found->second;
  if (pipelines.size() == kMaxPipelines) throw std::runtime_error("Sun composite pipeline budget");

  const uint32_t mode = key.native_receiver_mode;
  const VkSpecializationMapEntry entry{0, 0, 4};
  const VkSpecializationInfo specialization{1, &entry, sizeof(mode), &mode};
  VkPipelineShaderStageCreateInfo stages[2];
  for (VkPipelineShaderStageCreateInfo& stage : stages) {
    stage = make_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    stage.pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_module;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_module;
  stages[1].pSpecializationInfo = &specialization;

  auto input =
      make_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  auto assembly =
      make_struct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  auto viewport = make_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  auto raster =
      make_struct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  auto multisample =
      make_struct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  auto depth =
      make_struct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  VkPipelineColorBlendAttachmentState blend{};
  if (apply) {
    // destination x source on colour, destination alpha kept
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_SRC_COLOR;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
  } else {
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
  }
  auto colors =
      make_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  colors.attachmentCount = 1;
  colors.pAttachments = &blend;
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
  info.pColorBlendState = &colors;
  info.pDynamicState = &dynamic;
  info.layout = pipeline_layout;
  info.renderPass = render_pass;
  VkPipeline made = VK_NULL_HANDLE;
  const VkResult result = api->vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &made);
  if (result != VK_SUCCESS) {
    if (made != VK_NULL_HANDLE) api->vkDestroyPipeline(device, made, nullptr);
    throw std::runtime_error("Sun composite pipeline");
  }
  pipelines.emplace(key, made);
  return made;
}

}  // namespace vorla::vk

#pragma once
// Vulkan pieces the ambient-occlusion context and composite both make.

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "runtime/vk/vulkan_api.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::effects {

// Non-dispatchable handles are pointers on 64-bit targets and integers on
// 32-bit ones; images travel between the effect's parts as 64-bit values.
template <class Handle>
uint64_t handle_value(Handle handle) {
  if constexpr (std::is_pointer_v<Handle>) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  } else {
    return static_cast<uint64_t>(handle);
  }
}

template <class Handle>
Handle handle_from_value(uint64_t value) {
  if constexpr (std::is_pointer_v<Handle>) {
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(value));
  } else {
    return static_cast<Handle>(value);
  }
}

// What every working and history image of the effect is used for: written by
// the kernels, sampled by the next ones, copied out by diagnostics.
inline constexpr VkImageUsageFlags kGtaoImageUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// A single-sampled, optimally tiled 2D image of the effect, undefined at first.
inline VkImageCreateInfo gtao_image_info(VkFormat format, uint32_t width, uint32_t height, uint32_t mips) {
  auto info = vk::make_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = mips;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = kGtaoImageUsage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  return info;
}

// Nearest texels and mips, clamped to the edge, over the five depth levels;
// the kernels and the composite read exact texels with it.
inline VkSamplerCreateInfo gtao_point_sampler_info() {
  auto info = vk::make_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  info.magFilter = VK_FILTER_NEAREST;
  info.minFilter = VK_FILTER_NEAREST;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.minLod = 0.0f;
  info.maxLod = 4.0f;
  return info;
}

inline VkResult create_shader_module(const VulkanDispatch& api, VkDevice device, std::span<const uint32_t> words,
                                     VkShaderModule& out) {
  auto info = vk::make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  info.codeSize = words.size_bytes();
  info.pCode = words.data();
  return api.vkCreateShaderModule(device, &info, nullptr, &out);
}

// One descriptor of a type at a binding of a compute kernel's set.
struct GtaoBindingPlan {
  uint32_t binding;
  VkDescriptorType type;
};

inline VkResult create_compute_set_layout(const VulkanDispatch& api, VkDevice device,
                                          std::span<const GtaoBindingPlan> plan, VkDescriptorSetLayout& out) {
  std::vector<VkDescriptorSetLayoutBinding> bindings(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    bindings[i].binding = plan[i].binding;
    bindings[i].descriptorType = plan[i].type;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  auto info = vk::make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  return api.vkCreateDescriptorSetLayout(device, &info, nullptr, &out);
}

// The first memory type the requirement allows whose flags hold all of
// `required`; UINT32_MAX when there is none.
inline uint32_t find_gtao_memory_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t allowed,
                                      VkMemoryPropertyFlags required) {
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & required) == required) return i;
  }
  return UINT32_MAX;
}

// A pipeline layout of one descriptor set and one push-constant range.
inline VkResult create_pipeline_layout(const VulkanDispatch& api, VkDevice device, VkDescriptorSetLayout set_layout,
                                       const VkPushConstantRange& push, VkPipelineLayout& out) {
  auto info = vk::make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  info.setLayoutCount = 1;
  info.pSetLayouts = &set_layout;
  info.pushConstantRangeCount = 1;
  info.pPushConstantRanges = &push;
  return api.vkCreatePipelineLayout(device, &info, nullptr, &out);
}

}  // namespace vorla::effects

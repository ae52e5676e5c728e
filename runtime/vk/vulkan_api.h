#pragma once
// Vulkan's types and constants without its prototypes: the runtime never links
// against a loader and calls Vulkan only through resolved entry points.
// Include this (not vulkan.h) from Vulkan-facing units only.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

namespace vorla::vk {

// A zeroed Vulkan record with its structure type set.
template <class T>
T make_struct(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

}  // namespace vorla::vk

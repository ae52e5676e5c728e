#pragma once
// The base of the sun passes' Vulkan objects: the dispatch table and the
// device that made them, which their destructors use. Not copyable, since
// each owns handles.

#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::vk {

struct SunDeviceObject {
  SunDeviceObject(const VulkanDispatch& api, VkDevice device) : api(&api), device(device) {}
  SunDeviceObject(const SunDeviceObject&) = delete;
  SunDeviceObject& operator=(const SunDeviceObject&) = delete;

  const VulkanDispatch* api;
  VkDevice device;
};

}  // namespace vorla::vk

#pragma once
// The order in which the renderer tries the machine's Vulkan devices.
//
// For now the order follows the device type alone; the user's GPU
// preference joins the score when graphics discovery ranks devices.

#include <cstdint>
#include <vector>

#include "runtime/vk/vulkan_api.h"

namespace vorla {
struct VulkanDispatch;
}  // namespace vorla

namespace vorla::startup {

// Discrete 300, integrated 200, virtual 100, CPU -10000, anything else 0.
int32_t vulkan_gpu_type_score(VkPhysicalDeviceType type);

// Reorders `devices` by score, highest first; equal scores keep their order.
void select_vulkan_gpu(const VulkanDispatch& api, VkInstance instance, std::vector<VkPhysicalDevice>& devices);

}  // namespace vorla::startup

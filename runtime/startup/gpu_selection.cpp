#include "runtime/startup/gpu_selection.h"

#include <algorithm>
#include <utility>

#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::startup {

int32_t vulkan_gpu_type_score(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 300;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 200;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 100;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return -10000;
    default: return 0;
  }
}

void select_vulkan_gpu(const VulkanDispatch& api, VkInstance, std::vector<VkPhysicalDevice>& devices) {
  std::vector<std::pair<int32_t, VkPhysicalDevice>> scored;
  scored.reserve(devices.size());
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties properties{};
    api.vkGetPhysicalDeviceProperties(device, &properties);
    scored.emplace_back(vulkan_gpu_type_score(properties.deviceType), device);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < scored.size(); ++i) devices[i] = scored[i].second;
}

}  // namespace vorla::startup

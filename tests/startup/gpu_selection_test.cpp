// The order of Vulkan devices by type.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/startup/gpu_selection.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::startup {
namespace {

// Checks that select_vulkan_gpu reorders a device list by type, without a Vulkan driver. The
// dispatch table gets one function, device_properties, which looks the type up through g_types, so
// the test must point g_types at its map before the call. The handles are small numbers that serve
// as map keys and are not real objects.
std::map<VkPhysicalDevice, VkPhysicalDeviceType>* g_types = nullptr;

void VKAPI_CALL device_properties(VkPhysicalDevice device, VkPhysicalDeviceProperties* properties) {
  *properties = {};
  properties->deviceType = g_types->at(device);
}

VkPhysicalDevice handle(uintptr_t value) { return reinterpret_cast<VkPhysicalDevice>(value); }

TEST(GpuSelection, OrdersByDeviceTypeAndKeepsListOrderAmongEquals) {
  std::map<VkPhysicalDevice, VkPhysicalDeviceType> types = {
      {handle(1), VK_PHYSICAL_DEVICE_TYPE_CPU},          {handle(2), VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU},
      {handle(3), VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}, {handle(4), VK_PHYSICAL_DEVICE_TYPE_OTHER},
      {handle(5), VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU},  {handle(6), VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU},
  };
  g_types = &types;
  VulkanDispatch api;
  api.vkGetPhysicalDeviceProperties = device_properties;
  std::vector<VkPhysicalDevice> devices = {handle(1), handle(2), handle(3), handle(4), handle(5), handle(6)};
  select_vulkan_gpu(api, VK_NULL_HANDLE, devices);
  // Discrete 3 and 6 lead in their input order, then integrated 2, virtual 5, other 4 and CPU 1.
  EXPECT_EQ(devices, (std::vector<VkPhysicalDevice>{handle(3), handle(6), handle(2), handle(5), handle(4), handle(1)}));
  g_types = nullptr;
}

}  // namespace
}  // namespace vorla::startup

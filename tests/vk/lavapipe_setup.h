/*
 * Gives tests a working instance, presenter, device and queue on whatever driver is installed.
 * attach_lavapipe_instance fills the instance and the presenter; create_lavapipe_device takes
 * both, goes through physical_devices and fills a LavapipeDevice. The same VulkanDispatch runs
 * through every step and is loaded in stages, for the loader, the instance and the device, so the
 * second function works only after the first has succeeded. Neither destroys what it creates, so
 * the instance and the device are left to the caller.
 */
#pragma once
// The presenter on the machine's real Vulkan driver, set up in the
// renderer's order: instance extensions, instance, instance functions, a
// presenter on the target's window, then a device it admits. Failures are
// recorded as fatal test failures; callers check HasFatalFailure().

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/vk/vulkan_dispatch.h"
#include "runtime/vk/wsi_presenter.h"

namespace vorla::testing {

using LogText = std::function<std::string()>;

inline void attach_lavapipe_instance(VulkanDispatch& api, const PresentationTarget& target,
                                     VkInstance& instance,
                                     std::unique_ptr<WsiPresenter>& presenter,
                                     const LogText& log) {
  // The log is passed as a function because gtest evaluates the streamed part only on failure, so
  // it then holds what was written up to that point. An ASSERT returns from this helper alone,
  // leaving the later outputs unset.
  ASSERT_TRUE(api.load_loader()) << log();
  auto app = vk::make_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.apiVersion = VK_API_VERSION_1_1;
  auto info = vk::make_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  info.pApplicationInfo = &app;
  bool surface_maintenance1 = false;
  // This has to come before vkCreateInstance, which reads info. The flag it sets is handed on to
  // attach_instance, so the presenter knows what the instance was created with.
  ASSERT_TRUE(prepare_wsi_instance_extensions(api, info, surface_maintenance1)) << log();
  ASSERT_EQ(api.vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
  ASSERT_TRUE(api.load_instance_functions(instance)) << log();
  presenter = std::make_unique<WsiPresenter>(api);
  ASSERT_TRUE(presenter->attach_instance(instance, target, surface_maintenance1)) << log();
}

inline std::vector<VkPhysicalDevice> physical_devices(const VulkanDispatch& api,
                                                      VkInstance instance) {
  uint32_t count = 0;
  EXPECT_EQ(api.vkEnumeratePhysicalDevices(instance, &count, nullptr), VK_SUCCESS);
  std::vector<VkPhysicalDevice> physicals(count);
  EXPECT_EQ(api.vkEnumeratePhysicalDevices(instance, &count, physicals.data()), VK_SUCCESS);
  // The second call writes back how many handles it filled; if that is fewer than the first call
  // announced, the empty tail is cut off.
  physicals.resize(count);
  return physicals;
}

struct LavapipeDevice {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  // UINT32_MAX means that no family has been found, and the search in create_lavapipe_device
  // relies on it. Pass in a fresh structure: a family left from earlier would end the search at
  // once and be taken for the first admitted device.
  uint32_t family = UINT32_MAX;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
};

// A device with one queue on the first physical device the presenter admits,
// on its first graphics family that can present, attached to the presenter.
inline void create_lavapipe_device(VulkanDispatch& api, VkInstance instance,
                                   WsiPresenter& presenter, LavapipeDevice& out,
                                   const LogText& log) {
  // Declared outside the loop because the extensions prepared for the chosen device are needed
  // again at vkCreateDevice.
  auto device_info = vk::make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  for (VkPhysicalDevice physical : physical_devices(api, instance)) {
    if (!presenter.accept_physical_device(physical) ||
        !presenter.prepare_device_extensions(physical, device_info)) {
      continue;
    }
    uint32_t families = 0;
    api.vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> properties(families);
    api.vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, properties.data());
    // Stops at the first family that has both abilities. If family 0 only transfers and family 1
    // does graphics and can present, i = 1 is taken and later ones are not asked.
    for (uint32_t i = 0; i < families && out.family == UINT32_MAX; ++i) {
      if ((properties[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
          presenter.supports_present_queue(physical, i)) {
        out.family = i;
      }
    }
    // physical is set only together with a family, so an admitted device without a fitting family
    // is passed over, and a null physical after the loop means that none fitted.
    if (out.family != UINT32_MAX) {
      out.physical = physical;
      break;
    }
  }
  ASSERT_NE(out.physical, VK_NULL_HANDLE) << log();
  // Vulkan reads the priority through a pointer, so this variable has to live until vkCreateDevice
  // returns.
  const float priority = 1.0f;
  auto queue_info =
      vk::make_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue_info.queueFamilyIndex = out.family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  ASSERT_EQ(api.vkCreateDevice(out.physical, &device_info, nullptr, &out.device), VK_SUCCESS);
  ASSERT_TRUE(api.load_device_functions(out.device)) << log();
  // Index 0 is the only valid one, as a single queue was requested from the family.
  api.vkGetDeviceQueue(out.device, out.family, 0, &out.queue);
  ASSERT_TRUE(presenter.attach_device(out.device, out.queue, out.family)) << log();
}

}  // namespace vorla::testing

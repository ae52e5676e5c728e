#pragma once
// The order in which the Vulkan devices of the machine are tried, shared by
// the renderer's session and the capability query: the device type first,
// and a device whose identifier the user chose ahead of all others.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/vk/vulkan_api.h"

namespace vorla {
struct VulkanDispatch;
}  // namespace vorla

namespace vorla::startup {

// Discrete 300, integrated 200, virtual 100, CPU -10000, anything else 0.
int32_t vulkan_gpu_type_score(VkPhysicalDeviceType type);

// The type score plus 1000 when `identifier` is the one `preference` names.
// "auto" (exactly that word) names no device; an empty preference names a
// device whose identifier could not be read.
int32_t vulkan_gpu_score(VkPhysicalDeviceType type, const std::wstring& identifier, const std::wstring& preference);

// The device's UUID as 32 lowercase hexadecimal digits, high nibble first;
// empty when the instance has no vkGetPhysicalDeviceProperties2.
std::wstring vulkan_gpu_identifier(const VulkanDispatch& api, VkInstance instance, VkPhysicalDevice device);

// The staged choice when one was staged, else [Renderer] GPU, else "auto".
std::wstring read_renderer_gpu_preference();

// Replaces the process's staged GPU choice (the launcher's, the factory's or
// the probe's); later selections use it instead of the settings file.
void stage_launcher_gpu_preference(const std::wstring& preference);

// Reorders `devices` by score, highest first; equal scores keep their order.
void select_vulkan_gpu(const VulkanDispatch& api, VkInstance instance, std::vector<VkPhysicalDevice>& devices);

}  // namespace vorla::startup

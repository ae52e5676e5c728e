#pragma once
// A scriptable stand-in for a Vulkan driver behind a VulkanDispatch: it
// offers what a test sets, answers with the results a test chooses, and
// records what the code under test asked for. For the paths a real driver
// cannot be made to take; one instance at a time.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "runtime/vk/vulkan_api.h"
#define VK_USE_PLATFORM_WIN32_KHR
#include <vulkan/vulkan_win32.h>
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::testing {

struct FakeVulkan {
  FakeVulkan();
  ~FakeVulkan();
  FakeVulkan(const FakeVulkan&) = delete;
  FakeVulkan& operator=(const FakeVulkan&) = delete;

  // Fills `table` with this driver's entry points.
  void fill(VulkanDispatch& table);

  // What the driver offers.
  std::vector<std::string> instance_extensions{"VK_KHR_surface", "VK_KHR_win32_surface",
                                               "VK_KHR_get_surface_capabilities2"};
  std::vector<std::string> device_extensions{"VK_KHR_swapchain"};
  std::vector<std::string> missing_entries;  // names the resolvers refuse
  VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  uint32_t api_version = VK_API_VERSION_1_1;
  bool maintenance_feature = true;
  bool present_id_feature = true;
  bool present_wait_feature = true;
  VkSurfaceCapabilitiesKHR capabilities{};
  bool exclusive_supported = false;
  std::vector<VkSurfaceFormatKHR> formats{{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  std::vector<VkPresentModeKHR> present_modes{VK_PRESENT_MODE_FIFO_KHR};
  VkFormatFeatureFlags format_features = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
  uint32_t swapchain_image_count = 3;

  // Results to answer with.
  VkResult wait_result = VK_SUCCESS;         // vkWaitForFences
  std::vector<VkResult> wait_results;        // answered first, one per wait, before wait_result
  VkResult device_idle_result = VK_SUCCESS;  // vkDeviceWaitIdle
  VkResult capabilities_result = VK_SUCCESS;
  VkResult create_swapchain_result = VK_SUCCESS;
  VkResult create_fence_result = VK_SUCCESS;

  // Results of the per-frame present.
  VkResult acquire_result = VK_SUCCESS;
  VkResult reset_fences_result = VK_SUCCESS;
  VkResult queue_present_result = VK_SUCCESS;
  VkResult wait_for_present_result = VK_SUCCESS;
  VkResult acquire_exclusive_result = VK_SUCCESS;
  VkResult past_timing_result = VK_SUCCESS;
  HWND refused_surface_window = nullptr;  // surface creation on it answers VK_ERROR_INITIALIZATION_FAILED
  std::vector<VkPastPresentationTimingGOOGLE> past_timings;

  // What was asked.
  std::vector<std::string> features_chain;  // structure types linked into vkGetPhysicalDeviceFeatures2
  std::vector<VkFullScreenExclusiveEXT> exclusive_queries;  // per capabilities query, or -1 without the record
  std::vector<int> exclusive_capability_records;  // per capabilities query: 1 when the exclusive record was chained
  bool modes2_used = false;
  VkSwapchainCreateInfoKHR last_swapchain{};
  int last_swapchain_exclusive = -1;  // the exclusive record's setting at creation, -1 without one
  int swapchains_created = 0;
  int swapchains_destroyed = 0;
  int surfaces_destroyed = 0;
  std::vector<HWND> surface_windows;  // per surface creation, refused or not
  int fences_alive = 0;
  int semaphores_alive = 0;
  int pools_alive = 0;
  int fence_waits = 0;
  int device_idles = 0;
  int acquires = 0;
  int submits = 0;
  int presents = 0;
  int timed_presents = 0;  // presents that carried a present-times record
  std::vector<uint64_t> present_ids;  // from present-id records
  int present_waits = 0;
  uint64_t last_present_wait_timeout = UINT64_MAX;
  int past_timing_calls = 0;
  int exclusive_acquires = 0;
  int exclusive_releases = 0;
  int copies = 0;
  int blits = 0;
  int clears = 0;
  uint32_t next_image = 0;
  // A swapchain image, named by its swapchain and index.
  struct ImageUse {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    uint32_t index = 0;
    bool operator==(const ImageUse&) const = default;
  };
  std::vector<ImageUse> acquired_images;   // per acquire that handed out an image
  std::vector<ImageUse> presented_images;  // per present call
  int buffers_created = 0;
  int buffers_alive = 0;
  std::vector<uint8_t> host_memory;  // what a mapped allocation points at
  // Pipeline, layout, pool, sampler and shader module destructions, in call
  // order: the kind ("pipeline", "pipeline_layout", "descriptor_pool",
  // "set_layout", "sampler", "shader_module") and the handle.
  std::vector<std::pair<std::string, uint64_t>> destroyed;
  VkResult create_shader_module_result = VK_SUCCESS;
  int shader_modules_created = 0;
  // The bytes every pixel of a swapchain image holds when it is copied to a buffer.
  uint8_t image_pixel[4] = {10, 20, 30, 40};

  static FakeVulkan* current;
  uint64_t next_handle = 0x1000;
};

// The structure types of a device create info's pNext chain, in order.
std::vector<VkStructureType> chain_types(const void* next);

}  // namespace vorla::testing

/*
 * Answers Vulkan calls inside the test process from scripted fields, with no GPU or loader behind
 * them. Free functions with Vulkan signatures take results and lists from the current FakeVulkan
 * and write counters and call records back to it, which tests then read. Code under test reaches
 * them two ways: through members that fill() writes into the dispatch table, and by name through
 * the two proc-address functions, which search entries(). A FakeVulkan must therefore be
 * constructed first, fill the table next, and outlive the last call made through it.
 */
#include "tests/vk/fake_vulkan.h"

#include <algorithm>
#include <cstring>

namespace vorla::testing {
namespace {

// Dereferences without a check, so a FakeVulkan has to be alive for any entry point, teardown
// calls included. The presenter fixture meets this by resetting its presenter in TearDown, before
// its fake is destroyed.
FakeVulkan& fake() { return *FakeVulkan::current; }

// Handles are bare numbers from one counter shared by all kinds, so a fence and an image made here
// differ in value too. Nothing lies at that address, so a handle may be compared or recorded but
// not followed. The cast needs pointer-typed handles, as Vulkan's headers define them on 64-bit
// targets.
template <class T>
T new_handle() {
  return reinterpret_cast<T>(static_cast<uintptr_t>(fake().next_handle++));
}

// Follows Vulkan's two-call pattern: a null output asks for the size, a second call fetches the
// items. With three items and room for two, it copies two, sets the count to 2 and returns
// VK_INCOMPLETE; with room for five, it copies three, sets the count to 3 and returns VK_SUCCESS.
template <class T>
VkResult answer_list(const std::vector<T>& items, uint32_t* count, T* out) {
  if (out == nullptr) {
    *count = static_cast<uint32_t>(items.size());
    return VK_SUCCESS;
  }
  // On input the count is the caller's capacity, so it has to be read before it is overwritten
  // with the number copied.
  const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(items.size()));
  std::copy(items.begin(), items.begin() + n, out);
  *count = n;
  return n < items.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VkResult extension_list(const std::vector<std::string>& names, uint32_t* count, VkExtensionProperties* out) {
  // Value-initialised, so specVersion stays 0 and the name arrays start zeroed. Copying at most
  // one byte less than the array holds then leaves a terminator even when a name is cut.
  std::vector<VkExtensionProperties> list(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::strncpy(list[i].extensionName, names[i].c_str(), VK_MAX_EXTENSION_NAME_SIZE - 1);
  }
  return answer_list(list, count, out);
}

// The layer name is ignored: a query for a layer gets the same list as one for the driver itself.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_extensions(const char*, uint32_t* count,
                                                             VkExtensionProperties* out) {
  return extension_list(fake().instance_extensions, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL enumerate_device_extensions(VkPhysicalDevice, const char*, uint32_t* count,
                                                           VkExtensionProperties* out) {
  return extension_list(fake().device_extensions, count, out);
}

VKAPI_ATTR VkResult VKAPI_CALL create_win32_surface(VkInstance, const VkWin32SurfaceCreateInfoKHR* info,
                                                    const VkAllocationCallbacks*, VkSurfaceKHR* surface) {
  // Recorded before the refusal test, so surface_windows shows failed attempts as well as
  // successful ones, in call order. On refusal the caller's surface handle is left untouched.
  fake().surface_windows.push_back(info->hwnd);
  if (info->hwnd == fake().refused_surface_window) return VK_ERROR_INITIALIZATION_FAILED;
  *surface = new_handle<VkSurfaceKHR>();
  return VK_SUCCESS;
}
// Counts calls without looking at the handle, whereas the swapchain, fence and semaphore
// counterparts skip null ones.
VKAPI_ATTR void VKAPI_CALL destroy_surface(VkInstance, VkSurfaceKHR, const VkAllocationCallbacks*) {
  ++fake().surfaces_destroyed;
}

// Sets just the type, API version and name of the core properties; the remaining fields keep what
// the caller put there.
VKAPI_ATTR void VKAPI_CALL properties2(VkPhysicalDevice, VkPhysicalDeviceProperties2* properties) {
  properties->properties.deviceType = fake().device_type;
  properties->properties.apiVersion = fake().api_version;
  std::strcpy(properties->properties.deviceName, "stand-in device");
  for (auto* next = static_cast<VkBaseOutStructure*>(properties->pNext); next != nullptr; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES) {
      // With the LUID marked invalid, a caller has no usable LUID for matching this device to a
      // display adapter.
      reinterpret_cast<VkPhysicalDeviceIDProperties*>(next)->deviceLUIDValid = VK_FALSE;
    }
  }
}

// Walks the caller's chain and writes each known feature switch from the script. features_chain
// gains one word per structure in chain order and is not cleared here, so a second query appends
// to the first. That lets a test check which structures were asked about, not just the answers.
VKAPI_ATTR void VKAPI_CALL features2(VkPhysicalDevice, VkPhysicalDeviceFeatures2* features) {
  for (auto* next = static_cast<VkBaseOutStructure*>(features->pNext); next != nullptr; next = next->pNext) {
    switch (next->sType) {
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SWAPCHAIN_MAINTENANCE_1_FEATURES_EXT:
        fake().features_chain.push_back("maintenance");
        reinterpret_cast<VkPhysicalDeviceSwapchainMaintenance1FeaturesEXT*>(next)->swapchainMaintenance1 =
            fake().maintenance_feature;
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR:
        fake().features_chain.push_back("present_id");
        reinterpret_cast<VkPhysicalDevicePresentIdFeaturesKHR*>(next)->presentId = fake().present_id_feature;
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR:
        fake().features_chain.push_back("present_wait");
        reinterpret_cast<VkPhysicalDevicePresentWaitFeaturesKHR*>(next)->presentWait = fake().present_wait_feature;
        break;
      // Unknown structures are logged but left unwritten, so their fields keep the caller's
      // values.
      default: fake().features_chain.push_back("other"); break;
    }
  }
}

// Any queue family is reported as able to present to any surface.
VKAPI_ATTR VkResult VKAPI_CALL surface_support(VkPhysicalDevice, uint32_t, VkSurfaceKHR, VkBool32* supported) {
  *supported = VK_TRUE;
  return VK_SUCCESS;
}
// The structure is filled even when the scripted result is an error, so a caller has to go by the
// result.
VKAPI_ATTR VkResult VKAPI_CALL surface_capabilities(VkPhysicalDevice, VkSurfaceKHR, VkSurfaceCapabilitiesKHR* caps) {
  *caps = fake().capabilities;
  return fake().capabilities_result;
}

// Finds the full-screen exclusive record in a pNext chain, or returns null when there is none.
// Both the capability query and swapchain creation use it to note what the caller requested.
const VkSurfaceFullScreenExclusiveInfoEXT* exclusive_record(const void* next) {
  for (auto* item = static_cast<const VkBaseInStructure*>(next); item != nullptr; item = item->pNext) {
    if (item->sType == VK_STRUCTURE_TYPE_SURFACE_FULL_SCREEN_EXCLUSIVE_INFO_EXT) {
      return reinterpret_cast<const VkSurfaceFullScreenExclusiveInfoEXT*>(item);
    }
  }
  return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL surface_capabilities2(VkPhysicalDevice, const VkPhysicalDeviceSurfaceInfo2KHR* info,
                                                     VkSurfaceCapabilities2KHR* caps) {
  const auto* exclusive = exclusive_record(info->pNext);
  // The value -1 marks a query without the record. It has to differ from the enum's own default
  // value, 0, which a caller can send explicitly.
  fake().exclusive_queries.push_back(exclusive != nullptr ? exclusive->fullScreenExclusive
                                                          : static_cast<VkFullScreenExclusiveEXT>(-1));
  caps->surfaceCapabilities = fake().capabilities;
  // Notes whether the caller chained the output structure for exclusive support. One 0 or 1 is
  // pushed per call, as one entry is pushed to exclusive_queries, so the same index in both lists
  // describes the same query.
  int chained = 0;
  for (auto* next = static_cast<VkBaseOutStructure*>(caps->pNext); next != nullptr; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_SURFACE_CAPABILITIES_FULL_SCREEN_EXCLUSIVE_EXT) {
      chained = 1;
      reinterpret_cast<VkSurfaceCapabilitiesFullScreenExclusiveEXT*>(next)->fullScreenExclusiveSupported =
          fake().exclusive_supported;
    }
  }
  fake().exclusive_capability_records.push_back(chained);
  return fake().capabilities_result;
}
VKAPI_ATTR VkResult VKAPI_CALL surface_formats(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count,
                                               VkSurfaceFormatKHR* out) {
  return answer_list(fake().formats, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL surface_formats2(VkPhysicalDevice, const VkPhysicalDeviceSurfaceInfo2KHR*,
                                                uint32_t* count, VkSurfaceFormat2KHR* out) {
  // The size query needs no elements, so the typed null just picks the template's element type.
  if (out == nullptr) return answer_list(fake().formats, count, static_cast<VkSurfaceFormatKHR*>(nullptr));
  // VkSurfaceFormat2KHR wraps the format behind sType and pNext, so the plain list cannot be
  // copied straight into it. Only surfaceFormat is assigned, which keeps the caller's headers.
  // answer_list has lowered the count by then: with two formats and room for four, the loop writes
  // out[0] and out[1].
  std::vector<VkSurfaceFormatKHR> plain(*count);
  const VkResult result = answer_list(fake().formats, count, plain.data());
  for (uint32_t i = 0; i < *count; ++i) out[i].surfaceFormat = plain[i];
  return result;
}
VKAPI_ATTR VkResult VKAPI_CALL present_modes(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count,
                                             VkPresentModeKHR* out) {
  return answer_list(fake().present_modes, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL present_modes2(VkPhysicalDevice, const VkPhysicalDeviceSurfaceInfo2KHR*,
                                              uint32_t* count, VkPresentModeKHR* out) {
  // Set by the size query too, so it tells that this entry was chosen over present_modes, not that
  // a list was fetched.
  fake().modes2_used = true;
  return answer_list(fake().present_modes, count, out);
}
VKAPI_ATTR void VKAPI_CALL format_properties(VkPhysicalDevice, VkFormat, VkFormatProperties* out) {
  *out = {};
  // The same features are reported whatever the format; linear tiling and buffer features stay
  // zero.
  out->optimalTilingFeatures = fake().format_features;
}

VKAPI_ATTR VkResult VKAPI_CALL create_fence(VkDevice, const VkFenceCreateInfo*, const VkAllocationCallbacks*,
                                            VkFence* fence) {
  // A scripted failure leaves both the handle and fences_alive alone, so the count still returns
  // to zero once each created fence is destroyed.
  if (fake().create_fence_result != VK_SUCCESS) return fake().create_fence_result;
  *fence = new_handle<VkFence>();
  ++fake().fences_alive;
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_fence(VkDevice, VkFence fence, const VkAllocationCallbacks*) {
  // Vulkan allows destroying a null handle as a no-op, so such calls must not lower the count.
  if (fence != VK_NULL_HANDLE) --fake().fences_alive;
}
// Returns at once, whatever the timeout. Results queued in wait_results are used up first, one per
// call; after that wait_result answers each call. With VK_TIMEOUT queued and wait_result at
// VK_SUCCESS, the first wait times out and later ones succeed.
VKAPI_ATTR VkResult VKAPI_CALL wait_for_fences(VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t) {
  ++fake().fence_waits;
  if (!fake().wait_results.empty()) {
    const VkResult result = fake().wait_results.front();
    fake().wait_results.erase(fake().wait_results.begin());
    return result;
  }
  return fake().wait_result;
}
VKAPI_ATTR VkResult VKAPI_CALL device_wait_idle(VkDevice) {
  ++fake().device_idles;
  return fake().device_idle_result;
}
VKAPI_ATTR VkResult VKAPI_CALL create_command_pool(VkDevice, const VkCommandPoolCreateInfo*,
                                                   const VkAllocationCallbacks*, VkCommandPool* pool) {
  *pool = new_handle<VkCommandPool>();
  ++fake().pools_alive;
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_command_pool(VkDevice, VkCommandPool pool, const VkAllocationCallbacks*) {
  if (pool != VK_NULL_HANDLE) --fake().pools_alive;
}
// Writes one handle; the requested count is not read.
VKAPI_ATTR VkResult VKAPI_CALL allocate_command_buffers(VkDevice, const VkCommandBufferAllocateInfo*,
                                                        VkCommandBuffer* out) {
  *out = new_handle<VkCommandBuffer>();
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL create_semaphore(VkDevice, const VkSemaphoreCreateInfo*,
                                                const VkAllocationCallbacks*, VkSemaphore* out) {
  *out = new_handle<VkSemaphore>();
  ++fake().semaphores_alive;
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_semaphore(VkDevice, VkSemaphore semaphore, const VkAllocationCallbacks*) {
  if (semaphore != VK_NULL_HANDLE) --fake().semaphores_alive;
}
// Keeps the create info before looking at the scripted result, so a test can inspect a refused
// request too. swapchains_created rises only on success.
VKAPI_ATTR VkResult VKAPI_CALL create_swapchain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                                const VkAllocationCallbacks*, VkSwapchainKHR* out) {
  fake().last_swapchain = *info;
  // The chain lives on the caller's stack: keep what it said, not where it was.
  fake().last_swapchain.pNext = nullptr;
  const auto* exclusive = exclusive_record(info->pNext);
  // Stored as an int so that -1 can stand for a request without the exclusive record.
  fake().last_swapchain_exclusive = exclusive != nullptr ? static_cast<int>(exclusive->fullScreenExclusive) : -1;
  if (fake().create_swapchain_result != VK_SUCCESS) return fake().create_swapchain_result;
  *out = new_handle<VkSwapchainKHR>();
  ++fake().swapchains_created;
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_swapchain(VkDevice, VkSwapchainKHR swapchain, const VkAllocationCallbacks*) {
  if (swapchain != VK_NULL_HANDLE) ++fake().swapchains_destroyed;
}
// Makes new handles on each call, the size query included, so two listings of one swapchain do not
// give equal images. With three images, a size query followed by a fetch moves the handle counter
// on by six.
VKAPI_ATTR VkResult VKAPI_CALL swapchain_images(VkDevice, VkSwapchainKHR, uint32_t* count, VkImage* out) {
  std::vector<VkImage> images(fake().swapchain_image_count);
  for (VkImage& image : images) image = new_handle<VkImage>();
  return answer_list(images, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL release_swapchain_images(VkDevice, const VkReleaseSwapchainImagesInfoEXT*) {
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL acquire_exclusive(VkDevice, VkSwapchainKHR) {
  ++fake().exclusive_acquires;
  return fake().acquire_exclusive_result;
}
VKAPI_ATTR VkResult VKAPI_CALL release_exclusive(VkDevice, VkSwapchainKHR) {
  ++fake().exclusive_releases;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL wait_for_present(VkDevice, VkSwapchainKHR, uint64_t, uint64_t timeout) {
  ++fake().present_waits;
  // The wait returns immediately; the requested timeout is kept so that a test can check how long
  // the caller was prepared to block.
  fake().last_present_wait_timeout = timeout;
  return fake().wait_for_present_result;
}
VKAPI_ATTR VkResult VKAPI_CALL acquire_next_image(VkDevice, VkSwapchainKHR swapchain, uint64_t, VkSemaphore, VkFence,
                                                  uint32_t* index) {
  ++fake().acquires;
  // VK_SUBOPTIMAL_KHR still delivers an image, as in Vulkan, so it goes on with success. Other
  // results return before the index or acquired_images is touched, though the attempt is already
  // counted.
  if (fake().acquire_result != VK_SUCCESS && fake().acquire_result != VK_SUBOPTIMAL_KHR) return fake().acquire_result;
  *index = fake().next_image++ % std::max<uint32_t>(1, fake().swapchain_image_count);
  // Indices go round robin: with next_image at 4 and three images the caller gets 1, then 2, then
  // 0. The counter is not reset for a new swapchain, so its first index need not be 0. The max
  // keeps the division valid when the scripted image count is zero.
  fake().acquired_images.push_back({swapchain, *index});
  return fake().acquire_result;
}
// Records the request before returning the scripted result, so failed presents count too. Only the
// first swapchain and index are read. The pairs have the same form as those in acquired_images, so
// a test can match each present to its acquire.
VKAPI_ATTR VkResult VKAPI_CALL queue_present(VkQueue, const VkPresentInfoKHR* info) {
  ++fake().presents;
  fake().presented_images.push_back({info->pSwapchains[0], info->pImageIndices[0]});
  for (auto* item = static_cast<const VkBaseInStructure*>(info->pNext); item != nullptr; item = item->pNext) {
    // Timing and ID structures are noted separately, as a present may chain both, either or
    // neither.
    if (item->sType == VK_STRUCTURE_TYPE_PRESENT_TIMES_INFO_GOOGLE) ++fake().timed_presents;
    if (item->sType == VK_STRUCTURE_TYPE_PRESENT_ID_KHR) {
      fake().present_ids.push_back(reinterpret_cast<const VkPresentIdKHR*>(item)->pPresentIds[0]);
    }
  }
  return fake().queue_present_result;
}
VKAPI_ATTR VkResult VKAPI_CALL past_timing(VkDevice, VkSwapchainKHR, uint32_t* count,
                                           VkPastPresentationTimingGOOGLE* out) {
  ++fake().past_timing_calls;
  // Errors are returned as scripted, with the count untouched. VK_SUCCESS and VK_INCOMPLETE both
  // go on to answer_list, which picks its own result from the room the caller gave. The timings
  // are not used up, so a repeated call returns them again.
  if (fake().past_timing_result != VK_SUCCESS && fake().past_timing_result != VK_INCOMPLETE) {
    return fake().past_timing_result;
  }
  return answer_list(fake().past_timings, count, out);
}
VKAPI_ATTR void VKAPI_CALL cmd_blit(VkCommandBuffer, VkImage, VkImageLayout, VkImage, VkImageLayout, uint32_t,
                                   const VkImageBlit*, VkFilter) {
  // Blits, copies and clears have separate counters, so a test can tell which way an image was
  // filled.
  ++fake().blits;
}
VKAPI_ATTR VkResult VKAPI_CALL reset_fences(VkDevice, uint32_t, const VkFence*) { return fake().reset_fences_result; }
VKAPI_ATTR VkResult VKAPI_CALL reset_command_pool(VkDevice, VkCommandPool, VkCommandPoolResetFlags) {
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL begin_commands(VkCommandBuffer, const VkCommandBufferBeginInfo*) { return VK_SUCCESS; }
VKAPI_ATTR VkResult VKAPI_CALL end_commands(VkCommandBuffer) { return VK_SUCCESS; }
VKAPI_ATTR void VKAPI_CALL cmd_barrier(VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags, VkDependencyFlags,
                                       uint32_t, const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*,
                                       uint32_t, const VkImageMemoryBarrier*) {}
VKAPI_ATTR void VKAPI_CALL cmd_copy_image(VkCommandBuffer, VkImage, VkImageLayout, VkImage, VkImageLayout, uint32_t,
                                          const VkImageCopy*) {
  ++fake().copies;
}
VKAPI_ATTR void VKAPI_CALL cmd_clear(VkCommandBuffer, VkImage, VkImageLayout, const VkClearColorValue*, uint32_t,
                                     const VkImageSubresourceRange*) {
  ++fake().clears;
}
VKAPI_ATTR void VKAPI_CALL cmd_copy_to_buffer(VkCommandBuffer, VkImage, VkImageLayout, VkBuffer, uint32_t,
                                              const VkBufferImageCopy* regions) {
  // The copy lands when recorded: the stand-in has no queue to run it later.
  const size_t bytes = size_t{regions[0].imageExtent.width} * regions[0].imageExtent.height * 4;
  auto& memory = fake().host_memory;
  // Writes the same four-byte pixel over the image area, tightly packed from the start of
  // host_memory. The first region's width and height set the length: 640 by 480 gives 1,228,800
  // bytes. The second bound stops the loop at the end of a smaller buffer.
  for (size_t at = 0; at + 4 <= bytes && at + 4 <= memory.size(); at += 4) {
    std::memcpy(memory.data() + at, fake().image_pixel, 4);
  }
}
VKAPI_ATTR VkResult VKAPI_CALL create_buffer(VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks*,
                                             VkBuffer* out) {
  *out = new_handle<VkBuffer>();
  ++fake().buffers_created;
  ++fake().buffers_alive;
  // One block of host memory backs all buffers. Creating another resizes and zeroes it, so earlier
  // contents are lost and a pointer from map_memory must not be used afterwards.
  fake().host_memory.assign(static_cast<size_t>(info->size), 0);
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_buffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
  if (buffer != VK_NULL_HANDLE) --fake().buffers_alive;
}
VKAPI_ATTR void VKAPI_CALL buffer_requirements(VkDevice, VkBuffer, VkMemoryRequirements* out) {
  *out = {};
  // Reports the size of the latest buffer, since that is what host_memory was last sized to.
  out->size = fake().host_memory.size();
  out->alignment = 4;
  // Bits 0 and 1 permit both memory types that memory_properties lists, which leaves the choice to
  // the property flags.
  out->memoryTypeBits = 0b11;
}
VKAPI_ATTR void VKAPI_CALL memory_properties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* out) {
  *out = {};
  // Type 0 is device-local and type 1 is host-visible and coherent. A caller that wants to map
  // memory has to select by flags; taking the first permitted type would give it type 0.
  out->memoryTypeCount = 2;
  out->memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  out->memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}
// Sets no storage aside: the bytes already exist in host_memory from create_buffer, so the handle
// is just a token.
VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                                               VkDeviceMemory* out) {
  *out = new_handle<VkDeviceMemory>();
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL bind_buffer_memory(VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) {
  return VK_SUCCESS;
}
// Offset and size are ignored and the pointer is to the start of host_memory, so a buffer must
// have been created first for it to lead to any bytes.
VKAPI_ATTR VkResult VKAPI_CALL map_memory(VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags,
                                          void** out) {
  *out = fake().host_memory.data();
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL unmap_memory(VkDevice, VkDeviceMemory) {}
// Counts the submission and signals nothing; whether a later fence wait succeeds is decided by the
// wait script alone.
VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
  ++fake().submits;
  return VK_SUCCESS;
}

// Turns a typed entry point into the generic pointer type that proc lookups return, by copying its
// bytes. T has to be a function pointer at least as large as PFN_vkVoidFunction, or the copy would
// read past it. The caller casts back to the real signature before calling.
template <class T>
PFN_vkVoidFunction untyped(T function) {
  PFN_vkVoidFunction out;
  std::memcpy(&out, &function, sizeof(out));
  return out;
}

// Built on first use and shared by later fakes, which works because the functions find their state
// through fake() at call time. Names that fill() assigns directly are not listed here, so asking
// for vkCreateFence by name gives null.
const std::map<std::string, PFN_vkVoidFunction>& entries() {
  static const std::map<std::string, PFN_vkVoidFunction> table{
      {"vkCreateWin32SurfaceKHR", untyped(&create_win32_surface)},
      {"vkDestroySurfaceKHR", untyped(&destroy_surface)},
      {"vkGetPhysicalDeviceProperties2", untyped(&properties2)},
      {"vkGetPhysicalDeviceFeatures2", untyped(&features2)},
      {"vkEnumerateDeviceExtensionProperties", untyped(&enumerate_device_extensions)},
      {"vkGetPhysicalDeviceSurfaceSupportKHR", untyped(&surface_support)},
      {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR", untyped(&surface_capabilities)},
      {"vkGetPhysicalDeviceSurfaceCapabilities2KHR", untyped(&surface_capabilities2)},
      {"vkGetPhysicalDeviceSurfaceFormatsKHR", untyped(&surface_formats)},
      {"vkGetPhysicalDeviceSurfaceFormats2KHR", untyped(&surface_formats2)},
      {"vkGetPhysicalDeviceSurfacePresentModesKHR", untyped(&present_modes)},
      {"vkGetPhysicalDeviceSurfacePresentModes2EXT", untyped(&present_modes2)},
      {"vkCreateSwapchainKHR", untyped(&create_swapchain)},
      {"vkDestroySwapchainKHR", untyped(&destroy_swapchain)},
      {"vkGetSwapchainImagesKHR", untyped(&swapchain_images)},
      {"vkAcquireNextImageKHR", untyped(&acquire_next_image)},
      {"vkQueuePresentKHR", untyped(&queue_present)},
      {"vkReleaseSwapchainImagesEXT", untyped(&release_swapchain_images)},
      {"vkCreateSemaphore", untyped(&create_semaphore)},
      {"vkDestroySemaphore", untyped(&destroy_semaphore)},
      {"vkCmdBlitImage", untyped(&cmd_blit)},
      {"vkAcquireFullScreenExclusiveModeEXT", untyped(&acquire_exclusive)},
      {"vkReleaseFullScreenExclusiveModeEXT", untyped(&release_exclusive)},
      {"vkWaitForPresentKHR", untyped(&wait_for_present)},
      {"vkGetPastPresentationTimingGOOGLE", untyped(&past_timing)},
  };
  return table;
}

// missing_entries is checked first, so a test can hide a function that entries() has and see how
// the caller copes without it. Unknown names give null as well, as from a real driver. The name
// must not be null.
PFN_vkVoidFunction lookup(const char* name) {
  const auto& missing = fake().missing_entries;
  if (std::find(missing.begin(), missing.end(), name) != missing.end()) return nullptr;
  const auto found = entries().find(name);
  return found == entries().end() ? nullptr : found->second;
}

// Instance and device lookups share one table, so a name resolves the same through either, and
// hiding it hides it from both.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL instance_proc(VkInstance, const char* name) { return lookup(name); }
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL device_proc(VkDevice, const char* name) { return lookup(name); }

// Appends the kind and the handle's number to one list shared by several object kinds, so a test
// can check the order of destruction across them. Null handles are not filtered out and appear as
// 0.
template <class Handle>
void note_destroyed(const char* kind, Handle handle) {
  fake().destroyed.emplace_back(kind, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
}
VKAPI_ATTR void VKAPI_CALL destroy_pipeline(VkDevice, VkPipeline handle, const VkAllocationCallbacks*) {
  note_destroyed("pipeline", handle);
}
VKAPI_ATTR void VKAPI_CALL destroy_pipeline_layout(VkDevice, VkPipelineLayout handle, const VkAllocationCallbacks*) {
  note_destroyed("pipeline_layout", handle);
}
VKAPI_ATTR void VKAPI_CALL destroy_descriptor_pool(VkDevice, VkDescriptorPool handle, const VkAllocationCallbacks*) {
  note_destroyed("descriptor_pool", handle);
}
VKAPI_ATTR void VKAPI_CALL destroy_set_layout(VkDevice, VkDescriptorSetLayout handle, const VkAllocationCallbacks*) {
  note_destroyed("set_layout", handle);
}
VKAPI_ATTR void VKAPI_CALL destroy_sampler(VkDevice, VkSampler handle, const VkAllocationCallbacks*) {
  note_destroyed("sampler", handle);
}
VKAPI_ATTR void VKAPI_CALL destroy_shader_module(VkDevice, VkShaderModule handle, const VkAllocationCallbacks*) {
  note_destroyed("shader_module", handle);
}
VKAPI_ATTR VkResult VKAPI_CALL create_shader_module(VkDevice, const VkShaderModuleCreateInfo*,
                                                    const VkAllocationCallbacks*, VkShaderModule* module) {
  // A scripted failure leaves both the counter and the caller's module handle unchanged.
  if (fake().create_shader_module_result != VK_SUCCESS) return fake().create_shader_module_result;
  ++fake().shader_modules_created;
  *module = new_handle<VkShaderModule>();
  return VK_SUCCESS;
}

}  // namespace

// Vulkan entry points are plain function pointers with no room for an object, so they reach their
// fake through this static.
FakeVulkan* FakeVulkan::current = nullptr;

// Takes over as the target of all entry points, replacing an earlier fake if one is alive. The
// defaults describe an ordinary opaque, unrotated surface that takes two to eight images, at the
// same 640 by 480 that the presenter fixture uses for its window. Tests may change them before or
// between calls.
FakeVulkan::FakeVulkan() {
  current = this;
  capabilities.minImageCount = 2;
  capabilities.maxImageCount = 8;
  capabilities.currentExtent = {640, 480};
  capabilities.minImageExtent = {1, 1};
  capabilities.maxImageExtent = {4096, 4096};
  capabilities.maxImageArrayLayers = 1;
  capabilities.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  capabilities.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  capabilities.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  capabilities.supportedUsageFlags = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
}

// The check keeps a newer fake in place: if B was made after A, destroying A leaves B current.
// Destroying B first leaves null, as A is not restored.
FakeVulkan::~FakeVulkan() {
  if (current == this) current = nullptr;
}

// Writes only the members named below and leaves the rest of the table as it was. The table gets
// function addresses and no link to this object, so calls go to whichever fake is current at the
// time. missing_entries does not affect these members, as they bypass lookup().
void FakeVulkan::fill(VulkanDispatch& table) {
  table.vkGetInstanceProcAddr = &instance_proc;
  table.vkGetDeviceProcAddr = &device_proc;
  table.vkEnumerateInstanceExtensionProperties = &enumerate_instance_extensions;
  table.vkGetPhysicalDeviceFormatProperties = &format_properties;
  table.vkCreateFence = &create_fence;
  table.vkDestroyFence = &destroy_fence;
  table.vkWaitForFences = &wait_for_fences;
  table.vkDeviceWaitIdle = &device_wait_idle;
  table.vkCreateCommandPool = &create_command_pool;
  table.vkDestroyCommandPool = &destroy_command_pool;
  table.vkAllocateCommandBuffers = &allocate_command_buffers;
  table.vkResetFences = &reset_fences;
  table.vkResetCommandPool = &reset_command_pool;
  table.vkBeginCommandBuffer = &begin_commands;
  table.vkEndCommandBuffer = &end_commands;
  table.vkCmdPipelineBarrier = &cmd_barrier;
  table.vkCmdCopyImage = &cmd_copy_image;
  table.vkCmdClearColorImage = &cmd_clear;
  table.vkQueueSubmit = &queue_submit;
  table.vkCmdCopyImageToBuffer = &cmd_copy_to_buffer;
  table.vkCreateBuffer = &create_buffer;
  table.vkDestroyBuffer = &destroy_buffer;
  table.vkGetBufferMemoryRequirements = &buffer_requirements;
  table.vkGetPhysicalDeviceMemoryProperties = &memory_properties;
  table.vkAllocateMemory = &allocate_memory;
  table.vkFreeMemory = &free_memory;
  table.vkBindBufferMemory = &bind_buffer_memory;
  table.vkMapMemory = &map_memory;
  table.vkUnmapMemory = &unmap_memory;
  table.vkDestroyPipeline = &destroy_pipeline;
  table.vkDestroyPipelineLayout = &destroy_pipeline_layout;
  table.vkDestroyDescriptorPool = &destroy_descriptor_pool;
  table.vkDestroyDescriptorSetLayout = &destroy_set_layout;
  table.vkDestroySampler = &destroy_sampler;
  table.vkDestroyShaderModule = &destroy_shader_module;
  table.vkCreateShaderModule = &create_shader_module;
}

// Lists the structure types of a pNext chain in order, and gives an empty list for null. Each link
// must begin with sType and pNext, as Vulkan's chainable structures do. The chain is read in
// place, so call this while the caller's structures still exist.
std::vector<VkStructureType> chain_types(const void* next) {
  std::vector<VkStructureType> types;
  for (auto* item = static_cast<const VkBaseInStructure*>(next); item != nullptr; item = item->pNext) {
    types.push_back(item->sType);
  }
  return types;
}

}  // namespace vorla::testing

/*
 * Fills a table of Vulkan function pointers from the system's loader library, in three stages that
 * depend on each other. The loader stage opens the library and resolves the global entries, the
 * instance stage needs an instance made through those, and the device stage needs
 * vkGetDeviceProcAddr from the instance stage. Constant lists pair each entry's name with its byte
 * offset in the table, so one loop per stage can look up and store pointers of different types. A
 * stage stops at the first missing entry, logs its name and returns false.
 */
#include "runtime/vk/vulkan_dispatch.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <string>

#include "runtime/core/log.h"

namespace vorla {
namespace {

// Builds the lookup string and the table offset from the same token, so a name cannot be paired
// with another entry's slot.
#define VORLA_DISPATCH_ENTRY(entry) DispatchEntryName{#entry, offsetof(VulkanDispatch, entry)}

// These are the commands that can be resolved before an instance exists. In all three lists the
// array size comes from a separate count: too many rows do not compile, and too few leave trailing
// rows with offset 0, which the contiguity assertions below reject.
constexpr std::array<DispatchEntryName, kGlobalEntryCount> kGlobalEntries{{
    VORLA_DISPATCH_ENTRY(vkCreateInstance),
    VORLA_DISPATCH_ENTRY(vkEnumerateInstanceLayerProperties),
    VORLA_DISPATCH_ENTRY(vkEnumerateInstanceExtensionProperties),
}};

// vkGetDeviceProcAddr belongs to this group because the device stage resolves its whole list
// through it.
constexpr std::array<DispatchEntryName, kInstanceEntryCount> kInstanceEntries{{
    VORLA_DISPATCH_ENTRY(vkDestroyInstance),
    VORLA_DISPATCH_ENTRY(vkEnumeratePhysicalDevices),
    VORLA_DISPATCH_ENTRY(vkGetPhysicalDeviceProperties),
    VORLA_DISPATCH_ENTRY(vkGetPhysicalDeviceFeatures),
    VORLA_DISPATCH_ENTRY(vkGetPhysicalDeviceQueueFamilyProperties),
    VORLA_DISPATCH_ENTRY(vkGetPhysicalDeviceMemoryProperties),
    VORLA_DISPATCH_ENTRY(vkGetPhysicalDeviceFormatProperties),
    VORLA_DISPATCH_ENTRY(vkGetPhysicalDeviceImageFormatProperties),
    VORLA_DISPATCH_ENTRY(vkCreateDevice),
    VORLA_DISPATCH_ENTRY(vkGetDeviceProcAddr),
}};

// The order here must follow the member order of the table, so a new entry goes at the same place
// in both and raises the count by one.
constexpr std::array<DispatchEntryName, kDeviceEntryCount> kDeviceEntries{{
    VORLA_DISPATCH_ENTRY(vkDestroyDevice),
    VORLA_DISPATCH_ENTRY(vkGetDeviceQueue),
    VORLA_DISPATCH_ENTRY(vkDeviceWaitIdle),
    VORLA_DISPATCH_ENTRY(vkCreateBuffer),
    VORLA_DISPATCH_ENTRY(vkDestroyBuffer),
    VORLA_DISPATCH_ENTRY(vkGetBufferMemoryRequirements),
    VORLA_DISPATCH_ENTRY(vkAllocateMemory),
    VORLA_DISPATCH_ENTRY(vkFreeMemory),
    VORLA_DISPATCH_ENTRY(vkBindBufferMemory),
    VORLA_DISPATCH_ENTRY(vkMapMemory),
    VORLA_DISPATCH_ENTRY(vkUnmapMemory),
    VORLA_DISPATCH_ENTRY(vkCreateImage),
    VORLA_DISPATCH_ENTRY(vkDestroyImage),
    VORLA_DISPATCH_ENTRY(vkGetImageMemoryRequirements),
    VORLA_DISPATCH_ENTRY(vkBindImageMemory),
    VORLA_DISPATCH_ENTRY(vkCreateImageView),
    VORLA_DISPATCH_ENTRY(vkDestroyImageView),
    VORLA_DISPATCH_ENTRY(vkCreateSampler),
    VORLA_DISPATCH_ENTRY(vkDestroySampler),
    VORLA_DISPATCH_ENTRY(vkCreateDescriptorSetLayout),
    VORLA_DISPATCH_ENTRY(vkDestroyDescriptorSetLayout),
    VORLA_DISPATCH_ENTRY(vkCreateDescriptorPool),
    VORLA_DISPATCH_ENTRY(vkDestroyDescriptorPool),
    VORLA_DISPATCH_ENTRY(vkResetDescriptorPool),
    VORLA_DISPATCH_ENTRY(vkAllocateDescriptorSets),
    VORLA_DISPATCH_ENTRY(vkUpdateDescriptorSets),
    VORLA_DISPATCH_ENTRY(vkCmdBindDescriptorSets),
    VORLA_DISPATCH_ENTRY(vkCmdCopyBufferToImage),
    VORLA_DISPATCH_ENTRY(vkCmdCopyImage),
    VORLA_DISPATCH_ENTRY(vkCmdBlitImage),
    VORLA_DISPATCH_ENTRY(vkCmdResolveImage),
    VORLA_DISPATCH_ENTRY(vkCreateRenderPass),
    VORLA_DISPATCH_ENTRY(vkDestroyRenderPass),
    VORLA_DISPATCH_ENTRY(vkCreateFramebuffer),
    VORLA_DISPATCH_ENTRY(vkDestroyFramebuffer),
    VORLA_DISPATCH_ENTRY(vkCreateShaderModule),
    VORLA_DISPATCH_ENTRY(vkDestroyShaderModule),
    VORLA_DISPATCH_ENTRY(vkCreatePipelineLayout),
    VORLA_DISPATCH_ENTRY(vkDestroyPipelineLayout),
    VORLA_DISPATCH_ENTRY(vkCreateGraphicsPipelines),
    VORLA_DISPATCH_ENTRY(vkDestroyPipeline),
    VORLA_DISPATCH_ENTRY(vkCreateCommandPool),
    VORLA_DISPATCH_ENTRY(vkDestroyCommandPool),
    VORLA_DISPATCH_ENTRY(vkAllocateCommandBuffers),
    VORLA_DISPATCH_ENTRY(vkResetCommandPool),
    VORLA_DISPATCH_ENTRY(vkBeginCommandBuffer),
    VORLA_DISPATCH_ENTRY(vkEndCommandBuffer),
    VORLA_DISPATCH_ENTRY(vkCreateFence),
    VORLA_DISPATCH_ENTRY(vkDestroyFence),
    VORLA_DISPATCH_ENTRY(vkResetFences),
    VORLA_DISPATCH_ENTRY(vkWaitForFences),
    VORLA_DISPATCH_ENTRY(vkGetFenceStatus),
    VORLA_DISPATCH_ENTRY(vkCreateQueryPool),
    VORLA_DISPATCH_ENTRY(vkDestroyQueryPool),
    VORLA_DISPATCH_ENTRY(vkCreatePipelineCache),
    VORLA_DISPATCH_ENTRY(vkDestroyPipelineCache),
    VORLA_DISPATCH_ENTRY(vkGetPipelineCacheData),
    VORLA_DISPATCH_ENTRY(vkCmdResetQueryPool),
    VORLA_DISPATCH_ENTRY(vkCmdBeginQuery),
    VORLA_DISPATCH_ENTRY(vkCmdEndQuery),
    VORLA_DISPATCH_ENTRY(vkCmdWriteTimestamp),
    VORLA_DISPATCH_ENTRY(vkGetQueryPoolResults),
    VORLA_DISPATCH_ENTRY(vkQueueSubmit),
    VORLA_DISPATCH_ENTRY(vkCmdPipelineBarrier),
    VORLA_DISPATCH_ENTRY(vkCmdBeginRenderPass),
    VORLA_DISPATCH_ENTRY(vkCmdClearAttachments),
    VORLA_DISPATCH_ENTRY(vkCmdClearColorImage),
    VORLA_DISPATCH_ENTRY(vkCmdEndRenderPass),
    VORLA_DISPATCH_ENTRY(vkCmdBindPipeline),
    VORLA_DISPATCH_ENTRY(vkCmdBindVertexBuffers),
    VORLA_DISPATCH_ENTRY(vkCmdBindIndexBuffer),
    VORLA_DISPATCH_ENTRY(vkCmdPushConstants),
    VORLA_DISPATCH_ENTRY(vkCmdSetViewport),
    VORLA_DISPATCH_ENTRY(vkCmdSetScissor),
    VORLA_DISPATCH_ENTRY(vkCmdSetStencilCompareMask),
    VORLA_DISPATCH_ENTRY(vkCmdSetStencilWriteMask),
    VORLA_DISPATCH_ENTRY(vkCmdSetStencilReference),
    VORLA_DISPATCH_ENTRY(vkCmdDraw),
    VORLA_DISPATCH_ENTRY(vkCmdDrawIndexed),
    VORLA_DISPATCH_ENTRY(vkCmdCopyImageToBuffer),
}};

#undef VORLA_DISPATCH_ENTRY

// Each group must sit in the table word by word, in its listed order, right
// after the previous group: the module handle is word 0, the loader entry word 1.
template <size_t N>
constexpr bool contiguous_from(const std::array<DispatchEntryName, N>& entries, size_t first_word) {
  // Offsets are checked in pointer-sized words: with 4-byte pointers, entry 2 of a group starting
  // at word 5 must sit at byte 28.
  for (size_t i = 0; i < N; ++i) {
    if (entries[i].offset != (first_word + i) * sizeof(void*)) return false;
  }
  return true;
}
static_assert(offsetof(VulkanDispatch, module_) == 0);
static_assert(offsetof(VulkanDispatch, vkGetInstanceProcAddr) == sizeof(void*));
static_assert(contiguous_from(kGlobalEntries, 2));
// The three global entries fill words 2 to 4, so the instance group starts at word 5, and its ten
// entries put the start of the device group at word 15.
static_assert(contiguous_from(kInstanceEntries, 2 + kGlobalEntryCount));
static_assert(contiguous_from(kDeviceEntries, 2 + kGlobalEntryCount + kInstanceEntryCount));

// Copies the pointer's bytes into the slot because each slot has its own function pointer type
// while the lookups return a generic one. The offset must come from one of the lists above;
// nothing checks it here.
void store_entry(VulkanDispatch& table, size_t offset, PFN_vkVoidFunction function) {
  std::memcpy(reinterpret_cast<unsigned char*>(&table) + offset, &function, sizeof(function));
}

void log_missing(const char* name) {
  log_message(LogLevel::Error, "Vulkan: required entry point missing: %s", name);
}

}  // namespace

// These return bare pointers to static arrays without a length, so a reader has to stop at the
// matching entry count.
const DispatchEntryName* global_entry_names() { return kGlobalEntries.data(); }
const DispatchEntryName* instance_entry_names() { return kInstanceEntries.data(); }
const DispatchEntryName* device_entry_names() { return kDeviceEntries.data(); }

// Unloading the library invalidates the pointers resolved from it, so Vulkan objects have to be
// destroyed before the table goes away.
VulkanDispatch::~VulkanDispatch() {
  if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
}

bool VulkanDispatch::load_loader() {
  // A full system-folder path: a bare name would hand back any module of that
  // name already in the process, including one loaded from the game folder.
  wchar_t system_folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  HMODULE module = nullptr;
  // On success the length excludes the terminator; a value of MAX_PATH or more means that the
  // buffer was too small and holds no usable path.
  if (length == 0 || length >= MAX_PATH) {
    // The error is read before logging, since calls made while logging could overwrite it.
    const unsigned long error = GetLastError();
    log_message(LogLevel::Error, "Vulkan: system x86 loader unavailable; error=%lu", error);
    return false;
  }
  const std::wstring path = std::wstring(system_folder, length) + L"\\vulkan-1.dll";
  // The search flag also confines the lookup of the loader's own dependencies to the system
  // folder.
  module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    const unsigned long error = GetLastError();
    log_message(LogLevel::Error, "Vulkan: system x86 loader unavailable; error=%lu", error);
    return false;
  }
  // The old module is released only after the new one has loaded, so a failed load leaves the
  // previous table intact. When both are the same library, the reference just taken keeps it
  // mapped throughout.
  if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
  // Ownership is taken before any lookup, so the destructor still frees the library if an entry
  // below is missing.
  module_ = module;
  log_message(LogLevel::Debug, "Vulkan dispatch: loaded x86 system runtime");

  const FARPROC entry = GetProcAddress(module, "vkGetInstanceProcAddr");
  if (entry == nullptr) {
    log_missing("vkGetInstanceProcAddr");
    return false;
  }
  // This entry comes from the library's export table, and the remaining lookups start from it.
  std::memcpy(&vkGetInstanceProcAddr, &entry, sizeof(entry));
  for (const DispatchEntryName& e : kGlobalEntries) {
    // A null instance is how Vulkan asks for global commands, which is why only that group can be
    // resolved here.
    const PFN_vkVoidFunction function = vkGetInstanceProcAddr(VK_NULL_HANDLE, e.name);
    if (function == nullptr) {
      log_missing(e.name);
      return false;
    }
    // Pointers are stored as they are found, so a later missing entry returns false with the table
    // partly filled.
    store_entry(*this, e.offset, function);
  }
  return true;
}

bool VulkanDispatch::load_instance_functions(VkInstance instance) {
  log_message(LogLevel::Debug, "Vulkan dispatch: resolve instance functions");
  // Guards against a call made before the loader stage has obtained this entry.
  if (vkGetInstanceProcAddr == nullptr) {
    log_missing("vkGetInstanceProcAddr");
    return false;
  }
  for (const DispatchEntryName& e : kInstanceEntries) {
    // The instance must be live, and the pointers serve that instance and its children; another
    // instance needs this stage run again.
    const PFN_vkVoidFunction function = vkGetInstanceProcAddr(instance, e.name);
    if (function == nullptr) {
      log_missing(e.name);
      return false;
    }
    store_entry(*this, e.offset, function);
  }
  return true;
}

bool VulkanDispatch::load_device_functions(VkDevice device) {
  log_message(LogLevel::Debug, "Vulkan dispatch: resolve device functions");
  // Set by the instance stage, so this catches a device stage that runs too early.
  if (vkGetDeviceProcAddr == nullptr) {
    log_missing("vkGetDeviceProcAddr");
    return false;
  }
  for (const DispatchEntryName& e : kDeviceEntries) {
    // Asking the device rather than the instance gives pointers specific to this device, which can
    // skip the loader's dispatch step. They must not be used with another device, and the table
    // holds one set at a time.
    const PFN_vkVoidFunction function = vkGetDeviceProcAddr(device, e.name);
    if (function == nullptr) {
      log_missing(e.name);
      return false;
    }
    store_entry(*this, e.offset, function);
  }
  return true;
}

}  // namespace vorla

/*
 * Ranks the machine's Vulkan devices so that callers can try them in order. A selection takes one
 * preference, the staged string if it is not empty and otherwise the settings value, scores each
 * device by type and by identifier match, then sorts the caller's vector in place. The staged
 * string is process-wide state shared by the staging and reading functions, and both hold the same
 * mutex while they touch it. Staging therefore has to happen before the selection it is meant to
 * influence.
 */
#include "runtime/vk/gpu_selection.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::startup {
namespace {

// The settings reader's buffer: 64 characters with the terminating zero.
constexpr size_t kPreferenceLimit = 63;

// A function-local static is built on first use, so staging works even during another file's
// static initialization.
std::mutex& capability_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::wstring& staged_preference() {
  static std::wstring preference;
  return preference;
}

}  // namespace

int32_t vulkan_gpu_type_score(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 300;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 200;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 100;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return -10000;
    default: return 0;
  }
}

int32_t vulkan_gpu_score(VkPhysicalDeviceType type, const std::wstring& identifier, const std::wstring& preference) {
  // The bonus outweighs the gaps between GPU types: a chosen integrated GPU gets 1200 against 300
  // for an unchosen discrete one. A chosen CPU device gets -9000 and still sorts behind them.
  const bool chosen = preference != L"auto" && preference == identifier;
  return vulkan_gpu_type_score(type) + (chosen ? 1000 : 0);
}

std::wstring vulkan_gpu_identifier(const VulkanDispatch& api, VkInstance instance, VkPhysicalDevice device) {
  if (!api.vkGetInstanceProcAddr) return {};
  auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
      api.vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2"));
  if (!properties2) return {};
  VkPhysicalDeviceIDProperties id{};
  id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  // The driver fills the UUID only through this chain; unlinked, `id` would stay zero and every
  // device would get the same identifier.
  properties.pNext = &id;
  properties2(device, &properties);
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(2 * VK_UUID_SIZE);
  for (uint8_t byte : id.deviceUUID) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

std::wstring read_renderer_gpu_preference() {
  std::lock_guard lock(capability_mutex());
  // Empty doubles as "nothing staged", so staging an empty string hands the choice back to the
  // settings. The return copies the string while the lock is held.
  if (!staged_preference().empty()) return staged_preference();
  std::wstring preference = read_setting_string(L"Renderer", L"GPU", L"auto");
  if (preference.size() > kPreferenceLimit) preference.resize(kPreferenceLimit);
  return preference;
}

void stage_launcher_gpu_preference(const std::wstring& preference) {
  std::lock_guard lock(capability_mutex());
  staged_preference() = preference;
  log_message(LogLevel::Debug, "Launcher GPU preference staged: %ls", preference.c_str());
}

void select_vulkan_gpu(const VulkanDispatch& api, VkInstance instance, std::vector<VkPhysicalDevice>& devices) {
  // Read once, so a preference staged during the loop cannot leave devices scored against
  // different choices.
  const std::wstring preference = read_renderer_gpu_preference();
  std::vector<std::pair<int32_t, VkPhysicalDevice>> scored;
  scored.reserve(devices.size());
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties properties{};
    api.vkGetPhysicalDeviceProperties(device, &properties);
    // The identifier is read only when a device could match it.
    const std::wstring identifier =
        preference == L"auto" ? std::wstring() : vulkan_gpu_identifier(api, instance, device);
    scored.emplace_back(vulkan_gpu_score(properties.deviceType, identifier, preference), device);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // There is one scored entry per device, so this overwrites the vector exactly, without resizing
  // it.
  for (size_t i = 0; i < scored.size(); ++i) devices[i] = scored[i].second;
}

}  // namespace vorla::startup

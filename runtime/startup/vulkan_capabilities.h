#pragma once
// What the Vulkan back end can offer on a display, asked before any Vulkan
// device exists: a throw-away instance, a hidden window with a surface on the
// display's monitor, and the machine's GPUs examined in preference order.
// The answer is the Direct3D 8 capabilities the Vulkan device will report,
// the texture formats it samples, the sample counts of its attachments and
// the GPUs the user can choose between. A query never throws for a failure
// of the machine: its record then says "not available".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/startup/discovery/d3d8_records.h"
#include "runtime/startup/discovery/discovery_result.h"
#include "runtime/vk/vulkan_api.h"

struct HMONITOR__;

namespace vorla {
struct VulkanDispatch;
}  // namespace vorla

namespace vorla::startup {

using discovery::Caps8;
using discovery::DiscoveryGpuRecord;

struct VulkanCapabilities {
  bool available = false;  // a GPU passed every test, samples A8R8G8B8 and has D24S8 depth
  Caps8 caps{};
  std::map<uint32_t, bool> formats;            // the six texture formats: sampled with linear filtering
  std::map<uint32_t, uint32_t> sample_counts;  // A8R8G8B8, X8R8G8B8, D24S8, D16: sample-count mask
  bool depth16 = false;
  bool depth24s8 = false;
};

// The probe's record: the chosen GPU's capabilities and every usable GPU.
struct VulkanDiscoveryCapabilities {
  VulkanCapabilities capabilities;
  std::vector<DiscoveryGpuRecord> gpus;
  std::wstring chosen_identifier;
  int32_t chosen_index = -1;
};

void init_vulkan_capabilities(VulkanCapabilities& record);
// Take over the source's maps and lists; the source keeps empty ones.
void move_vulkan_capabilities(VulkanCapabilities& to, VulkanCapabilities& from);
void move_assign_vulkan_discovery_capabilities(VulkanDiscoveryCapabilities& to, VulkanDiscoveryCapabilities& from);

// The query for one adapter: stops at the first usable GPU.
void query_vulkan_capabilities(VulkanCapabilities& out, uint32_t adapter, HMONITOR__* monitor);
// Every usable GPU for adapter 0, in preference order; capabilities are dropped.
void query_launcher_gpu_list(std::vector<DiscoveryGpuRecord>& out, HMONITOR__* monitor);
// Every usable GPU, with the first one's capabilities and identifier chosen.
void query_vulkan_discovery_capabilities(VulkanDiscoveryCapabilities& out, uint32_t adapter, HMONITOR__* monitor);
// The query behind the three above. `gpu_list` and `discovery` may be null.
void query_vulkan_adapter_capabilities(VulkanCapabilities& working, uint32_t adapter, HMONITOR__* monitor,
                                       std::vector<DiscoveryGpuRecord>* gpu_list,
                                       VulkanDiscoveryCapabilities* discovery);

// The Direct3D 8 capabilities a Vulkan device with these properties and
// features reports; `pixel_shader14` is the [Renderer] PixelShader14 choice.
Caps8 make_vulkan_caps(uint32_t adapter, const VkPhysicalDeviceProperties& properties,
                       const VkPhysicalDeviceFeatures& features, bool pixel_shader14);

// Whether a texture format can be sampled with linear filtering; block
// compressed formats (block width above 1) also need textureCompressionBC.
bool vulkan_texture_format_usable(const VkFormatProperties& properties, uint32_t block_width,
                                  bool texture_compression_bc);

// A result other than VK_SUCCESS is logged with `step` and thrown as a
// std::runtime_error whose text is `step`.
void check_vulkan_result(VkResult result, const char* step);

#if VORLA_TEST_SEAMS
// Replaces the loading of the Vulkan loader in later queries; null restores it.
void set_vulkan_loader_for_testing(bool (*load)(VulkanDispatch& api));
#endif

}  // namespace vorla::startup

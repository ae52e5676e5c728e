/*
 * Answers what a display's GPUs can do by building a short-lived Vulkan instance, hidden window
 * and surface, then testing each GPU in turn. The three narrower queries all run through
 * query_vulkan_adapter_capabilities, and the output pointers they pass decide whether it stops at
 * the first usable GPU or goes on to list the rest. For each GPU that can present, device
 * properties and features become a Caps8 record, and format queries fill the maps beside it. A
 * failed step throws QueryFailure, which that one function catches and turns into an unavailable
 * record, while QueryObjects releases whatever had been created.
 */
#include "runtime/startup/vulkan_capabilities.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/vk/gpu_selection.h"
#include "runtime/vk/texture_formats.h"
#include "runtime/vk/vulkan_dispatch.h"
#include "runtime/vk/wsi_presenter.h"

namespace vorla::startup {
namespace {

constexpr uint32_t kD3dFormatD24S8 = 75;
constexpr uint32_t kD3dFormatD16 = 80;
// Both bits are needed together, so test against the whole mask and not for a nonzero overlap.
constexpr VkFormatFeatureFlags kSampledLinear =
    VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
constexpr uint32_t kMaxTextureExtent = 4096;
constexpr size_t kGpuNameUnits = 256;

#if VORLA_TEST_SEAMS
// Read anew at each load, so a test has to set it before starting the query it should affect.
bool (*g_load_loader_for_testing)(VulkanDispatch&) = nullptr;
#endif

bool load_vulkan_loader(VulkanDispatch& api) {
#if VORLA_TEST_SEAMS
  if (g_load_loader_for_testing) return g_load_loader_for_testing(api);
#endif
  return api.load_loader();
}

// A failed step of the query; the standard library's own errors pass through.
struct QueryFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The step text becomes the reason logged by the catch block of the query, so it should name the
// step that failed.
[[noreturn]] void fail(const char* step) { throw QueryFailure(step); }

// What the query creates, released in reverse order on every way out.
struct QueryObjects {
  HWND window = nullptr;
  VulkanDispatch api;
  VkInstance instance = VK_NULL_HANDLE;
  std::unique_ptr<WsiPresenter> presenter;

  // The presenter was attached to the instance and the window, so it goes first, then the
  // instance, and the window last. Each one is tested because a query can fail before it is made.
  ~QueryObjects() {
    if (presenter) {
      presenter->destroy();
      presenter.reset();
    }
    if (instance != VK_NULL_HANDLE && api.vkDestroyInstance) api.vkDestroyInstance(instance, nullptr);
    if (window) DestroyWindow(window);
  }
};

// The length of -1 makes the conversion run up to and including the terminator of the UTF-8 text.
// The result holds at most 255 units, as the last of the 256 is kept for the terminator.
std::wstring gpu_display_name(const char* utf8) {
  wchar_t buffer[kGpuNameUnits] = {};
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, buffer, static_cast<int>(kGpuNameUnits));
  buffer[kGpuNameUnits - 1] = L'\0';  // a name that did not fit is cut, never left open
  return std::wstring(buffer);
}

// One family must offer both graphics and presentation: a GPU with graphics only in family 0 and
// presentation only in family 1 is refused.
bool has_present_queue(const VulkanDispatch& api, WsiPresenter& presenter, VkPhysicalDevice physical) {
  uint32_t count = 0;
  api.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  api.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  // The second call writes back how many families it filled in, so the vector is trimmed to agree
  // with the loop bound.
  families.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
        presenter.supports_present_queue(physical, i))
      return true;
  }
  return false;
}

bool depth_attachment(const VulkanDispatch& api, VkPhysicalDevice physical, VkFormat format) {
  VkFormatProperties properties{};
  api.vkGetPhysicalDeviceFormatProperties(physical, format, &properties);
  // Only optimal tiling counts; a format that allows depth attachments in linear tiling alone
  // gives false.
  return (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
}

// Asks about each attachment format with the full set of usages it is given here, since the sample
// counts a device allows depend on the usage. A format the device refuses gets a mask of 0 and
// does not fail the query, so all four keys are present afterwards.
void examine_sample_counts(const VulkanDispatch& api, VkPhysicalDevice physical, uint32_t adapter,
                           VulkanCapabilities& record) {
  struct Attachment {
    uint32_t d3d_format;
    VkFormat format;
    VkImageUsageFlags usage;
  };
  constexpr VkImageUsageFlags kColour = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // The two colour formats share one Vulkan format and usage, so their masks come from identical
  // questions; they are stored separately because callers look them up by Direct3D format.
  constexpr Attachment kAttachments[] = {
      {vk::kD3dFormatA8R8G8B8, VK_FORMAT_B8G8R8A8_UNORM, kColour},
      {vk::kD3dFormatX8R8G8B8, VK_FORMAT_B8G8R8A8_UNORM, kColour},
      {kD3dFormatD24S8, VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT},
      {kD3dFormatD16, VK_FORMAT_D16_UNORM, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT},
  };
  for (const Attachment& a : kAttachments) {
    VkImageFormatProperties properties{};
    const VkResult result = api.vkGetPhysicalDeviceImageFormatProperties(
        physical, a.format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, a.usage, 0, &properties);
    // Keeps the bits for 1, 2, 4, 8 and 16 samples. A device reporting 0x4F (1, 2, 4, 8 and 64) is
    // recorded as 0x0F.
    const uint32_t mask = result == VK_SUCCESS ? (properties.sampleCounts & 0x1Fu) : 0u;
    record.sample_counts[a.d3d_format] = mask;
    log_message(LogLevel::Debug, "Vulkan MSAA capability: adapter=%u format=%lu sample_counts=0x%x result=%d",
                adapter, static_cast<unsigned long>(a.d3d_format), mask, static_cast<int>(result));
  }
}

// An index of -1 with an empty identifier means that no GPU is chosen.
void reset_discovery(VulkanDiscoveryCapabilities& record) {
  init_vulkan_capabilities(record.capabilities);
  record.gpus.clear();
  record.chosen_identifier.clear();
  record.chosen_index = -1;
}

}  // namespace

// Assigning a fresh record empties the maps as well, so no format entry survives from a GPU
// examined earlier.
void init_vulkan_capabilities(VulkanCapabilities& record) { record = VulkanCapabilities{}; }

// Moving only copies plain fields such as `available` and the caps, so the source is reset
// explicitly. The two must be different records, because with one object the reset would wipe it.
void move_vulkan_capabilities(VulkanCapabilities& to, VulkanCapabilities& from) {
  to = std::move(from);
  init_vulkan_capabilities(from);
}

void move_assign_vulkan_discovery_capabilities(VulkanDiscoveryCapabilities& to, VulkanDiscoveryCapabilities& from) {
  // Without this test, assigning a record to itself would end in the reset and lose its contents.
  if (&to == &from) return;
  to = std::move(from);
  reset_discovery(from);
}

void check_vulkan_result(VkResult result, const char* step) {
  // Positive status codes count as failures too, so VK_INCOMPLETE from an enumeration ends the
  // query.
  if (result == VK_SUCCESS) return;
  log_message(LogLevel::Error, "Vulkan capabilities: %s result=%d", step, static_cast<int>(result));
  fail(step);
}

// Most fields are fixed values. Only the adapter number, texture extent, anisotropy, clip planes
// and pixel shader version follow the arguments.
Caps8 make_vulkan_caps(uint32_t adapter, const VkPhysicalDeviceProperties& properties,
                       const VkPhysicalDeviceFeatures& features, bool pixel_shader14) {
  const VkPhysicalDeviceLimits& limits = properties.limits;
  uint32_t anisotropy = 1;
  // The result is 1 when the feature is off or the limit is below 2, otherwise the limit cut to a
  // whole number of at most 16: a limit of 8.5 gives 8, and 64 gives 16.
  if (features.samplerAnisotropy && limits.maxSamplerAnisotropy >= 2.0f)
    anisotropy = static_cast<uint32_t>(std::min(limits.maxSamplerAnisotropy, 16.0f));
  // A device limit of 16384 is reported as 4096, while 2048 stays 2048.
  const uint32_t extent = std::min(limits.maxImageDimension2D, kMaxTextureExtent);

  Caps8 caps{};
  caps.device_type = 1;  // D3DDEVTYPE_HAL
  caps.adapter_ordinal = adapter;
  caps.caps2 = 0x20000000;  // dynamic textures
  caps.presentation_intervals = 0x80000001;  // immediate and one
  caps.dev_caps = 0x0009A6C0;
  caps.primitive_misc_caps = 0x00000EF0;
  // The extra bits here and in texture_filter_caps hang on the same test as max_anisotropy, so the
  // three fields always agree; change them together.
  caps.raster_caps = 0x00712190 | (anisotropy > 1 ? 0x00020000u : 0u);
  caps.z_cmp_caps = 0xFF;
  caps.alpha_cmp_caps = 0xFF;
  caps.src_blend_caps = 0x7FF;
  caps.dest_blend_caps = 0x7FF;
  caps.shade_caps = 0x00084208;
  caps.texture_caps = 0x00004045;
  caps.texture_filter_caps = 0x03030300 | (anisotropy > 1 ? 0x04000400u : 0u);
  caps.texture_address_caps = 0x1F;
  caps.max_texture_width = extent;
  caps.max_texture_height = extent;
  caps.max_texture_repeat = extent;
  caps.max_texture_aspect_ratio = extent;
  caps.max_anisotropy = anisotropy;
  caps.max_vertex_w = 3.402823466e+38f;  // 0x7F7FFFFF
  caps.stencil_caps = 0xFF;
  caps.fvf_caps = 0x00080008;  // elements kept, eight coordinate sets
  caps.texture_op_caps = 0x000017FF;
  caps.max_texture_blend_stages = 8;
  caps.max_simultaneous_textures = 8;
  caps.vertex_processing_caps = 0x3A;
  caps.max_active_lights = 8;
  caps.max_user_clip_planes = features.shaderClipDistance ? 6 : 0;
  caps.max_vertex_blend_matrices = 1;
  caps.max_primitive_count = 0x1555;
  caps.max_vertex_index = 0x00100000;
  caps.max_streams = 16;
  caps.max_stream_stride = 2048;
  caps.vertex_shader_version = 0xFFFE0101;
  caps.max_vertex_shader_const = 96;
  // The setting alone picks the version; no device feature is consulted.
  caps.pixel_shader_version = pixel_shader14 ? 0xFFFF0104 : 0xFFFF0101;
  caps.max_pixel_shader_value = 8.0f;
  return caps;
}

bool vulkan_texture_format_usable(const VkFormatProperties& properties, uint32_t block_width,
                                  bool texture_compression_bc) {
  if (block_width != 1 && !texture_compression_bc) return false;
  // A format that can be sampled but not filtered linearly matches one bit of the mask and is
  // refused.
  return (properties.optimalTilingFeatures & kSampledLinear) == kSampledLinear;
}

// `working` is both scratch space and result: it is cleared for each GPU that reaches the property
// queries, so after a listing run it describes the last one examined, not the chosen one.
// `gpu_list` is appended to without being cleared, and is ignored when `discovery` is given.
// Finding no usable GPU is not an error; `working` is then simply left unavailable.
void query_vulkan_adapter_capabilities(VulkanCapabilities& working, uint32_t adapter, HMONITOR__* monitor,
                                       std::vector<DiscoveryGpuRecord>* gpu_list,
                                       VulkanDiscoveryCapabilities* discovery) {
  init_vulkan_capabilities(working);
  // Declared outside the try block, so it outlives the catch and releases everything on the early
  // return as well.
  QueryObjects objects;
  try {
    // STATIC is a class Windows predefines, so none has to be registered. The window lacks
    // WS_VISIBLE and is never shown; it exists only to carry the surface.
    objects.window = CreateWindowExW(0, L"STATIC", L"VORLA hidden Vulkan capability query", WS_POPUP, 0, 0, 8, 8,
                                     nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!objects.window || !load_vulkan_loader(objects.api)) fail("capability runtime setup");
    VulkanDispatch& api = objects.api;

    auto app = vk::make_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "VORLA adapter capabilities";
    app.apiVersion = VK_API_VERSION_1_1;
    auto info = vk::make_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    bool surface_maintenance1 = false;
    // Has to come before vkCreateInstance, which takes the same `info`. The flag it sets is handed
    // on to attach_instance below.
    if (!prepare_wsi_instance_extensions(api, info, surface_maintenance1))
      fail("required presentation instance extensions");
    check_vulkan_result(api.vkCreateInstance(&info, nullptr, &objects.instance), "create capability instance");
    // The enumeration and property calls below need functions resolved for this instance, so this
    // follows its creation directly.
    if (!api.load_instance_functions(objects.instance)) fail("capability dispatch");

    objects.presenter = std::make_unique<WsiPresenter>(api);
    PresentationTarget target;
    target.window = objects.window;
    target.monitor = monitor;
    if (!objects.presenter->attach_instance(objects.instance, target, surface_maintenance1))
      fail("capability monitor surface");
    WsiPresenter& presenter = *objects.presenter;

    uint32_t count = 0;
    // The first call only counts. If a GPU appears before the second call, that one returns
    // VK_INCOMPLETE and the whole query fails; if one disappears, the resize drops the spare
    // entry.
    check_vulkan_result(api.vkEnumeratePhysicalDevices(objects.instance, &count, nullptr), "capability GPU count");
    std::vector<VkPhysicalDevice> gpus(count);
    if (count != 0)
      check_vulkan_result(api.vkEnumeratePhysicalDevices(objects.instance, &count, gpus.data()), "capability GPUs");
    gpus.resize(count);
    // The order of the list after this call is the order of the loop, so it decides which GPU is
    // found first.
    select_vulkan_gpu(api, objects.instance, gpus);

    const bool pixel_shader14 = read_setting_int(L"Renderer", L"PixelShader14", 1) != 0;
    for (VkPhysicalDevice physical : gpus) {
      // Filled only to learn whether the needed extensions can be prepared; no device is created
      // from it.
      VkDeviceCreateInfo device_info = vk::make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
      if (!presenter.accept_physical_device(physical) || !presenter.prepare_device_extensions(physical, device_info))
        continue;
      if (!has_present_queue(api, presenter, physical)) continue;

      VkPhysicalDeviceProperties properties{};
      VkPhysicalDeviceFeatures features{};
      api.vkGetPhysicalDeviceProperties(physical, &properties);
      api.vkGetPhysicalDeviceFeatures(physical, &features);
      // An earlier GPU may have filled the record and then been found unavailable, so its values
      // are cleared before this one's go in.
      init_vulkan_capabilities(working);
      VulkanCapabilities& record = working;
      record.caps = make_vulkan_caps(adapter, properties, features, pixel_shader14);
      for (const vk::VulkanTextureFormat& row : vk::kVulkanTextureFormats) {
        VkFormatProperties format{};
        api.vkGetPhysicalDeviceFormatProperties(physical, static_cast<VkFormat>(row.format), &format);
        record.formats[row.d3d_format] =
            vulkan_texture_format_usable(format, row.block_width, features.textureCompressionBC == VK_TRUE);
      }
      record.depth16 = depth_attachment(api, physical, VK_FORMAT_D16_UNORM);
      record.depth24s8 = depth_attachment(api, physical, VK_FORMAT_D24_UNORM_S8_UINT);
      examine_sample_counts(api, physical, adapter, record);
      // Missing D16 depth, other texture formats or multisampling do not rule a GPU out; they are
      // only recorded.
      record.available = record.formats[vk::kD3dFormatA8R8G8B8] && record.depth24s8;
      log_message(LogLevel::Info,
                  "Vulkan capabilities: adapter=%u GPU=%s available=%d texture=%lux%lu VS=%08lx PS=%08lx "
                  "stages=%lu streams=%lu depth16=%d depth24s8=%d",
                  adapter, properties.deviceName, record.available ? 1 : 0,
                  static_cast<unsigned long>(record.caps.max_texture_width),
                  static_cast<unsigned long>(record.caps.max_texture_height),
                  static_cast<unsigned long>(record.caps.vertex_shader_version),
                  static_cast<unsigned long>(record.caps.pixel_shader_version),
                  static_cast<unsigned long>(record.caps.max_texture_blend_stages),
                  static_cast<unsigned long>(record.caps.max_streams), record.depth16 ? 1 : 0,
                  record.depth24s8 ? 1 : 0);
      if (!record.available) continue;

      // With no list to fill, the first usable GPU is the answer, and `working` already holds its
      // record.
      if (!gpu_list && !discovery) return;
      DiscoveryGpuRecord gpu{gpu_display_name(properties.deviceName),
                             vulkan_gpu_identifier(api, objects.instance, physical)};
      // An empty list marks the first usable GPU. It is pushed just below, which makes index 0
      // correct, and its identifier is copied here before the record is moved away.
      if (discovery && discovery->gpus.empty()) {
        discovery->capabilities = record;
        discovery->chosen_identifier = gpu.identifier;
        discovery->chosen_index = 0;
      }
      (discovery ? discovery->gpus : *gpu_list).push_back(std::move(gpu));
    }
  } catch (const QueryFailure& error) {
    working.available = false;
    // GPUs gathered before the failure are dropped too, so a discovery record is never left half
    // filled.
    if (discovery) reset_discovery(*discovery);
    log_message(LogLevel::Error, "Vulkan capability query failed: adapter=%u reason=%s", adapter, error.what());
  }
}

void query_vulkan_capabilities(VulkanCapabilities& out, uint32_t adapter, HMONITOR__* monitor) {
  query_vulkan_adapter_capabilities(out, adapter, monitor, nullptr, nullptr);
}

void query_launcher_gpu_list(std::vector<DiscoveryGpuRecord>& out, HMONITOR__* monitor) {
  VulkanCapabilities discarded;
  query_vulkan_adapter_capabilities(discarded, 0, monitor, &out, nullptr);
}

void query_vulkan_discovery_capabilities(VulkanDiscoveryCapabilities& out, uint32_t adapter, HMONITOR__* monitor) {
  // The query picks its choice only while the list is empty, so GPUs left from an earlier call
  // would keep the old choice in place.
  reset_discovery(out);
  VulkanCapabilities working;
  query_vulkan_adapter_capabilities(working, adapter, monitor, nullptr, &out);
}

#if VORLA_TEST_SEAMS
void set_vulkan_loader_for_testing(bool (*load)(VulkanDispatch& api)) { g_load_loader_for_testing = load; }
#endif

}  // namespace vorla::startup

// The renderer session: instance, device, presenter, targets, layouts,
// fixed-function modules, frame slots and the read-back buffer; and their
// teardown.

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include "runtime/core/settings.h"
#include "runtime/vk/gpu_selection.h"
#include "runtime/vk/disk_cache.h"
#include "runtime/vk/fixed_function_modules.h"
#include "runtime/vk/pipeline_cache_header.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/shader_compiler.h"
#include "runtime/vk/unproven_completion.h"
#include "runtime/vk/wsi_presenter.h"

namespace vorla::vk {
namespace {

// Session 0 names no session: receiver scopes and the source-proof cache
// treat it as unknown, so the process's first renderer is session 1.
std::atomic<uint64_t> g_session_counter{1};

// Rounds value up to the next multiple of alignment by integer division, so the alignment need not
// be a power of two. An alignment of 0 counts as 1 and leaves value unchanged. With value 2512 and
// alignment 256, (2512 + 255) / 256 is 10, giving 2560. The sum is 32-bit, so value has to stay
// well below the top of that range.
uint32_t align_up(uint32_t value, VkDeviceSize alignment) {
  const uint32_t a = static_cast<uint32_t>(std::max<VkDeviceSize>(alignment, 1));
  return (value + a - 1) / a * a;
}

// Compares whole names, so a name that is merely a prefix of an offered one does not match. An
// empty list gives false.
bool has_extension(const std::vector<VkExtensionProperties>& offered, const char* name) {
  return std::any_of(offered.begin(), offered.end(),
                     [name](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

}  // namespace

// Wraps create_session so that the caller sees one kind of failure: a false return and an
// exception thrown inside both come back as false. Objects made before the failure stay in the
// members. instance_ may then still be set, and a further call is refused until destroy_session
// has cleared it.
bool PrimitiveRenderer::initialize_session(uint32_t width, uint32_t height, const PresentationTarget* presentation) {
  // One object holds one session at a time. This test runs before any member is written, so a
  // refused call leaves a running session as it was.
  if (instance_ != VK_NULL_HANDLE || !target_extent_allowed(width, height)) {
    return false;
  }
  target_width_ = width;
  target_height_ = height;
  // fetch_add returns the value before the increment, so the first session gets 1 and the counter
  // then stands at 2. A failed start also uses up its number.
  session_id_ = g_session_counter.fetch_add(1);
  log_message(LogLevel::Info, "Vulkan session=%llu initializing target=%ux%u log_level=%d presentation=%d",
              static_cast<unsigned long long>(session_id_), width, height, current_log_level(),
              presentation != nullptr ? 1 : 0);
  try {
    return create_session(presentation);
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan initialization: %s", error.what());
    return false;
  }
}

// Builds the session in dependency order: loader, instance, presenter, physical device, logical
// device, then the objects made from it. Without a presentation target no presenter exists, and
// each presenter step below is skipped. Failure is either a false return or an exception. Nothing
// is undone here; destroy_session releases whatever handles were filled.
bool PrimitiveRenderer::create_session(const PresentationTarget* presentation) {
  if (!api_.load_loader()) return false;

  // Instance.
  uint32_t api_version = VK_API_VERSION_1_0;
  // A presenting session requests 1.1 outright. An offscreen one asks the loader first:
  // vkEnumerateInstanceVersion does not exist in a 1.0 loader, so the null pointer leaves the
  // request at 1.0. A loader reporting 1.3 still results in a request for 1.1.
  if (presentation != nullptr) {
    api_version = VK_API_VERSION_1_1;
  } else if (auto enumerate = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
                 api_.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"))) {
    uint32_t reported = 0;
    if (enumerate(&reported) == VK_SUCCESS && reported >= VK_API_VERSION_1_1) api_version = VK_API_VERSION_1_1;
  }
  auto app = make_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "VORLA original Vulkan primitive probe";
  app.apiVersion = api_version;
  auto instance_info = make_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  instance_info.pApplicationInfo = &app;
  bool surface_maintenance1 = false;
  // The surface extensions have to be on instance_info before vkCreateInstance, because an
  // instance cannot gain extensions later. surface_maintenance1 carries the outcome on to
  // attach_instance.
  if (presentation != nullptr && !prepare_wsi_instance_extensions(api_, instance_info, surface_maintenance1)) {
    return false;
  }
  check_vulkan(api_.vkCreateInstance(&instance_info, nullptr, &instance_),
               "api_.vkCreateInstance(&instance_info, nullptr, &instance_)");
  log_message(LogLevel::Debug, "Vulkan session=%llu instance created: instance=%p loader=%p",
              static_cast<unsigned long long>(session_id_), static_cast<void*>(instance_), api_.module_);
  if (!api_.load_instance_functions(instance_)) return false;
  if (presentation != nullptr) {
    // A presenter left from an earlier attempt is torn down explicitly before the new one takes
    // its place.
    if (presenter_) presenter_->destroy();
    presenter_ = std::make_unique<WsiPresenter>(api_, profiling_settings_installed_ ? &profiling_settings_ : nullptr);
    if (!presenter_->attach_instance(instance_, *presentation, surface_maintenance1)) return false;
  }

  // Physical device and queue family.
  uint32_t count = 0;
  check_vulkan(api_.vkEnumeratePhysicalDevices(instance_, &count, nullptr),
               "api_.vkEnumeratePhysicalDevices(instance_, &count, nullptr)");
  // Usual two-call enumeration: the first call gives the count, the second fills the array and
  // writes back how many entries it stored. The resize afterwards drops slots that were not
  // filled.
  std::vector<VkPhysicalDevice> devices(count);
  check_vulkan(api_.vkEnumeratePhysicalDevices(instance_, &count, devices.data()),
               "api_.vkEnumeratePhysicalDevices(instance_, &count, devices.data())");
  devices.resize(count);
  // The loop below takes the first device that passes its tests, so the contents and order of
  // devices after this call decide which GPU is used. Offscreen sessions keep the driver's order.
  if (presenter_) startup::select_vulkan_gpu(api_, instance_, devices);
  // CPU devices are refused unless the configuration admits them (tests on
  // software drivers do).
  const bool allow_cpu = read_setting_int(L"Vulkan", L"AllowCpuDevice", 0) == 1;
  // Both variables live outside the loop because they are read after it. The break leaves them
  // describing the chosen device, so neither may be refilled before capture_device_facts has run.
  VkPhysicalDeviceProperties properties{};
  std::vector<VkQueueFamilyProperties> families;
  for (VkPhysicalDevice candidate : devices) {
    api_.vkGetPhysicalDeviceProperties(candidate, &properties);
    if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && !allow_cpu) continue;
    if (presenter_) {
      // The trial structure only answers whether this device can supply the presenter's
      // extensions, and is then dropped. The real device_info is prepared again further down for
      // the device that was chosen.
      auto trial = make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
      if (!presenter_->accept_physical_device(candidate) || !presenter_->prepare_device_extensions(candidate, trial)) {
        continue;
      }
    }
    uint32_t family_count = 0;
    api_.vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, nullptr);
    families.assign(family_count, VkQueueFamilyProperties{});
    api_.vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, families.data());
    // The loop also ends as soon as physical_ is set, so the first suitable family wins. Without
    // that condition a later family could overwrite queue_family_.
    for (uint32_t family = 0; family < family_count && physical_ == VK_NULL_HANDLE; ++family) {
      if (families[family].queueCount == 0 || (families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) continue;
      // Presentation and graphics share one queue in this renderer, so a graphics family that
      // cannot present to the surface is passed over.
      if (presenter_ && !presenter_->supports_present_queue(candidate, family)) continue;
      physical_ = candidate;
      queue_family_ = family;
    }
    if (physical_ != VK_NULL_HANDLE) break;
  }
  // This check has to come before properties is used again: with no device chosen, it would hold
  // the last rejected candidate or nothing at all.
  if (physical_ == VK_NULL_HANDLE) throw std::runtime_error("No hardware graphics queue");
  // A CPU driver can take arbitrarily long over a frame, so a time limit would mistake slow work
  // for a hang. The presenter has fence waits of its own and is told separately.
  if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
    fence_timeout_ns_ = kUnboundedFenceWaitNs;
    if (presenter_) presenter_->wait_fences_without_bound();
    log_message(LogLevel::Info, "Vulkan fence waits: unbounded reason=CPU device");
  }
  // Has to run before the device is configured: the anisotropy calculation below reads
  // device_anisotropy_limit_, and the frame slots log a stride that is set here.
  capture_device_facts(properties, families[queue_family_]);
  // A Vulkan version packs the major number from bit 22, ten bits of minor from bit 12 and twelve
  // bits of patch. For 0x401000 the shifts give 1, 1 and 0, printed as 1.1.0.
  log_message(LogLevel::Info, "Vulkan original experiment: GPU='%s' API=%u.%u.%u queue=%u target=%ux%u",
              properties.deviceName, properties.apiVersion >> 22, (properties.apiVersion >> 12) & 0x3FF,
              properties.apiVersion & 0xFFF, queue_family_, target_width_, target_height_);

  VkFormatProperties bgra{};
  api_.vkGetPhysicalDeviceFormatProperties(physical_, VK_FORMAT_B8G8R8A8_UNORM, &bgra);
  // The session's colour target is created in this format with no fallback, so a device that
  // cannot render to it ends the start here instead of at image creation.
  if ((bgra.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) == 0) {
    throw std::runtime_error("BGRA render target unavailable");
  }
  // 0x1C00 combines the blit source (0x400), blit destination (0x800) and linear filter (0x1000)
  // feature bits. Comparing with the full mask demands all three; a plain non-zero test would
  // accept any one of them.
  bgra_blit_ = (bgra.optimalTilingFeatures & 0x1C00) == 0x1C00;
  auto samples_linear = [this](VkFormat format) {
    VkFormatProperties p{};
    api_.vkGetPhysicalDeviceFormatProperties(physical_, format, &p);
    // 0x1001 is the sampled image bit (0x1) together with the linear filter bit (0x1000). A format
    // that can be sampled but not filtered gives false.
    return (p.optimalTilingFeatures & 0x1001) == 0x1001;
  };
  // The flag needs the signed and the unsigned format together; support for one of the two leaves
  // it false.
  signed_rgba8_sampling_ = samples_linear(VK_FORMAT_R8G8B8A8_SNORM) && samples_linear(VK_FORMAT_R8G8B8A8_UNORM);
  rgba32f_sampling_ = samples_linear(VK_FORMAT_R32G32B32A32_SFLOAT);
  api_.vkGetPhysicalDeviceMemoryProperties(physical_, &memory_properties_);

  // Device.
  const float priority = 1.0f;
  auto queue_info = make_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue_info.queueFamilyIndex = queue_family_;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkPhysicalDeviceFeatures supported{};
  api_.vkGetPhysicalDeviceFeatures(physical_, &supported);
  // Features start out disabled and are copied one by one from what the device reports. Asking for
  // an unsupported feature makes vkCreateDevice fail, so a new entry should be copied from
  // supported in the same way and not set to true.
  VkPhysicalDeviceFeatures features{};
  features.occlusionQueryPrecise = supported.occlusionQueryPrecise;
  features.samplerAnisotropy = supported.samplerAnisotropy;
  features.independentBlend = supported.independentBlend;
  features.depthClamp = supported.depthClamp;
  features.shaderClipDistance = supported.shaderClipDistance;
  features.textureCompressionBC = supported.textureCompressionBC;
  // These flags record what was enabled on the device. Other code has to test them before using a
  // feature, because using one that was not enabled is invalid even on hardware that has it.
  precise_occlusion_ = supported.occlusionQueryPrecise == VK_TRUE;
  independent_blend_supported_ = supported.independentBlend == VK_TRUE;
  depth_clamp_supported_ = supported.depthClamp == VK_TRUE;
  clip_distance_supported_ = supported.shaderClipDistance == VK_TRUE;
  // Rounds the limit down to a whole number: 16.0 stays 16 and 2.5 becomes 2. A limit below 2, or
  // a device without the feature, gives 1, which means no anisotropic filtering.
  max_anisotropy_ = supported.samplerAnisotropy == VK_TRUE && device_anisotropy_limit_ >= 2.0f
                        ? static_cast<float>(static_cast<int>(std::min(device_anisotropy_limit_, 16.0f)))
                        : 1.0f;
  log_message(LogLevel::Info,
              "Vulkan anisotropic filtering: session=%llu override=%d native_request_maximum=%u supported=%u "
              "maximum=%g application_state=1",
              static_cast<unsigned long long>(session_id_), anisotropy_override_ ? 1 : 0,
              native_max_anisotropy_ ? 1u : 0u, supported.samplerAnisotropy, static_cast<double>(max_anisotropy_));
  // This branch only logs. Authored normals depend on independentBlend, and the settings in gtao_
  // are left as they are.
  if (gtao_.enabled != 0 && gtao_.authored_normals != 0 && !independent_blend_supported_) {
    log_message(LogLevel::Info, "GTAO authored normals unavailable: independentBlend unsupported; depth normals retained");
  }
  log_message(LogLevel::Info, "Vulkan user clip planes: session=%llu supported=%d count=%u",
              static_cast<unsigned long long>(session_id_), clip_distance_supported_ ? 1 : 0,
              clip_distance_supported_ ? 6u : 0u);
  log_message(LogLevel::Info, "Vulkan depth clipping: session=%llu depth_clamp_supported=%d",
              static_cast<unsigned long long>(session_id_), depth_clamp_supported_ ? 1 : 0);
  // Fills the lookup from D3D format code to usability. A row is usable when the device can sample
  // and linearly filter the format, and rows with blocks wider than one texel also need the BC
  // compression feature. Without that feature a row of block width 4 is marked unusable even if
  // its format bits look right.
  for (const VulkanTextureFormat& row : kVulkanTextureFormats) {
    VkFormatProperties p{};
    api_.vkGetPhysicalDeviceFormatProperties(physical_, static_cast<VkFormat>(row.format), &p);
    const bool usable = (supported.textureCompressionBC == VK_TRUE || row.block_width == 1) &&
                        (p.optimalTilingFeatures & 0x1001) == 0x1001;
    format_support_[row.d3d_format] = usable;
    log_message(LogLevel::Info,
                "Vulkan session=%llu texture format: name=%s d3d=0x%08lx vk=%d block=%ux%u bytes=%u supported=%d",
                static_cast<unsigned long long>(session_id_), row.name, static_cast<unsigned long>(row.d3d_format),
                row.format, row.block_width, row.block_height, row.block_bytes, usable ? 1 : 0);
  }

  auto device_info = make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  device_info.pEnabledFeatures = &features;
  // Runs once more for the chosen device, this time on the structure that vkCreateDevice will
  // receive. It comes before the optional extensions so that they can be added to the presenter's
  // list and pNext chain.
  if (presenter_ && !presenter_->prepare_device_extensions(physical_, device_info)) return false;
  // The names are copied into a vector because more are appended below, while device_info holds
  // only a pointer and a count. With no presenter the range is empty.
  std::vector<const char*> extensions(device_info.ppEnabledExtensionNames,
                                      device_info.ppEnabledExtensionNames + device_info.enabledExtensionCount);
  // This structure and the next may be linked into device_info.pNext, so they are declared at
  // function level. Inside the block below they would be gone by the time vkCreateDevice follows
  // the chain.
  VkPhysicalDeviceNonSeamlessCubeMapFeaturesEXT non_seamless =
      make_struct<VkPhysicalDeviceNonSeamlessCubeMapFeaturesEXT>(
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_NON_SEAMLESS_CUBE_MAP_FEATURES_EXT);
  VkPhysicalDeviceLineRasterizationFeaturesEXT lines =
      make_struct<VkPhysicalDeviceLineRasterizationFeaturesEXT>(
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT);
  auto enumerate_extensions = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
      api_.vkGetInstanceProcAddr(instance_, "vkEnumerateDeviceExtensionProperties"));
  get_memory_properties2_ = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
      api_.vkGetInstanceProcAddr(instance_, "vkGetPhysicalDeviceMemoryProperties2"));
  // The queries used here became core in Vulkan 1.1. On a 1.0 instance the whole block is skipped,
  // and the optional extensions stay off.
  if (api_version >= VK_API_VERSION_1_1 && enumerate_extensions != nullptr && get_memory_properties2_ != nullptr) {
    uint32_t offered_count = 0;
    enumerate_extensions(physical_, nullptr, &offered_count, nullptr);
    std::vector<VkExtensionProperties> offered(offered_count);
    enumerate_extensions(physical_, nullptr, &offered_count, offered.data());
    offered.resize(offered_count);
    auto features2_query = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
        api_.vkGetInstanceProcAddr(instance_, "vkGetPhysicalDeviceFeatures2"));
    // Asks the driver to fill in the given feature structure by hanging it on a features query. If
    // the query function is unavailable, the structure keeps the values it had.
    auto reported = [&](void* chain) {
      auto query = make_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
      query.pNext = chain;
      if (features2_query != nullptr) features2_query(physical_, &query);
    };
    // Adds an extension name and, where one is given, puts its feature structure at the head of
    // the pNext chain. The old head becomes its successor, so the presenter's entries are kept: a
    // chain P turns into C, P after the first call and L, C, P after the second. Pass null for an
    // extension that has no feature structure.
    auto enable = [&](const char* name, void* feature) {
      extensions.push_back(name);
      if (feature == nullptr) return;
      static_cast<VkBaseOutStructure*>(feature)->pNext = const_cast<VkBaseOutStructure*>(
          static_cast<const VkBaseOutStructure*>(device_info.pNext));
      device_info.pNext = feature;
    };
    if (has_extension(offered, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) {
      enable(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME, nullptr);
      memory_budget_enabled_ = true;
    }
    if (has_extension(offered, VK_EXT_NON_SEAMLESS_CUBE_MAP_EXTENSION_NAME)) {
      reported(&non_seamless);
      // Drops any link left from the query; enable then sets the link that belongs to the device
      // chain.
      non_seamless.pNext = nullptr;
      // An offered extension does not guarantee its feature, so the reported flag is checked
      // before either is enabled.
      if (non_seamless.nonSeamlessCubeMap == VK_TRUE) {
        enable(VK_EXT_NON_SEAMLESS_CUBE_MAP_EXTENSION_NAME, &non_seamless);
        non_seamless_cube_map_ = true;
      }
    }
    if (has_extension(offered, VK_EXT_LINE_RASTERIZATION_EXTENSION_NAME)) {
      reported(&lines);
      // The reported structure can have other line modes set as well. It is rebuilt with just
      // bresenhamLines, so the device is not asked for modes that nobody requested.
      const bool bresenham = lines.bresenhamLines == VK_TRUE;
      lines = make_struct<VkPhysicalDeviceLineRasterizationFeaturesEXT>(
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT);
      if (bresenham) {
        lines.bresenhamLines = VK_TRUE;
        enable(VK_EXT_LINE_RASTERIZATION_EXTENSION_NAME, &lines);
        bresenham_lines_ = true;
      }
    }
  }
  // The count and pointer are written after the last push_back, because appending can move the
  // vector's storage and leave an earlier pointer dangling.
  device_info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  device_info.ppEnabledExtensionNames = extensions.data();
  log_message(LogLevel::Info, "Vulkan texture memory: session=%llu driver_budget=%d",
              static_cast<unsigned long long>(session_id_), memory_budget_enabled_ ? 1 : 0);
  log_message(LogLevel::Info, "Vulkan cube filtering: session=%llu non_seamless=%d",
              static_cast<unsigned long long>(session_id_), non_seamless_cube_map_ ? 1 : 0);
  log_message(LogLevel::Info, "Vulkan line rasterization: session=%llu bresenham=%d",
              static_cast<unsigned long long>(session_id_), bresenham_lines_ ? 1 : 0);
  check_vulkan(api_.vkCreateDevice(physical_, &device_info, nullptr, &device_),
               "api_.vkCreateDevice(physical_, &device_info, nullptr, &device_)");
  // Device functions can be looked up only once the device exists, and the calls that follow use
  // them.
  if (!api_.load_device_functions(device_)) return false;
  log_message(LogLevel::Debug, "Vulkan session=%llu device created: instance=%p physical=%p device=%p destroy=%p",
              static_cast<unsigned long long>(session_id_), static_cast<void*>(instance_),
              static_cast<void*>(physical_), static_cast<void*>(device_),
              reinterpret_cast<void*>(api_.vkDestroyDevice));
  // Needs device_ and has to come before pipelines are built, so that they can draw on stored
  // data.
  initialize_pipeline_cache();
  // Index 0 is the one queue that queue_info requested; a higher index would be invalid.
  api_.vkGetDeviceQueue(device_, queue_family_, 0, &queue_);
  if (presenter_ && !presenter_->attach_device(device_, queue_, queue_family_)) return false;
  // Every submission of the renderer holds the presenter's queue lock, so
  // a frame's present may run beside the next frame's recording.
  if (presenter_) presenter_->relay_presents();

  // The targets are made first, then the layouts and modules, then the frame slots. A failed
  // Vulkan call or a failed format check in any of them leaves ready_ unset.
  create_session_targets();
  create_session_layouts();
  create_frame_slots();

  // The width is widened to 64 bits before multiplying so that large targets cannot overflow. At
  // four bytes per BGRA8 pixel, 1920 x 1080 needs 8294400 bytes.
  create_buffer(readback_, static_cast<uint64_t>(target_width_) * target_height_ * 4,
                VK_BUFFER_USAGE_TRANSFER_DST_BIT, BufferHostAccess::Upload);
  // Set after the last object has been created, so a start that failed halfway is not taken for a
  // usable session.
  ready_ = true;
  log_message(LogLevel::Info,
              "Vulkan resident buffer recycling: session=%llu max_count=%zu max_allocation_bytes=%llu "
              "best_fit_capacity=1 logical_size_exact=1 fence_retired=1",
              static_cast<unsigned long long>(session_id_), static_cast<size_t>(kRecycleSlots),
              static_cast<unsigned long long>(kRecycleCacheBytes));
  log_message(LogLevel::Info, "Vulkan session=%llu ready: format=BGRA8 samples=1 upload_capacity=%llu readback_bytes=%llu",
              static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(kFrameBufferBytes),
              static_cast<unsigned long long>(readback_.capacity_bytes));
  return true;
}

// Copies the limits that later code needs and derives the uniform strides from them. The family
// must be the one the queue comes from, since the number of valid timestamp bits differs between
// families.
void PrimitiveRenderer::capture_device_facts(const VkPhysicalDeviceProperties& properties,
                                             const VkQueueFamilyProperties& family) {
  const VkPhysicalDeviceLimits& limits = properties.limits;
  timestamp_period_ = limits.timestampPeriod;
  timestamp_valid_bits_ = family.timestampValidBits;
  discrete_gpu_ = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  max_vertex_input_binding_stride_ = limits.maxVertexInputBindingStride;
  max_vertex_input_attribute_offset_ = limits.maxVertexInputAttributeOffset;
  max_vertex_input_bindings_ = limits.maxVertexInputBindings;
  max_color_attachments_ = limits.maxColorAttachments;
  sampler_lod_bias_limit_ = limits.maxSamplerLodBias;
  // A combined image sampler counts against both the sampler limit and the sampled image limit, so
  // the smaller one applies. With 16 samplers and 128 images per stage, the result is 16.
  per_stage_textures_ = std::min(limits.maxPerStageDescriptorSamplers, limits.maxPerStageDescriptorSampledImages);
  per_set_textures_ = std::min(limits.maxDescriptorSetSamplers, limits.maxDescriptorSetSampledImages);
  per_stage_resources_ = limits.maxPerStageResources;
  max_image_dimension_2d_ = limits.maxImageDimension2D;
  max_image_dimension_cube_ = limits.maxImageDimensionCube;
  max_framebuffer_width_ = limits.maxFramebufferWidth;
  max_framebuffer_height_ = limits.maxFramebufferHeight;
  device_anisotropy_limit_ = std::min(limits.maxSamplerAnisotropy, 16.0f);
  // A dynamic uniform offset has to be a multiple of the device's minimum alignment, so each block
  // size is rounded up to one. With an alignment of 256, the 5104-byte block takes 5120 bytes, and
  // the 128- and 64-byte blocks take 256 each.
  draw_constant_stride_ = align_up(2512, limits.minUniformBufferOffsetAlignment);
  shader23_uniform_stride_ = align_up(5104, limits.minUniformBufferOffsetAlignment);
  stride_128_ = align_up(128, limits.minUniformBufferOffsetAlignment);
  stride_64_ = align_up(64, limits.minUniformBufferOffsetAlignment);
}

// Has to be called before the session starts: the pipeline cache is loaded during create_session,
// so once a device exists the call is ignored. A null or empty root produces no error message,
// while a real path that yields no cache is logged and the renderer runs without one.
void PrimitiveRenderer::attach_disk_cache(const wchar_t* root) {
  if (device_ != VK_NULL_HANDLE) return;
  disk_cache_ = make_disk_cache(root);
  if (!disk_cache_ && root != nullptr && *root != L'\0')
    log_message(LogLevel::Error, "Compiled cache unavailable; rendering continues uncached");
}

void PrimitiveRenderer::log_disk_cache_totals() const {
  if (!disk_cache_) return;
  const DiskCacheTotals& t = disk_cache_->totals();
  log_message(LogLevel::Info,
              "Compiled disk cache totals: hits=%llu misses=%llu rejected=%llu writes=%llu skipped=%llu io_failures=%llu",
              static_cast<unsigned long long>(t.hits), static_cast<unsigned long long>(t.misses),
              static_cast<unsigned long long>(t.rejected), static_cast<unsigned long long>(t.writes),
              static_cast<unsigned long long>(t.skipped), static_cast<unsigned long long>(t.io_failures));
}

// Creates the driver's pipeline cache, seeded with stored data when an entry for this exact device
// and driver exists. Without a disk cache, with no entry or with a rejected one, the cache simply
// starts empty. A failing vkCreatePipelineCache still ends the session start.
void PrimitiveRenderer::initialize_pipeline_cache() {
  VkPhysicalDeviceProperties properties{};
  api_.vkGetPhysicalDeviceProperties(physical_, &properties);
  // The text fits: 15 characters of prefix, 27 for the three hex numbers with their dashes, 32 for
  // the 16 UUID bytes and the terminator make 75 of 96. That is why length needs no overflow
  // check; a longer key would need a larger buffer.
  char key[96];
  int length = std::snprintf(key, sizeof(key), "pipeline-cache/%08x-%08x-%08x-", properties.vendorID,
                             properties.deviceID, properties.driverVersion);
  // The driver version and cache UUID are part of the key, so a driver update looks up a different
  // entry and does not pick up the old data.
  for (uint8_t byte : properties.pipelineCacheUUID)
    length += std::snprintf(key + length, sizeof(key) - static_cast<size_t>(length), "%02x", byte);
  pipeline_cache_key_ = key;

  // Data of another device or driver would be ignored by the driver at best:
  // only a header naming this device is handed over.
  const std::vector<uint8_t>* data = disk_cache_ ? disk_cache_->find(pipeline_cache_key_) : nullptr;
  if (data != nullptr) {
    static_assert(sizeof(VkPipelineCacheHeaderVersionOne) == kPipelineCacheHeaderBytes);
    PipelineCacheDevice device{properties.vendorID, properties.deviceID, {}};
    std::memcpy(device.cache_uuid.data(), properties.pipelineCacheUUID, VK_UUID_SIZE);
    // The key alone is not relied on: the header inside the data must also name this device. On a
    // mismatch the entry is rejected, and clearing data makes the code below create an empty
    // cache.
    if (!pipeline_cache_data_matches(*data, device)) {
      disk_cache_->reject(pipeline_cache_key_);
      data = nullptr;
    }
  }
  auto info = make_struct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
  if (data != nullptr) {
    info.initialDataSize = data->size();
    info.pInitialData = data->data();
  }
  check_vulkan(api_.vkCreatePipelineCache(device_, &info, nullptr, &pipeline_cache_),
               "api_.vkCreatePipelineCache(device_, &info, nullptr, &pipeline_cache_)");
  // The loaded state counts as saved. Until pipeline_cache_revision_ moves on there is nothing to
  // write, and the 30-second interval starts now.
  pipeline_cache_checkpoint_ = pipeline_cache_revision_;
  pipeline_cache_checkpoint_tick_ = GetTickCount64();
}

// Writes the pipeline cache to disk when it has changed since the last save. Ordinary calls are
// held to one write per 30 seconds. force skips the interval but not the change test, so a forced
// call on an unchanged cache still writes nothing.
void PrimitiveRenderer::checkpoint_pipeline_cache(bool force) {
  if (!disk_cache_ || pipeline_cache_ == VK_NULL_HANDLE) return;
  if (pipeline_cache_revision_ == pipeline_cache_checkpoint_) return;
  const uint64_t now = GetTickCount64();
  // The tick count is in milliseconds. A change 10 seconds after the last save is left for a later
  // call, because 10000 is below 30000. The revision stays different, so the change is not
  // forgotten.
  if (!force && now - pipeline_cache_checkpoint_tick_ < 30000) return;
  size_t size = 0;
  std::vector<uint8_t> bytes;
  // The first call gets the size and the second the data. If the cache grew in between, the second
  // returns VK_INCOMPLETE, which is not VK_SUCCESS, so truncated data is not stored.
  VkResult result = api_.vkGetPipelineCacheData(device_, pipeline_cache_, &size, nullptr);
  if (result == VK_SUCCESS) {
    bytes.resize(size);
    result = api_.vkGetPipelineCacheData(device_, pipeline_cache_, &size, bytes.data());
    // The second call may write fewer bytes than first announced; trimming keeps unused zero bytes
    // out of the stored entry.
    bytes.resize(size);
  }
  if (result != VK_SUCCESS) {
    // Kept for the next checkpoint: the revision stays unsaved.
    pipeline_cache_failure_ = "vkGetPipelineCacheData";
    return;
  }
  disk_cache_->store(pipeline_cache_key_, std::move(bytes));
  // The saved revision and time advance only on this path. A failed read returns earlier and
  // leaves both alone, so the next call tries again without waiting another 30 seconds.
  pipeline_cache_checkpoint_ = pipeline_cache_revision_;
  pipeline_cache_checkpoint_tick_ = now;
}

// Creates the colour and depth images that stand for the back buffer and makes their pairing the
// current binding. Both have the size given to initialize_session.
void PrimitiveRenderer::create_session_targets() {
  ImageDescription color;
  color.width = target_width_;
  color.height = target_height_;
  color.format = VK_FORMAT_B8G8R8A8_UNORM;
  // Transfer source is needed because the finished picture is copied out of this image; an image
  // created without the flag could not be used that way.
  color.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  backbuffer_color_ = create_image(color, false, nullptr);

  VkFormatProperties d24s8{};
  api_.vkGetPhysicalDeviceFormatProperties(physical_, VK_FORMAT_D24_UNORM_S8_UINT, &d24s8);
  // Vulkan does not require every device to offer D24S8 as an attachment. There is no fallback
  // format, so the start fails with a clear message.
  if ((d24s8.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) == 0) {
    throw std::runtime_error("D24S8 attachment unavailable");
  }
  // Copying the colour description keeps both attachments the same size. Format, usage and aspect
  // are then replaced, so the colour usage bits do not carry over to the depth image.
  ImageDescription depth = color;
  depth.format = VK_FORMAT_D24_UNORM_S8_UINT;
  depth.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  // The effects copy the depth out of the target, and so does the Sun
  // composite when the depth cannot be sampled.
  if (worker_effect_ || program_effect_ || sun_enabled()) depth.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  // Image usage is fixed at creation, so these two steps for sampled depth have to come before
  // create_image.
  enable_gtao_sampled_depth(depth);
  allow_sampled_depth(depth);
  backbuffer_depth_ = create_image(depth, false, nullptr);
  log_message(LogLevel::Debug, "Vulkan session=%llu depth attachment create: format=D24S8 size=%ux%u allocation_bytes=%llu",
              static_cast<unsigned long long>(session_id_), target_width_, target_height_,
              static_cast<unsigned long long>(backbuffer_depth_->allocation_bytes));
  current_binding_ =
      attachment_binding({backbuffer_color_, 0, 0}, {backbuffer_depth_, 0, 0}, false, false, false, false);
}

// Creates the two descriptor set layouts, the pipeline layout that joins them and the fixed shader
// modules. Binding and set numbers are a contract with the shaders: changing one here means
// changing the shader code too.
void PrimitiveRenderer::create_session_layouts() {
  // The three uniform blocks are dynamic, so one descriptor set can serve many draws by changing
  // offsets instead of being rewritten. Binding 1 is visible to both stages, 2 to the vertex stage
  // and 3 to the fragment stage.
  std::vector<VkDescriptorSetLayoutBinding> bindings = {
      {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
       nullptr},
      {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
      {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
  };
  // Textures follow the uniform blocks, so stage i sits at binding 4 + i: stage 0 at 4, stage 3 at
  // 7.
  for (uint32_t i = 0; i < kTextureStages; ++i)
    bindings.push_back({4 + i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
  auto descriptor_layout =
      make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  descriptor_layout.bindingCount = static_cast<uint32_t>(bindings.size());
  descriptor_layout.pBindings = bindings.data();
  check_vulkan(api_.vkCreateDescriptorSetLayout(device_, &descriptor_layout, nullptr, &descriptor_layout_),
               "api_.vkCreateDescriptorSetLayout(device_,&descriptor_layout,nullptr,&descriptor_layout_)");

  // The effect textures form a set of their own, which is why their bindings start again at 0 and
  // do not clash with the draw set.
  std::vector<VkDescriptorSetLayoutBinding> effect_bindings;
  for (uint32_t i = 0; i < 4; ++i)
    effect_bindings.push_back({i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
  auto effect_layout = make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  effect_layout.bindingCount = static_cast<uint32_t>(effect_bindings.size());
  effect_layout.pBindings = effect_bindings.data();
  check_vulkan(api_.vkCreateDescriptorSetLayout(device_, &effect_layout, nullptr, &effect_descriptor_layout_),
               "api_.vkCreateDescriptorSetLayout(device_,&effect_layout,nullptr,&effect_descriptor_layout_)");

  // codeSize is in bytes although the code is held as 32-bit words, hence size_bytes. The returned
  // structure points at the words and does not copy them, so they have to stay in place until the
  // module is created.
  auto module_info = [](FixedModule module) {
    const std::span<const uint32_t> words = fixed_module_words(module);
    auto info = make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    return info;
  };
  const VkShaderModuleCreateInfo effect_shader = module_info(FixedModule::EffectReplayFragment);
  check_vulkan(api_.vkCreateShaderModule(device_, &effect_shader, nullptr, &effect_fragment_),
               "api_.vkCreateShaderModule(device_,&effect_shader,nullptr,&effect_fragment_)");

  // The position in this array is the set number in the shaders: the draw resources are set 0 and
  // the effect textures set 1.
  const VkDescriptorSetLayout set_layouts[] = {descriptor_layout_, effect_descriptor_layout_};
  // One range covers both stages, so each push has to name both stage flags, even if only one
  // stage reads the value.
  const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(DrawPushState)};
  auto layout = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout.setLayoutCount = 2;
  layout.pSetLayouts = set_layouts;
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &push;
  check_vulkan(api_.vkCreatePipelineLayout(device_, &layout, nullptr, &layout_),
               "api_.vkCreatePipelineLayout(device_, &layout, nullptr, &layout_)");

  // A module that declares clip distances cannot load on a device without them.
  VkShaderModuleCreateInfo shader =
      module_info(clip_distance_supported_ ? FixedModule::VertexClip : FixedModule::VertexPlain);
  check_vulkan(api_.vkCreateShaderModule(device_, &shader, nullptr, &shaders_[0]),
               "api_.vkCreateShaderModule(device_, &shader, nullptr, &shaders_[0])");
  // The structure can be reused because vkCreateShaderModule does not need it after it returns.
  // Slot 0 holds the vertex module and slot 1 the fragment module.
  shader = module_info(FixedModule::Fragment);
  check_vulkan(api_.vkCreateShaderModule(device_, &shader, nullptr, &shaders_[1]),
               "api_.vkCreateShaderModule(device_, &shader, nullptr, &shaders_[1])");
}

// Gives each frame slot its own pools, command buffer, fence and host-written buffers, so that the
// CPU can fill one slot while the GPU still reads another.
void PrimitiveRenderer::create_frame_slots() {
  // With a presenter, two slots let the next frame be recorded while the last one is finishing. An
  // offscreen session works with one.
  slot_count_ = presenter_ ? 2 : 1;
  // The member itself is the loop counter because active_frame() follows it. A local counter would
  // leave active_frame() on the same slot and fill that one repeatedly.
  for (active_slot_ = 0; active_slot_ < slot_count_; ++active_slot_) {
    FrameContext& frame = active_frame();
    // Sized for 1024 sets. 3072 dynamic uniform buffers allow three per set, as the draw layout
    // requires, and 8192 samplers average eight per set. Sets with more textures use up the pool
    // before the set count is reached.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8192},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 3072}};
    auto descriptor_pool = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    descriptor_pool.maxSets = 1024;
    descriptor_pool.poolSizeCount = 2;
    descriptor_pool.pPoolSizes = sizes;
    check_vulkan(api_.vkCreateDescriptorPool(device_, &descriptor_pool, nullptr, &frame.descriptor_pool),
                 "api_.vkCreateDescriptorPool(device_,&descriptor_pool,nullptr,&active_frame().descriptor_pool)");
    // Each slot has a pool of its own, so resetting one frame's commands cannot disturb a command
    // buffer that is still running in the other slot.
    auto pool = make_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool.queueFamilyIndex = queue_family_;
    check_vulkan(api_.vkCreateCommandPool(device_, &pool, nullptr, &frame.command_pool),
                 "api_.vkCreateCommandPool(device_, &pool, nullptr, &active_frame().command_pool)");
    auto command = make_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    command.commandPool = frame.command_pool;
    command.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command.commandBufferCount = 1;
    check_vulkan(api_.vkAllocateCommandBuffers(device_, &command, &frame.command),
                 "api_.vkAllocateCommandBuffers(device_, &command, &active_frame().command)");
    // The fence starts unsignalled. It may be waited on only after a submission has been given it,
    // otherwise the wait would not be satisfied.
    auto fence = make_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    check_vulkan(api_.vkCreateFence(device_, &fence, nullptr, &frame.fence),
                 "api_.vkCreateFence(device_, &fence, nullptr, &active_frame().fence)");
    create_buffer(frame.upload, kFrameBufferBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                  BufferHostAccess::Upload);
    // Each kind of constants has its own buffer of the full frame capacity, so the offsets of one
    // kind advance independently of the others.
    for (Buffer* constants : {&frame.draw_constants, &frame.vertex_constants, &frame.pixel_constants}) {
      create_buffer(*constants, kFrameBufferBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, BufferHostAccess::Upload);
    }
    const auto session = static_cast<unsigned long long>(session_id_);
    const auto bytes = static_cast<unsigned long long>(kFrameBufferBytes);
    log_message(LogLevel::Debug, "Vulkan session=%llu pixel constants create: bytes=%llu stride=%u payload=%zu", session,
                bytes, draw_constant_stride_, sizeof(shader::PixelGlslUniforms));
    log_message(LogLevel::Debug, "Vulkan session=%llu vertex constants create: bytes=%llu stride=%u payload=%zu",
                session, bytes, draw_constant_stride_, sizeof(shader::VertexGlslUniforms));
    log_message(LogLevel::Debug, "Vulkan session=%llu draw constants create: bytes=%llu stride=%u payload=%u", session,
                bytes, draw_constant_stride_, static_cast<unsigned>(sizeof(FixedFunctionConstants)));
  }
  // After the loop the index equals slot_count_, one past the last slot that was set up, so it is
  // set back before the first frame.
  active_slot_ = 0;
  log_message(LogLevel::Info, "Vulkan frame scheduling: slots=%zu asynchronous_present=%d temporal=%d",
              static_cast<size_t>(slot_count_), presenter_ ? 1 : 0, gtao_.temporal != 0 ? 1 : 0);
}

// Tears the session down in roughly the reverse order of creation. It also works after a start
// that failed partway, since handles are tested before they are destroyed, and a second call finds
// device_ and instance_ null and skips their sections. It is noexcept, so an exception escaping
// from here would end the process.
void PrimitiveRenderer::destroy_session() noexcept {
  // The worker has to stop before anything else is touched, because the objects it may be working
  // with are destroyed below.
  stop_completion_worker();
  if (instance_ != VK_NULL_HANDLE) {
    log_message(LogLevel::Debug,
                "Vulkan occlusion totals: begins=%llu ends=%llu segments=%llu pools=%llu readbacks=%llu results=%llu "
                "rollovers=%llu peak_records=%llu",
                static_cast<unsigned long long>(occlusion_begins_), static_cast<unsigned long long>(occlusion_ends_),
                static_cast<unsigned long long>(occlusion_segments_), static_cast<unsigned long long>(occlusion_pools_),
                static_cast<unsigned long long>(occlusion_readbacks_),
                static_cast<unsigned long long>(occlusion_results_),
                static_cast<unsigned long long>(occlusion_rollovers_),
                static_cast<unsigned long long>(occlusion_peak_records_));
    log_message(LogLevel::Debug,
                "Vulkan completion totals: recorded=%llu coalesced=%llu polls=%llu flush_submissions=%llu "
                "retired_markers=%llu peak_batch_markers=%llu",
                static_cast<unsigned long long>(completions_recorded_),
                static_cast<unsigned long long>(completions_coalesced_),
                static_cast<unsigned long long>(completion_polls_),
                static_cast<unsigned long long>(completion_flush_submissions_),
                static_cast<unsigned long long>(completion_retired_markers_),
                static_cast<unsigned long long>(completion_peak_batch_markers_));
    log_message(LogLevel::Debug,
                "Vulkan session=%llu shutdown: submitted=%d recording=%d cached_pipelines=%zu "
                "legacy_pipeline_creates=%llu legacy_pipeline_evictions=%llu legacy_cache_peak=%llu "
                "legacy_batch_peak=%llu",
                static_cast<unsigned long long>(session_id_), active_frame().submitted ? 1 : 0, recording_ ? 1 : 0,
                legacy_pipelines_.size(), static_cast<unsigned long long>(legacy_pipeline_creates_),
                static_cast<unsigned long long>(legacy_pipeline_evictions_),
                static_cast<unsigned long long>(legacy_cache_peak_), static_cast<unsigned long long>(legacy_batch_peak_));
  }
  ready_ = false;
  if (device_ != VK_NULL_HANDLE) {
    // A device is made idle only while no other thread uses its queue.
    if (presenter_) presenter_->finish_relayed_present();
    // The wait is what allows every later destroy call. A lost device is accepted as well: its
    // work will not continue, and its objects still have to be destroyed.
    const VkResult idle = api_.vkDeviceWaitIdle(device_);
    // Destroying what the GPU may still use is not safe: end the process
    // before any object goes.
    if (idle != VK_SUCCESS && idle != VK_ERROR_DEVICE_LOST) terminate_unproven_completion("device idle", idle);
    if (presenter_) {
      // The two flags tell the presenter whether the device was lost or proven idle. This is
      // settled before any object goes, for the same reason as the wait above.
      const VkResult retired = presenter_->retire_for_shutdown(idle == VK_ERROR_DEVICE_LOST, idle == VK_SUCCESS);
      if (retired != VK_SUCCESS) terminate_unproven_completion("presentation retirement", retired);
    }
  }
  // Retained references are dropped first, so they do not keep effect or frame resources alive
  // past the releases that follow.
  frame_retention_owner_.reset();
  for (FrameContext& frame : frames_) frame.effect_draw_retentions.clear();
  release_worker_effect();
  release_program_effect();
  release_sun_forward_pool();
  release_model_shadow_pool();
  sun_state_.reset();
  // The presenter's own Vulkan objects are released while the device still exists. The presenter
  // object stays until the device has been destroyed.
  if (presenter_) presenter_->destroy();
  if (device_ != VK_NULL_HANDLE) {
    // Walks the whole frames_ array, not just the slots in use. Unused slots hold null handles,
    // which the tests skip.
    for (FrameContext& frame : frames_) {
      for (VkQueryPool pool : {frame.occlusion_pool, frame.profiler_pool, frame.rolling_pool})
        if (pool != VK_NULL_HANDLE) api_.vkDestroyQueryPool(device_, pool, nullptr);
      // The retention lists are emptied while device_ is valid, so anything whose last reference
      // sits here can still be released through it.
      frame.retained_buffers.clear();
      frame.retained_images.clear();
      frame.retained_bindings.clear();
      frame.retained_storages.clear();
      frame.upload_staging_pages.clear();
      frame.upload_staging_used.clear();
      frame.bound_images = {};
      frame.residency = {};
      for (Buffer* buffer : {&frame.upload, &frame.draw_constants, &frame.vertex_constants, &frame.pixel_constants,
                             &frame.shader23_uniforms}) {
        destroy_buffer(*buffer);
      }
      for (ReceiverStaging& staging : frame.receiver_staging) {
        destroy_buffer(staging.buffer);
        if (staging.descriptor_pool != VK_NULL_HANDLE)
          api_.vkDestroyDescriptorPool(device_, staging.descriptor_pool, nullptr);
      }
      // Destroying a descriptor pool frees the sets allocated from it, so they are not freed one
      // by one.
      for (VkDescriptorPool pool : {frame.shader23_pool, frame.shader23_mixed_pool, frame.descriptor_pool})
        if (pool != VK_NULL_HANDLE) api_.vkDestroyDescriptorPool(device_, pool, nullptr);
      if (frame.fence != VK_NULL_HANDLE) api_.vkDestroyFence(device_, frame.fence, nullptr);
      // The command buffer goes with its pool and needs no call of its own.
      if (frame.command_pool != VK_NULL_HANDLE) api_.vkDestroyCommandPool(device_, frame.command_pool, nullptr);
      // Replacing the slot with a fresh one clears the handles just destroyed, so neither a second
      // teardown nor a later session can meet them again.
      frame = FrameContext{};
    }
    gtao_compositions_.clear();
    // Only the handle is forgotten here; a descriptor set's storage belongs to its pool.
    effect_visibility_set_ = VK_NULL_HANDLE;
    fallback_images_ = {};
    stage_bindings_ = {};
    // The remembered pipeline is let go together with the cache; otherwise this reference could
    // outlast the cleared cache.
    last_pipeline_.reset();
    legacy_pipelines_.clear();
    stage_derivations_ = {};
    // The sampler table and its recency record are cleared together so that neither refers to
    // entries the other no longer has.
    samplers_.clear();
    sampler_recency_.clear();
    log_message(LogLevel::Debug,
                "Vulkan texture binding totals: session=%llu sampler_creates=%llu sampler_hits=%llu evictions=%llu "
                "descriptor_creates=%llu descriptor_hits=%llu rollovers=%llu peak_cache=%zu peak_batch_samplers=%zu "
                "peak_batch_descriptors=%zu",
                static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(sampler_creates_),
                static_cast<unsigned long long>(sampler_hits_), static_cast<unsigned long long>(sampler_evictions_),
                static_cast<unsigned long long>(descriptor_creates_), static_cast<unsigned long long>(descriptor_hits_),
                static_cast<unsigned long long>(texture_rollovers_), sampler_cache_peak_, peak_batch_samplers_,
                peak_batch_descriptors_);
    release_recycled_buffers();
    destroy_buffer(readback_);
    destroy_buffer(download_buffer_);
    compiler_.reset();
    for (VkShaderModule module : {shaders_[0], shaders_[1], authored_receiver_vertex_, effect_fragment_})
      if (module != VK_NULL_HANDLE) api_.vkDestroyShaderModule(device_, module, nullptr);
    pipelines23_.clear();
    release_shader23_layouts();
    release_legacy_receiver_layouts();
    if (layout_ != VK_NULL_HANDLE) api_.vkDestroyPipelineLayout(device_, layout_, nullptr);
    for (VkDescriptorSetLayout layout : {effect_descriptor_layout_, descriptor_layout_})
      if (layout != VK_NULL_HANDLE) api_.vkDestroyDescriptorSetLayout(device_, layout, nullptr);
    // Attachment bindings are built over the images, so they go first, including the current and
    // the saved one. The images are then let go while the device still exists.
    bindings_.clear();
    current_binding_.reset();
    depth_winner_saved_binding_.reset();
    if (backbuffer_depth_) log_message(LogLevel::Debug, "Vulkan session=%llu depth attachment destroy",
                                       static_cast<unsigned long long>(session_id_));
    backbuffer_depth_.reset();
    backbuffer_color_.reset();
    presentation_source_.reset();
    depth_winner_target_.reset();
    // The passes are listed before release_render_passes, while their keys can still be read.
    for (const auto& [key, pass] : render_passes_) {
      log_message(LogLevel::Debug, "Vulkan session=%llu render pass destroy: color=%d depth=%d samples=%u",
                  static_cast<unsigned long long>(session_id_), key.color_format, key.depth_format,
                  static_cast<unsigned>(key.samples));
    }
    release_render_passes();
    // By now the buffers and images above have been released, so a remaining memory block points
    // to something still holding an allocation. That is why a non-empty table is logged as an
    // error and an empty one just as debug output.
    log_message(memory_blocks_.empty() ? LogLevel::Debug : LogLevel::Error,
                "Vulkan memory accounting: session=%llu remaining_allocations=%zu",
                static_cast<unsigned long long>(session_id_), memory_blocks_.size());
    // The final save, made while the driver's cache object can still be read. It is forced, so
    // changes from the last 30 seconds are not lost.
    checkpoint_pipeline_cache(true);
    if (pipeline_cache_ != VK_NULL_HANDLE) api_.vkDestroyPipelineCache(device_, pipeline_cache_, nullptr);
    log_message(LogLevel::Debug, "Vulkan session=%llu device destroy: instance=%p physical=%p device=%p destroy=%p loader=%p",
                static_cast<unsigned long long>(session_id_), static_cast<void*>(instance_),
                static_cast<void*>(physical_), static_cast<void*>(device_),
                reinterpret_cast<void*>(api_.vkDestroyDevice), api_.module_);
    // Vulkan requires objects made from a device to be destroyed before it, so new device objects
    // need their release above this line.
    api_.vkDestroyDevice(device_, nullptr);
    device_ = VK_NULL_HANDLE;
  }
  // The presenter is deleted after the device and before the instance it was attached to.
  presenter_.reset();
  if (instance_ != VK_NULL_HANDLE) {
    log_message(LogLevel::Debug, "Vulkan session=%llu instance destroy: instance=%p destroy=%p",
                static_cast<unsigned long long>(session_id_), static_cast<void*>(instance_),
                reinterpret_cast<void*>(api_.vkDestroyInstance));
    api_.vkDestroyInstance(instance_, nullptr);
    // A null instance_ is what initialize_session tests, so from here a new session can be started
    // on the same object.
    instance_ = VK_NULL_HANDLE;
    log_message(LogLevel::Debug, "Vulkan session=%llu destroyed", static_cast<unsigned long long>(session_id_));
  }
}

}  // namespace vorla::vk

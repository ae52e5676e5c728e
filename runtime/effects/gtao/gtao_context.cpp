// Creation, configuration and the working images of the ambient-occlusion
// context.

#include "runtime/effects/gtao/gtao_context.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/core/log.h"
#include "runtime/effects/gtao/gtao_vulkan.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::effects {
namespace {

using vk::make_struct;

#if VORLA_TEST_SEAMS
// A negative value means no override. Zero is a real setting that imitates a queue without
// timestamps, which is why the type is signed and wider than the 32-bit count it replaces.
int64_t g_timestamp_bits_override = -1;
// Stays in force for every later construction until it is set back to false.
bool g_fail_creation = false;
#endif

// Timing n consecutive groups takes n + 1 stamps, as each group lies between two neighbours: 3
// groups would need 4 queries.
constexpr uint32_t kTimestampQueries = kGtaoTimingGroups + 1;

// One row per working image. The index names the slot in images_, so the order of rows within a
// table does not matter.
struct ImagePlan {
  GtaoImageIndex index;
  VkFormat format;
  uint32_t mips;
};
// Images at the padded AO size, needed at every divisor. kA1 is the only one with a mip chain, and
// so gets five storage views where the others get one.
constexpr ImagePlan kAoImages[] = {
    {kA0, VK_FORMAT_R32_SFLOAT, 1}, {kA1, VK_FORMAT_R32_SFLOAT, 5}, {kA2, VK_FORMAT_R32_UINT, 1},
    {kA3, VK_FORMAT_R32_UINT, 1},   {kA4, VK_FORMAT_R32_SFLOAT, 1}, {kA5, VK_FORMAT_R32_UINT, 1},
    {kA6, VK_FORMAT_R32_UINT, 1},
};
// Images at the padded full size, which exist only while the divisor is above 1. At divisor 1
// their slots stay empty and the accessors at the end of the file pick AO images instead.
constexpr ImagePlan kFullImages[] = {
    {kF0, VK_FORMAT_R32_SFLOAT, 1}, {kF1, VK_FORMAT_R32_SFLOAT, 1}, {kF2, VK_FORMAT_R32_UINT, 1},
    {kF3, VK_FORMAT_R32_UINT, 1},   {kF4, VK_FORMAT_R32_UINT, 1},
};
// Seven AO rows and five full-size rows have to fill images_ exactly. This checks the count only;
// a duplicated index would still pass.
static_assert(std::size(kAoImages) + std::size(kFullImages) == kGtaoImageCount);


// The one layout behind all of the context's descriptor sets. A change to the number of entries of
// a type must be carried over to the pool sizes in initialize(), which are written out as
// literals.
constexpr GtaoBindingPlan kBindings[] = {
    {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER}, {1, VK_DESCRIPTOR_TYPE_SAMPLER},
    {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},  {3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
    {4, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},  {5, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
    {6, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},  {7, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
    {8, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},  {9, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
    {10, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE}, {11, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
    {12, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
};
static_assert(std::size(kBindings) == 13);

template <class Function>
void fetch_device_function(const VulkanDispatch& api, VkDevice device, const char* name, Function& out) {
  // Checked at load time, so the rest of the class can call these pointers without testing them
  // for null.
  out = reinterpret_cast<Function>(api.vkGetDeviceProcAddr(device, name));
  if (out == nullptr) throw std::runtime_error(std::string("GTAO device function missing: ") + name);
}

// Turns the UINT32_MAX result that means no match into an exception, so the index returned can go
// straight into an allocation.
uint32_t find_memory_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t allowed,
                          VkMemoryPropertyFlags required) {
  const uint32_t index = find_gtao_memory_type(properties, allowed, required);
  if (index == UINT32_MAX) throw std::runtime_error("GTAO memory type");
  return index;
}

}  // namespace

#if VORLA_TEST_SEAMS
void GtaoContext::override_timestamp_bits_for_testing(int64_t bits) { g_timestamp_bits_override = bits; }
void GtaoContext::fail_creation_for_testing(bool fail) { g_fail_creation = fail; }
#endif

GtaoContext::GtaoContext(const VulkanDispatch& api, VkPhysicalDevice physical, VkDevice device,
                         uint32_t queue_family)
    : api_(api), physical_(physical), device_(device), queue_family_(queue_family) {
  // Thrown before the try block below, when nothing has been created and there is nothing to
  // release.
  if (physical == VK_NULL_HANDLE || device == VK_NULL_HANDLE) throw std::invalid_argument("GTAO device context");
#if VORLA_TEST_SEAMS
  if (g_fail_creation) throw std::runtime_error("GTAO context creation refused for testing");
#endif
  try {
    initialize();
  } catch (...) {
    // The destructor is skipped when the constructor throws, so a half-finished initialize() is
    // cleaned up here and the original exception passed on.
    release();
    throw;
  }
}

// Runs only for a fully constructed context, so the message never appears for a failed creation.
// GPU work that uses these resources must have finished by now.
GtaoContext::~GtaoContext() {
  release();
  log_message(LogLevel::Debug, "GTAO effect resources released");
}

void GtaoContext::vulkan_failure(const char* operation, VkResult result) const {
  log_message(LogLevel::Error, "GTAO Vulkan failure: operation=%s result=%d", operation, static_cast<int>(result));
  throw std::runtime_error(std::string("GTAO ") + operation);
}

// Creates everything that does not depend on the image size; the working images wait for
// configure(). Each step throws on failure and stores its handle in a member first, so release()
// can undo any prefix of the sequence. The device functions are loaded at the start because
// release() needs destroy_query_pool_ once a query pool exists.
void GtaoContext::initialize() {
  fetch_device_function(api_, device_, "vkCreateComputePipelines", create_compute_pipelines_);
  fetch_device_function(api_, device_, "vkCmdDispatch", cmd_dispatch_);
  fetch_device_function(api_, device_, "vkCreateQueryPool", create_query_pool_);
  fetch_device_function(api_, device_, "vkDestroyQueryPool", destroy_query_pool_);
  fetch_device_function(api_, device_, "vkCmdResetQueryPool", cmd_reset_query_pool_);
  fetch_device_function(api_, device_, "vkCmdWriteTimestamp", cmd_write_timestamp_);
  fetch_device_function(api_, device_, "vkGetQueryPoolResults", get_query_pool_results_);

  api_.vkGetPhysicalDeviceMemoryProperties(physical_, &memory_properties_);
  VkPhysicalDeviceProperties properties{};
  api_.vkGetPhysicalDeviceProperties(physical_, &properties);
  timestamp_period_ = properties.limits.timestampPeriod;
  // The second parameter block starts stride_ bytes into the buffer, so the stride is derived from
  // the device's minimum alignment for uniform buffer offsets.
  stride_ = gtao_uniform_stride(properties.limits.minUniformBufferOffsetAlignment);

  uint32_t family_count = 0;
  api_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  api_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, families.data());
  // The range test comes first because it guards the array access in the second half of the
  // condition.
  if (queue_family_ >= family_count || (families[queue_family_].queueFlags & VK_QUEUE_COMPUTE_BIT) == 0)
    throw std::runtime_error("GTAO requires compute-capable queue");
  // Zero valid bits means that the queue cannot write timestamps. The query pool is then never
  // made and query_pool_ stays null, while the effect itself still works.
  timestamp_bits_ = families[queue_family_].timestampValidBits;
#if VORLA_TEST_SEAMS
  if (g_timestamp_bits_override >= 0) timestamp_bits_ = static_cast<uint32_t>(g_timestamp_bits_override);
#endif

  if (VkResult r = create_compute_set_layout(api_, device_, kBindings, set_layout_); r != VK_SUCCESS)
    vulkan_failure("descriptor layout", r);

  // SmoothSettings: the smoothing step and axis.
  const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 2 * sizeof(uint32_t)};
  if (VkResult r = create_pipeline_layout(api_, device_, set_layout_, push, pipeline_layout_); r != VK_SUCCESS)
    vulkan_failure("pipeline layout", r);

  // Sized for 12 sets of kBindings. One set holds 1 uniform buffer, 1 sampler, 5 sampled images
  // and 6 storage images, which gives 12, 12, 5 * 12 = 60 and 6 * 12 = 72. If
  // kGtaoDescriptorSetCount or the binding table changes, these numbers have to follow.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 12},
                                        {VK_DESCRIPTOR_TYPE_SAMPLER, 12},
                                        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 60},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 72}};
  auto pool_info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = kGtaoDescriptorSetCount;
  pool_info.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
  pool_info.pPoolSizes = sizes;
  if (VkResult r = api_.vkCreateDescriptorPool(device_, &pool_info, nullptr, &pool_); r != VK_SUCCESS)
    vulkan_failure("descriptor pool", r);

  // Vulkan reads one layout per set allocated, so the same handle is repeated for each of them.
  std::array<VkDescriptorSetLayout, kGtaoDescriptorSetCount> layouts;
  layouts.fill(set_layout_);
  auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = pool_;
  allocate.descriptorSetCount = kGtaoDescriptorSetCount;
  allocate.pSetLayouts = layouts.data();
  if (VkResult r = api_.vkAllocateDescriptorSets(device_, &allocate, sets_.data()); r != VK_SUCCESS)
    vulkan_failure("descriptor sets", r);

  const VkSamplerCreateInfo sampler_info = gtao_point_sampler_info();
  if (VkResult r = api_.vkCreateSampler(device_, &sampler_info, nullptr, &sampler_); r != VK_SUCCESS)
    vulkan_failure("point sampler", r);

  auto buffer_info = make_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  // Room for two parameter blocks, the AO-size one at offset 0 and the full-size one at stride_;
  // with a stride of 256 that makes 512 bytes.
  buffer_info.size = 2 * stride_;
  buffer_info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (VkResult r = api_.vkCreateBuffer(device_, &buffer_info, nullptr, &uniform_buffer_); r != VK_SUCCESS)
    vulkan_failure("uniform buffer", r);
  VkMemoryRequirements requirements{};
  api_.vkGetBufferMemoryRequirements(device_, uniform_buffer_, &requirements);
  auto memory_info = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  memory_info.allocationSize = requirements.size;
  // Host-visible memory lets the CPU write the blocks directly, and host-coherent memory makes
  // those writes visible without explicit flushes, which write_blocks() does not issue.
  memory_info.memoryTypeIndex =
      find_memory_type(memory_properties_, requirements.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (VkResult r = api_.vkAllocateMemory(device_, &memory_info, nullptr, &uniform_memory_); r != VK_SUCCESS)
    vulkan_failure("uniform memory", r);
  if (VkResult r = api_.vkBindBufferMemory(device_, uniform_buffer_, uniform_memory_, 0); r != VK_SUCCESS)
    vulkan_failure("uniform bind", r);
  // Stays mapped until release(), so configure() can write parameters without mapping again.
  if (VkResult r = api_.vkMapMemory(device_, uniform_memory_, 0, VK_WHOLE_SIZE, 0, &uniform_mapped_);
      r != VK_SUCCESS)
    vulkan_failure("uniform map", r);
  std::memset(uniform_mapped_, 0, static_cast<size_t>(2 * stride_));

  create_pipelines();

  if (timestamp_bits_ != 0) {
    auto query_info = make_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    query_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    query_info.queryCount = kTimestampQueries;
    if (VkResult r = create_query_pool_(device_, &query_info, nullptr, &query_pool_); r != VK_SUCCESS)
      vulkan_failure("timestamp pool", r);
  }

  log_message(LogLevel::Info,
              "GTAO initialized: XeGTAO revision=a5b1686c fp32=1 sample_phases=64 border_normals=one_sided "
              "horizon_samples=visible_only GPU=%s timestamp_bits=%u",
              properties.deviceName, timestamp_bits_);
}

// Safe to run after a partial initialize(), since null handles are skipped. Images go first
// through destroy_image(), the memory is unmapped before it is freed, and the descriptor sets
// disappear with their pool. Handles are nulled so that nothing is destroyed twice.
void GtaoContext::release() noexcept {
  for (GtaoImage& image : images_) destroy_image(image);
  if (query_pool_ != VK_NULL_HANDLE) destroy_query_pool_(device_, query_pool_, nullptr);
  for (VkPipeline& pipeline : pipelines_) {
    if (pipeline != VK_NULL_HANDLE) api_.vkDestroyPipeline(device_, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
  if (uniform_mapped_ != nullptr) api_.vkUnmapMemory(device_, uniform_memory_);
  if (uniform_buffer_ != VK_NULL_HANDLE) api_.vkDestroyBuffer(device_, uniform_buffer_, nullptr);
  if (uniform_memory_ != VK_NULL_HANDLE) api_.vkFreeMemory(device_, uniform_memory_, nullptr);
  if (sampler_ != VK_NULL_HANDLE) api_.vkDestroySampler(device_, sampler_, nullptr);
  if (pool_ != VK_NULL_HANDLE) api_.vkDestroyDescriptorPool(device_, pool_, nullptr);
  if (pipeline_layout_ != VK_NULL_HANDLE) api_.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
  if (set_layout_ != VK_NULL_HANDLE) api_.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
  query_pool_ = VK_NULL_HANDLE;
  uniform_mapped_ = nullptr;
  uniform_buffer_ = VK_NULL_HANDLE;
  uniform_memory_ = VK_NULL_HANDLE;
  sampler_ = VK_NULL_HANDLE;
  pool_ = VK_NULL_HANDLE;
  pipeline_layout_ = VK_NULL_HANDLE;
  set_layout_ = VK_NULL_HANDLE;
}

// Accepts an empty or half-built image. Views go before the image they refer to and memory goes
// last; the final reset empties the slot so that it can be filled again.
void GtaoContext::destroy_image(GtaoImage& image) noexcept {
  for (VkImageView view : image.storage_views) api_.vkDestroyImageView(device_, view, nullptr);
  if (image.sampled_view != VK_NULL_HANDLE) api_.vkDestroyImageView(device_, image.sampled_view, nullptr);
  if (image.image != VK_NULL_HANDLE) api_.vkDestroyImage(device_, image.image, nullptr);
  if (image.memory != VK_NULL_HANDLE) api_.vkFreeMemory(device_, image.memory, nullptr);
  image = GtaoImage{};
}

// Fills the slot step by step, so when a later step throws, the handles made so far are already in
// it and the next destroy_image() on the slot frees them.
void GtaoContext::create_gtao_image(GtaoImage& image, VkFormat format, uint32_t mips, uint32_t width,
                                    uint32_t height) {
  VkImageFormatProperties limits{};
  if (VkResult r = api_.vkGetPhysicalDeviceImageFormatProperties(physical_, format, VK_IMAGE_TYPE_2D,
                                                                 VK_IMAGE_TILING_OPTIMAL, kGtaoImageUsage, 0, &limits);
      r != VK_SUCCESS)
    vulkan_failure("image format support", r);
  // Support for the format alone is not enough: the device also reports limits for this exact
  // combination of type, tiling and usage, and size and mip count are held against them before
  // anything is created.
  if (limits.maxExtent.width < width || limits.maxExtent.height < height || limits.maxMipLevels < mips)
    throw std::runtime_error("GTAO image limits");
  image.format = format;
  image.width = width;
  image.height = height;
  image.mips = mips;
  image.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  const VkImageCreateInfo info = gtao_image_info(format, width, height, mips);
  if (VkResult r = api_.vkCreateImage(device_, &info, nullptr, &image.image); r != VK_SUCCESS)
    vulkan_failure("working image", r);
  VkMemoryRequirements requirements{};
  api_.vkGetImageMemoryRequirements(device_, image.image, &requirements);
  auto memory_info = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  memory_info.allocationSize = requirements.size;
  memory_info.memoryTypeIndex =
      find_memory_type(memory_properties_, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (VkResult r = api_.vkAllocateMemory(device_, &memory_info, nullptr, &image.memory); r != VK_SUCCESS)
    vulkan_failure("working image memory", r);
  if (VkResult r = api_.vkBindImageMemory(device_, image.image, image.memory, 0); r != VK_SUCCESS)
    vulkan_failure("working image bind", r);
  auto view_info = make_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  view_info.image = image.image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = format;
  // The sampled view spans all mips, so a shader can choose the level it reads.
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, 1};
  if (VkResult r = api_.vkCreateImageView(device_, &view_info, nullptr, &image.sampled_view); r != VK_SUCCESS)
    vulkan_failure("sampled view", r);
  // A storage image descriptor writes to a single level, hence one view per mip, with
  // storage_views[i] addressing mip i. An image with 5 mips ends up with six views in total.
  for (uint32_t mip = 0; mip < mips; ++mip) {
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (VkResult r = api_.vkCreateImageView(device_, &view_info, nullptr, &view); r != VK_SUCCESS)
      vulkan_failure("storage view", r);
    image.storage_views.push_back(view);
  }
}

// Recreates only what the new extents make necessary, by comparing them with extents_, which must
// still hold the previous values. Images may be destroyed here, so no pending GPU work may use
// them.
void GtaoContext::rebuild_images(const GtaoExtents& e) {
  if (!configured_ || e.padded_ao_width != extents_.padded_ao_width ||
      e.padded_ao_height != extents_.padded_ao_height) {
    // Also forces the second block to run, so a change of AO size rebuilds the full-size images
    // even if their own size is the same. It marks the context unusable as well, until configure()
    // has completed.
    configured_ = false;
    for (const ImagePlan& plan : kAoImages) destroy_image(images_[plan.index]);
    for (const ImagePlan& plan : kAoImages)
      create_gtao_image(images_[plan.index], plan.format, plan.mips, e.padded_ao_width, e.padded_ao_height);
  }
  if (!configured_ || e.padded_full_width != extents_.padded_full_width ||
      e.padded_full_height != extents_.padded_full_height || e.divisor != extents_.divisor) {
    // Destroying comes before the divisor test, so going from divisor 2 to 1 frees these images
    // and leaves the slots empty.
    for (const ImagePlan& plan : kFullImages) destroy_image(images_[plan.index]);
    if (e.divisor > 1) {
      for (const ImagePlan& plan : kFullImages)
        create_gtao_image(images_[plan.index], plan.format, plan.mips, e.padded_full_width, e.padded_full_height);
    }
  }
}

// Block 0 holds the AO-size parameters and block 1 the full-size ones; other values would point
// past the buffer. The reference leads into mapped memory, so a write through it reaches what the
// GPU reads.
GtaoParamsBlock& GtaoContext::mapped_block(uint32_t which) const {
  return *reinterpret_cast<GtaoParamsBlock*>(static_cast<uint8_t*>(uniform_mapped_) + which * stride_);
}

const GtaoParamsBlock& GtaoContext::ao_block() const { return mapped_block(0); }
const GtaoParamsBlock& GtaoContext::full_block() const { return mapped_block(1); }

// Each block gets its own padded size, but both receive the visible size of the full scene. The
// blocks are overwritten in place, so no submitted work may still be reading them.
void GtaoContext::write_blocks(const GtaoSceneParams& ao, const GtaoSceneParams& full) {
  const GtaoExtents& e = extents_;
  mapped_block(0) = build_gtao_params(ao, e.padded_ao_width, e.padded_ao_height, full.width, full.height);
  mapped_block(1) = build_gtao_params(full, e.padded_full_width, e.padded_full_height, full.width, full.height);
}

// Checks the scene, brings images and parameters in line with it, then commits the new state. A
// scene that fails the check leaves the previous configuration in force, while a failure during
// the rebuild drops it; both return false.
bool GtaoContext::configure(const GtaoSceneParams& scene) {
  GtaoExtents e;
  if (!check_gtao_configuration(scene, e)) return false;
  // Decided before extents_ is overwritten, since it compares old with new. The Info line thus
  // appears only when the resolution or divisor changes, or after a failure, while the Debug line
  // appears on each success.
  const bool announce = !configured_ || e.width != extents_.width || e.height != extents_.height ||
                        e.divisor != extents_.divisor;
  const GtaoSceneParams ao = gtao_ao_scene(scene, e);
  try {
    rebuild_images(e);
    // Has to stand between its neighbours: rebuild_images() compares against the old extents, and
    // write_blocks() reads the new ones from this member.
    extents_ = e;
    write_blocks(ao, scene);
  } catch (const std::exception& error) {
    // Some images may be missing at this point. With the flag down, the next configure() rebuilds
    // both groups whatever their size, and destroy_image() clears the remains first.
    configured_ = false;
    log_message(LogLevel::Error, "GTAO configure failed: %s", error.what());
    return false;
  }
  if (announce) {
    log_message(LogLevel::Info,
                "GTAO resolution: output=%ux%u AO=%ux%u divisor=%u upscale=depth_normal_bilateral "
                "reduced_normal_copy_elided=%u",
                e.width, e.height, e.ao_width, e.ao_height, e.divisor, e.divisor > 1 ? 1u : 0u);
  }
  ao_scene_ = ao;
  full_scene_ = scene;
  configured_ = true;
  // Reset on every successful configure, even with identical settings, because work recorded
  // earlier belongs to the parameters just replaced.
  recorded_ = false;
  const GtaoConstants& c = ao_block().gtao;
  log_message(LogLevel::Debug,
              "GTAO configured: visible=%ux%u padded=%ux%u nonlinear_depth_mul=%g add=%g viewport_depth=%g,%g "
              "radius=%g quality=%u denoise_passes=%u edge_samples=visible_only",
              e.ao_width, e.ao_height, e.padded_ao_width, e.padded_ao_height,
              static_cast<double>(c.depth_unpack_consts[0]), static_cast<double>(c.depth_unpack_consts[1]),
              static_cast<double>(scene.min_z), static_cast<double>(scene.max_z), static_cast<double>(scene.radius),
              scene.quality, scene.denoise_passes);
  return true;
}

// With a divisor above 1 the answer is the full-size kF4. At divisor 1 it depends on the number of
// denoise passes, which decides whether the last result sits in kA5 or kA3. The choice follows the
// latest configure(), so the reference should be fetched again after each one.
const GtaoImage& GtaoContext::final_ao_image() const {
  if (extents_.divisor > 1) return images_[kF4];
  return images_[gtao_denoise_final(ao_scene_.denoise_passes) == GtaoDenoiseImage::A5 ? kA5 : kA3];
}
// These three accessors switch on the same test, so depth, normals and supplied normals share one
// resolution: divisor 2 gives kF1, kF2 and kF3, divisor 1 gives kA1, kA2 and kA6.
const GtaoImage& GtaoContext::view_depth_image() const { return images_[extents_.divisor > 1 ? kF1 : kA1]; }
const GtaoImage& GtaoContext::normals_image() const { return images_[extents_.divisor > 1 ? kF2 : kA2]; }
const GtaoImage& GtaoContext::supplied_normal_image() const { return images_[extents_.divisor > 1 ? kF3 : kA6]; }

namespace {
// Carries handles as plain values without ownership, so a reference goes stale as soon as
// configure() rebuilds the image or the context is destroyed.
GtaoImageRef image_ref(const GtaoImage& image) {
  return GtaoImageRef{handle_value(image.image), handle_value(image.sampled_view), static_cast<uint32_t>(image.format),
                      image.width, image.height, image.mips};
}
}  // namespace

GtaoImageRef gtao_final_image(const GtaoContext& context) { return image_ref(context.final_ao_image()); }
GtaoImageRef gtao_depth_image(const GtaoContext& context) { return image_ref(context.view_depth_image()); }

}  // namespace vorla::effects

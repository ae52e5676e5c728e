// The temporal history and its resolver.

#include "runtime/effects/gtao/gtao_temporal.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "gtao_temporal.spv.inc"
#include "runtime/core/log.h"
#include "runtime/core/runtime_error.h"
#include "runtime/effects/gtao/gtao_vulkan.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::effects {
namespace {

using vk::make_struct;

#if VORLA_TEST_SEAMS
// Shared by the whole process and read in the resolver's constructor, so it affects resolvers
// created after it is set and stays in force until it is cleared.
bool g_fail_temporal_creation = false;
#endif

constexpr uint32_t kGroupSize = 8;
// One workgroup's record of counters. The buffer's size, the host barrier and the summing loop all
// assume these records lie back to back, one for each dispatched group.
constexpr uint64_t kDiagnosticRecordBytes = kGtaoTemporalDiagnosticCounters * sizeof(uint32_t);
constexpr VkFormat kHistoryFormat = VK_FORMAT_R32G32B32A32_SFLOAT;

// The order matters as well as the numbers: write_descriptors fills entry 0 with the uniform
// buffer, entries 1 to 5 with the images and entry 6 with the diagnostic buffer, taking each type
// from here.
constexpr GtaoBindingPlan kTemporalBindings[] = {
    {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},         {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
    {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER}, {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
    {4, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},          {5, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
    {6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
};
static_assert(std::size(kTemporalBindings) == 7);

// Leaves null in `out` when the device does not offer the function, so the caller has to test it
// before the first call.
template <class Function>
void fetch(const VulkanDispatch& api, VkDevice device, const char* name, Function& out) {
  out = reinterpret_cast<Function>(api.vkGetDeviceProcAddr(device, name));
}

// Turns the search's UINT32_MAX answer into an exception, so that a missing memory type never
// reaches vkAllocateMemory as an index.
uint32_t temporal_memory_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t allowed,
                          VkMemoryPropertyFlags required) {
  const uint32_t index = find_gtao_memory_type(properties, allowed, required);
  if (index == UINT32_MAX) throw std::runtime_error("temporal memory type");
  return index;
}

// Accepts a record that was only partly built, because each handle is tested by itself. The view
// goes before its image and the image before its memory. Clearing the record makes a second call
// do nothing, and also forgets the size and layout.
void destroy_image(const GtaoDeviceIdentity& owner, GtaoTemporalImage& record) noexcept {
  const VulkanDispatch& api = *owner.api;
  if (record.view != VK_NULL_HANDLE) api.vkDestroyImageView(owner.device, record.view, nullptr);
  if (record.image != VK_NULL_HANDLE) api.vkDestroyImage(owner.device, record.image, nullptr);
  if (record.memory != VK_NULL_HANDLE) api.vkFreeMemory(owner.device, record.memory, nullptr);
  record = GtaoTemporalImage{};
}

// Each handle is stored in the caller's record as soon as it exists. If a later step throws, the
// record's owner can therefore still release what was made, through destroy_image; nothing is
// undone here.
void create_image(const GtaoDeviceIdentity& owner, const VkPhysicalDeviceMemoryProperties& memory,
                  GtaoTemporalImage& record, VkFormat format, uint32_t width, uint32_t height, uint32_t mips) {
  const VulkanDispatch& api = *owner.api;
  record.format = format;
  record.width = width;
  record.height = height;
  record.mip_count = mips;
  // Vulkan creates the image in this layout, and transition_temporal_image takes its first old
  // layout from the record.
  record.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  const VkImageCreateInfo info = gtao_image_info(format, width, height, mips);
  throw_runtime_error_if(api.vkCreateImage(owner.device, &info, nullptr, &record.image), "temporal image");
  VkMemoryRequirements requirements{};
  api.vkGetImageMemoryRequirements(owner.device, record.image, &requirements);
  auto allocation = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  allocation.allocationSize = requirements.size;
  allocation.memoryTypeIndex =
      temporal_memory_type(memory, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  throw_runtime_error_if(api.vkAllocateMemory(owner.device, &allocation, nullptr, &record.memory),
                         "temporal image memory");
  throw_runtime_error_if(api.vkBindImageMemory(owner.device, record.image, record.memory, 0),
                         "temporal image bind");
  auto view = make_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  view.image = record.image;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = format;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, 1};
  throw_runtime_error_if(api.vkCreateImageView(owner.device, &view, nullptr, &record.view), "temporal image view");
}

// A host-visible, coherent buffer mapped whole.
void create_mapped_buffer(const GtaoDeviceIdentity& owner, const VkPhysicalDeviceMemoryProperties& memory,
                          uint64_t bytes, VkBufferUsageFlags usage, const char* const names[4], VkBuffer& buffer,
                          VkDeviceMemory& buffer_memory, void*& mapped) {
  const VulkanDispatch& api = *owner.api;
  auto info = make_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = bytes;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The four names label the create, allocate, bind and map steps in turn. As with images, the
  // handles go straight into the caller's variables, so a failure part way leaves them for
  // destroy_mapped_buffer to release.
  throw_runtime_error_if(api.vkCreateBuffer(owner.device, &info, nullptr, &buffer), names[0]);
  VkMemoryRequirements requirements{};
  api.vkGetBufferMemoryRequirements(owner.device, buffer, &requirements);
  auto allocation = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  allocation.allocationSize = requirements.size;
  // Coherent memory is required because this code writes and reads through the mapping without
  // ever flushing or invalidating it.
  allocation.memoryTypeIndex =
      temporal_memory_type(memory, requirements.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  throw_runtime_error_if(api.vkAllocateMemory(owner.device, &allocation, nullptr, &buffer_memory), names[1]);
  throw_runtime_error_if(api.vkBindBufferMemory(owner.device, buffer, buffer_memory, 0), names[2]);
  throw_runtime_error_if(api.vkMapMemory(owner.device, buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped), names[3]);
}

// Works for a buffer that got through only some of its creation steps. Resetting the three
// variables lets ensure_diagnostic_buffer create anew in the same ones, and keeps a later release
// from freeing them twice.
void destroy_mapped_buffer(const GtaoDeviceIdentity& owner, VkBuffer& buffer, VkDeviceMemory& memory,
                           void*& mapped) noexcept {
  const VulkanDispatch& api = *owner.api;
  if (mapped != nullptr) api.vkUnmapMemory(owner.device, memory);
  if (buffer != VK_NULL_HANDLE) api.vkDestroyBuffer(owner.device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) api.vkFreeMemory(owner.device, memory, nullptr);
  buffer = VK_NULL_HANDLE;
  memory = VK_NULL_HANDLE;
  mapped = nullptr;
}

GtaoImageRef image_ref(const GtaoTemporalImage& image) {
  return GtaoImageRef{handle_value(image.image), handle_value(image.view), static_cast<uint32_t>(image.format),
                      image.width, image.height, image.mip_count};
}

// True for counts 1, 120, 240 and so on, which keeps a call made for each frame from flooding the
// log.
bool logging_due(uint64_t count) { return count == 1 || count % 120 == 0; }

}  // namespace

GtaoTemporalHistory::Impl::Generation::Generation(const GtaoDeviceIdentity& owner) : identity(owner) {
  previous.scene = init_gtao_scene_params();
}

// Runs when the last shared owner lets go. It also cleans up a generation whose second image
// failed to be created, since an empty record is skipped.
GtaoTemporalHistory::Impl::Generation::~Generation() {
  for (GtaoTemporalImage& image : images) destroy_image(identity, image);
}

GtaoTemporalHistory::GtaoTemporalHistory(const VulkanDispatch& api, VkPhysicalDevice physical, VkDevice device,
                                         uint32_t queue_family) {
  impl_.identity = GtaoDeviceIdentity{&api, physical, device, queue_family};
}

// Keeps the images and their size. The next resolve can reuse them, but starts with the valid flag
// down, so the old contents are not offered as history.
void invalidate_gtao_history(GtaoTemporalHistory& history) {
  if (history.impl().generation) history.impl().generation->valid = 0;
}

#if VORLA_TEST_SEAMS
void GtaoTemporalResolver::fail_creation_for_testing(bool fail) { g_fail_temporal_creation = fail; }
#endif

std::unique_ptr<GtaoTemporalResolver> create_gtao_temporal_resolver(const VulkanDispatch& api,
                                                                    VkPhysicalDevice physical, VkDevice device,
                                                                    uint32_t queue_family) {
  return std::make_unique<GtaoTemporalResolver>(api, physical, device, queue_family);
}

GtaoTemporalResolver::GtaoTemporalResolver(const VulkanDispatch& api, VkPhysicalDevice physical, VkDevice device,
                                           uint32_t queue_family)
    : api_(api), identity_{&api, physical, device, queue_family} {
#if VORLA_TEST_SEAMS
  // Thrown before anything is acquired, so it can stay outside the try block.
  if (g_fail_temporal_creation) throw std::runtime_error("temporal creation refused for testing");
#endif
  try {
    initialize();
  } catch (...) {
    release();
    throw;
  }
}

GtaoTemporalResolver::~GtaoTemporalResolver() { release(); }

// Acquires everything that does not depend on the frame size; the output and history images wait
// for the first resolve. Any step may throw, and the constructor then releases the part already
// built, which is why each handle goes straight into its member.
void GtaoTemporalResolver::initialize() {
  const VkDevice device = identity_.device;
  fetch(api_, device, "vkCreateComputePipelines", create_compute_pipelines_);
  fetch(api_, device, "vkCmdDispatch", cmd_dispatch_);
  if (create_compute_pipelines_ == nullptr || cmd_dispatch_ == nullptr)
    throw std::runtime_error("temporal compute entry points");
  // Fetches and tests in one step, with the function's own name as the error. The query functions
  // are demanded even when the queue turns out to have no timestamps.
  const auto require = [&](const char* name, auto& function) {
    fetch(api_, device, name, function);
    if (function == nullptr) throw std::runtime_error(name);
  };
  require("vkCreateQueryPool", create_query_pool_);
  require("vkDestroyQueryPool", destroy_query_pool_);
  require("vkCmdResetQueryPool", cmd_reset_query_pool_);
  require("vkCmdWriteTimestamp", cmd_write_timestamp_);
  require("vkGetQueryPoolResults", get_query_pool_results_);

  VkPhysicalDeviceProperties properties{};
  api_.vkGetPhysicalDeviceProperties(identity_.physical, &properties);
  timestamp_period_ = properties.limits.timestampPeriod;
  uint32_t family_count = 0;
  api_.vkGetPhysicalDeviceQueueFamilyProperties(identity_.physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  api_.vkGetPhysicalDeviceQueueFamilyProperties(identity_.physical, &family_count, families.data());
  // The range test has to come first, as it guards the index into `families`.
  if (identity_.queue_family >= family_count ||
      (families[identity_.queue_family].queueFlags & VK_QUEUE_COMPUTE_BIT) == 0) {
    throw std::runtime_error("temporal requires compute queue");
  }
  timestamp_bits_ = families[identity_.queue_family].timestampValidBits;
  // Zero valid bits means that the queue cannot write timestamps. The pool then stays null, and
  // that null is what later switches off the timestamp commands and the timing read.
  if (timestamp_bits_ != 0) {
    auto query = make_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    query.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Query 0 takes the time before the dispatch and query 1 the time after it.
    query.queryCount = 2;
    throw_runtime_error_if(create_query_pool_(device, &query, nullptr, &query_pool_), "temporal timestamp pool");
  }

  api_.vkGetPhysicalDeviceMemoryProperties(identity_.physical, &memory_properties_);
  throw_runtime_error_if(create_compute_set_layout(api_, device, kTemporalBindings, set_layout_),
                         "temporal descriptor layout");
  // The range is declared for layout compatibility with the other kernels;
  // the resolve reads none of it.
  const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 2 * sizeof(uint32_t)};
  throw_runtime_error_if(create_pipeline_layout(api_, device, set_layout_, push, pipeline_layout_),
                         "temporal pipeline layout");
  // These counts add up to the seven entries of kTemporalBindings for one set. A new binding needs
  // its descriptor added here too, or the pool may fail to supply the set.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  auto pool = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool.maxSets = 1;
  pool.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
  pool.pPoolSizes = sizes;
  throw_runtime_error_if(api_.vkCreateDescriptorPool(device, &pool, nullptr, &pool_), "temporal descriptor pool");
  auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = pool_;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &set_layout_;
  throw_runtime_error_if(api_.vkAllocateDescriptorSets(device, &allocate, &set_), "temporal descriptor sets");
  VkSamplerCreateInfo sampler = gtao_point_sampler_info();
  // Limits sampling to the base level of whichever view is bound.
  sampler.maxLod = 0.0f;
  throw_runtime_error_if(api_.vkCreateSampler(device, &sampler, nullptr, &sampler_), "temporal sampler");
  static const char* const kUniformSteps[4] = {"temporal uniform", "temporal uniform memory", "temporal uniform bind",
                                               "temporal uniform map"};
  create_mapped_buffer(identity_, memory_properties_, sizeof(GtaoTemporalBlock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                       kUniformSteps, uniform_buffer_, uniform_memory_, uniform_mapped_);
  // A small buffer from the start, so that the storage binding has something to point at even when
  // no frame ever asks for a capture. A capture enlarges it as needed.
  ensure_diagnostic_buffer(32);

  VkShaderModule module = VK_NULL_HANDLE;
  throw_runtime_error_if(create_shader_module(api_, device, k_gtao_temporal, module), "temporal shader");
  auto stage = make_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
  stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  stage.module = module;
  stage.pName = "main";
  auto pipeline = make_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  pipeline.stage = stage;
  pipeline.layout = pipeline_layout_;
  // The result is held back until the shader module is destroyed, so the module is freed whether
  // or not the pipeline was created. The pipeline does not need it afterwards.
  const VkResult created = create_compute_pipelines_(device, VK_NULL_HANDLE, 1, &pipeline, nullptr, &pipeline_);
  api_.vkDestroyShaderModule(device, module, nullptr);
  throw_runtime_error_if(created, "temporal pipeline");

  log_message(LogLevel::Info,
              "GTAO temporal initialized: policy=history_acceptance camera_reprojection=1 object_motion_vectors=0 "
              "depth_normal_rejection=0 geometry_rejection=0 current_occlusion_gate=0 variance_clamp=1 "
              "current_weight_denominator=32 startup_age_bits=4");
}

// Used both by the destructor and after a failed initialize, so every handle may still be null.
// The descriptor set has no call of its own because destroying the pool frees it. The histories
// are only let go of: one that the caller still shares keeps its images.
void GtaoTemporalResolver::release() noexcept {
  const VkDevice device = identity_.device;
  destroy_mapped_buffer(identity_, diagnostic_buffer_, diagnostic_memory_, diagnostic_mapped_);
  destroy_temporal_image(output_);
  destroy_mapped_buffer(identity_, uniform_buffer_, uniform_memory_, uniform_mapped_);
  if (pipeline_ != VK_NULL_HANDLE) api_.vkDestroyPipeline(device, pipeline_, nullptr);
  if (query_pool_ != VK_NULL_HANDLE) destroy_query_pool_(device, query_pool_, nullptr);
  if (sampler_ != VK_NULL_HANDLE) api_.vkDestroySampler(device, sampler_, nullptr);
  if (pool_ != VK_NULL_HANDLE) api_.vkDestroyDescriptorPool(device, pool_, nullptr);
  if (pipeline_layout_ != VK_NULL_HANDLE) api_.vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
  if (set_layout_ != VK_NULL_HANDLE) api_.vkDestroyDescriptorSetLayout(device, set_layout_, nullptr);
  pipeline_ = VK_NULL_HANDLE;
  query_pool_ = VK_NULL_HANDLE;
  sampler_ = VK_NULL_HANDLE;
  pool_ = VK_NULL_HANDLE;
  pipeline_layout_ = VK_NULL_HANDLE;
  set_layout_ = VK_NULL_HANDLE;
  diagnostic_capacity_ = 0;
  generation_.reset();
  history_.reset();
  default_history_.reset();
}

// Grows and never shrinks. The capacity drops to 0 before the new buffer is made, so if creation
// throws, the next request does not mistake the old size for a usable buffer. Replacing the buffer
// loses the old contents and its handle, so descriptors must be written afterwards.
void GtaoTemporalResolver::ensure_diagnostic_buffer(uint64_t bytes) {
  if (bytes <= diagnostic_capacity_) return;
  destroy_mapped_buffer(identity_, diagnostic_buffer_, diagnostic_memory_, diagnostic_mapped_);
  diagnostic_capacity_ = 0;
  static const char* const kSteps[4] = {"temporal diagnostic buffer", "temporal diagnostic memory",
                                        "temporal diagnostic bind", "temporal diagnostic map"};
  create_mapped_buffer(identity_, memory_properties_, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kSteps,
                       diagnostic_buffer_, diagnostic_memory_, diagnostic_mapped_);
  diagnostic_capacity_ = bytes;
}

// Replaces whatever the record held. A width or height of 0 stands for the output image's own.
// Since the old record is cleared before those sizes are read, output_ itself has to be given real
// sizes.
void GtaoTemporalResolver::create_temporal_image(GtaoTemporalImage& record, VkFormat format, uint32_t width,
                                                 uint32_t height, uint32_t mip_count) {
  destroy_temporal_image(record);
  create_image(identity_, memory_properties_, record, format, width != 0 ? width : output_.width,
               height != 0 ? height : output_.height, mip_count);
}

void GtaoTemporalResolver::destroy_temporal_image(GtaoTemporalImage& record) noexcept {
  destroy_image(identity_, record);
}

// Moves all mips of the image to the new layout and remembers it in the record. The memory changes
// at recording time, not when the GPU runs, so command buffers must be submitted in the order they
// were recorded. Both sides of the barrier are the compute stage, so a reader in another stage
// needs its own barrier.
void GtaoTemporalResolver::transition_temporal_image(VkCommandBuffer command, GtaoTemporalImage& record,
                                                     VkImageLayout layout) {
  auto barrier = make_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  // A fresh image has no earlier writes to make visible. Otherwise the barrier covers shader reads
  // and writes even if the layout stays the same.
  barrier.srcAccessMask = record.layout == VK_IMAGE_LAYOUT_UNDEFINED
                              ? VkAccessFlags{0}
                              : VkAccessFlags{VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
  barrier.dstAccessMask = layout == VK_IMAGE_LAYOUT_GENERAL
                              ? VkAccessFlags{VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT}
                              : VkAccessFlags{VK_ACCESS_SHADER_READ_BIT};
  barrier.oldLayout = record.layout;
  barrier.newLayout = layout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = record.image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, record.mip_count, 0, 1};
  api_.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                            nullptr, 0, nullptr, 1, &barrier);
  record.layout = layout;
}

// Rewritten for each resolve because the two history images swap roles and the output or
// diagnostic buffer may have been replaced. There is one set, so Vulkan requires that no earlier
// submission is still using it when this runs.
void GtaoTemporalResolver::write_descriptors(const GtaoTemporalInputs& inputs, const GtaoTemporalImage& previous,
                                             const GtaoTemporalImage& current) {
  const VkDescriptorBufferInfo uniform{uniform_buffer_, 0, sizeof(GtaoTemporalBlock)};
  const VkDescriptorBufferInfo diagnostics{diagnostic_buffer_, 0, diagnostic_capacity_};
  // The order follows bindings 1 to 5. The depth and AO inputs must already be in the read-only
  // layout, as this class transitions only its own images.
  const VkDescriptorImageInfo images[5] = {
      {sampler_, handle_from_value<VkImageView>(inputs.depth.view), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
      {sampler_, handle_from_value<VkImageView>(inputs.ao.view), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
      {sampler_, previous.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
      {VK_NULL_HANDLE, current.view, VK_IMAGE_LAYOUT_GENERAL},
      {VK_NULL_HANDLE, output_.view, VK_IMAGE_LAYOUT_GENERAL},
  };
  VkWriteDescriptorSet writes[std::size(kTemporalBindings)];
  for (size_t i = 0; i < std::size(kTemporalBindings); ++i) {
    writes[i] = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    writes[i].dstSet = set_;
    writes[i].dstBinding = kTemporalBindings[i].binding;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = kTemporalBindings[i].type;
  }
  writes[0].pBufferInfo = &uniform;
  for (size_t i = 0; i < 5; ++i) writes[i + 1].pImageInfo = &images[i];
  writes[6].pBufferInfo = &diagnostics;
  api_.vkUpdateDescriptorSets(identity_.device, static_cast<uint32_t>(std::size(writes)), writes, 0, nullptr);
}

// Besides logging, drops the validity of the history, so the next accepted frame starts afresh and
// does not blend across the gap. A null generation is allowed, for a history that has not been
// used yet.
void GtaoTemporalResolver::refuse(GtaoTemporalHistory::Impl::Generation* generation, const char* why) {
  if (generation != nullptr) generation->valid = 0;
  log_message(LogLevel::Debug, "GTAO temporal input refused: %s", why);
}

// Checks the inputs, brings the images to the frame's size, decides whether the history may be
// used, fills the uniform block and records the dispatch. Each false return comes before the first
// recorded command, so the command buffer is then untouched. Creating an image or buffer can also
// throw. The stored state moves on only at the end, after everything is recorded.
bool GtaoTemporalResolver::resolve_gtao_temporal(VkCommandBuffer command, const GtaoTemporalInputs& inputs,
                                                 const GtaoTemporalParams& params,
                                                 const std::shared_ptr<GtaoTemporalHistory>& given) {
  // Cleared first, so that after a refusal the stats and the history flag do not report an older
  // frame.
  history_used_ = 0;
  diagnostic_groups_ = 0;
  std::shared_ptr<GtaoTemporalHistory> history = given;
  if (!history) {
    if (!default_history_) {
      default_history_ = std::make_shared<GtaoTemporalHistory>(api_, identity_.physical, identity_.device,
                                                               identity_.queue_family);
    }
    history = default_history_;
  }
  GtaoTemporalHistory::Impl& impl = history->impl();
  // Handles belong to the device that made them, so a foreign history is turned away before any of
  // its images are used. The resolver's own reference to its last history is left alone.
  if (!(impl.identity == identity_)) {
    refuse(impl.generation.get(), "history of another device");
    return false;
  }
  history_ = history;
  float inverse_camera[16];
  const char* refusal = command == VK_NULL_HANDLE
                            ? "no command buffer"
                            : gtao_temporal_input_refusal(params, inputs.ao, inputs.depth, inverse_camera);
  if (refusal != nullptr) {
    refuse(impl.generation.get(), refusal);
    return false;
  }
  const GtaoSceneParams& scene = params.scene;
  const char* reason = nullptr;
  if (!impl.generation || impl.generation->width != scene.width || impl.generation->height != scene.height) {
    // Built in a local and stored only once both images exist. If creation throws, the local
    // cleans up after itself and the history keeps its former generation.
    auto generation = std::make_shared<GtaoTemporalHistory::Impl::Generation>(identity_);
    for (GtaoTemporalImage& image : generation->images)
      create_image(identity_, memory_properties_, image, kHistoryFormat, scene.width, scene.height, 1);
    generation->width = scene.width;
    generation->height = scene.height;
    impl.generation = std::move(generation);
    reason = "resize";
  }
  // The resolver's own share keeps the images alive when the caller drops its history, until
  // another resolve replaces it or the history is released.
  generation_ = impl.generation;
  GtaoTemporalHistory::Impl::Generation& generation = *generation_;
  if (output_.width != scene.width || output_.height != scene.height || output_.image == VK_NULL_HANDLE) {
    create_temporal_image(output_, VK_FORMAT_R32_UINT, scene.width, scene.height, 1);
  }

  float to_previous[16];
  // Joins the inverse of this frame's camera with the camera of the last resolved frame.
  // generation.previous must still hold that frame, which is why it is overwritten only at the
  // very end.
  multiply_gtao_matrices(inverse_camera, generation.previous.camera, to_previous);
  bool valid = generation.valid != 0;
  // A reason found here takes the place of "resize", so the log names just one cause. The flag is
  // then written back to the generation and used for the rest of the frame.
  if (const char* reset = gtao_temporal_reset_reason(params, generation.previous, to_previous, valid)) reason = reset;
  generation.valid = valid ? 1 : 0;
  if ((scene.resolution_divisor != 1 && scene.resolution_divisor != 2 && scene.resolution_divisor != 4) ||
      !std::isfinite(scene.radius) || !(scene.radius > 0.0f)) {
    generation.valid = 0;
    return false;
  }

  const bool capture = scene.capture != 0;
  // Rounds up so that the last partial group still covers the edge: 1920 x 1080 gives 240 x 135
  // groups, and a width of 1921 would give 241.
  const uint32_t groups_x = (scene.width + kGroupSize - 1) / kGroupSize;
  const uint32_t groups_y = (scene.height + kGroupSize - 1) / kGroupSize;
  if (capture) {
    // The 64-bit record size comes first, so the whole product is 64-bit. This must come before
    // write_descriptors, since growing replaces the buffer, and the group count is set after it so
    // that a throw leaves no groups to sum.
    ensure_diagnostic_buffer(kDiagnosticRecordBytes * groups_x * groups_y);
    diagnostic_groups_ = groups_x * groups_y;
  }
  float current_precision = 0.0f;
  // Stays 0 when there is no valid history, because the previous scene then describes nothing that
  // can be compared.
  float previous_precision = 0.0f;
  gtao_inverse_depth_precision(scene, current_precision);
  if (generation.valid) gtao_inverse_depth_precision(generation.previous.scene, previous_precision);
  const GtaoTemporalBlock block = build_gtao_temporal_block(params, generation.previous, to_previous,
                                                            generation.valid != 0, capture, current_precision,
                                                            previous_precision);
  // The mapping is coherent, so no flush is needed. There is one uniform block, and a submission
  // still reading it would see the new values, so earlier work has to be finished.
  std::memcpy(uniform_mapped_, &block, sizeof(block));

  // A reference into the state that is replaced near the end of the function; the two comparisons
  // below must stay ahead of that assignment.
  const GtaoSceneParams& before = generation.previous.scene;
  if (frames_ == 0 || scene.depth_ulp != before.depth_ulp) {
    log_message(LogLevel::Info,
                "GTAO temporal correspondence: per_tap_plane=1 current_inv_depth_ulp=%g previous_inv_depth_ulp=%g "
                "stencil=one_sided_inverse_depth",
                static_cast<double>(current_precision), static_cast<double>(previous_precision));
  }
  if (frames_ == 0 || scene.variance_clamp != before.variance_clamp ||
      scene.neighborhood_radius != before.neighborhood_radius) {
    log_message(LogLevel::Info,
                "GTAO temporal clamp: source=%s sigma_multiplier=%g neighborhood_radius=%u edge_limited=%u "
                "before_blend=%u",
                scene.variance_clamp != 0 ? "filtered_current_neighborhood" : "accumulated_history",
                static_cast<double>(block.clipping[0]), scene.neighborhood_radius,
                scene.neighborhood_radius == 2 ? 1u : 0u, scene.variance_clamp != 0 ? 1u : 0u);
  }

  // The two images take turns. With current at 0, image 0 is written and image 1 read; the flip at
  // the end makes it 1, so the next frame writes image 1 and reads the image 0 just filled.
  GtaoTemporalImage& previous_image = generation.images[1 - generation.current];
  GtaoTemporalImage& current_image = generation.images[generation.current];
  // Needed even without valid history: a new image is still in the undefined layout, and the
  // descriptor promises a read-only one.
  transition_temporal_image(command, previous_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  transition_temporal_image(command, current_image, VK_IMAGE_LAYOUT_GENERAL);
  transition_temporal_image(command, output_, VK_IMAGE_LAYOUT_GENERAL);
  if (query_pool_ != VK_NULL_HANDLE) {
    // Vulkan demands that a query be reset before it is written again.
    cmd_reset_query_pool_(command, query_pool_, 0, 2);
    cmd_write_timestamp_(command, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, query_pool_, 0);
  }
  // Has to come before the set is bound, as changing a bound set would invalidate the command
  // buffer.
  write_descriptors(inputs, previous_image, current_image);
  api_.vkCmdBindPipeline(command, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
  api_.vkCmdBindDescriptorSets(command, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &set_, 0, nullptr);
  cmd_dispatch_(command, groups_x, groups_y, 1);
  if (capture) {
    // Makes the counters visible to the host. It covers this frame's records only, as the buffer
    // may be larger from an earlier capture. The host must still wait for the submission to finish
    // before it reads them.
    auto barrier = make_struct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = diagnostic_buffer_;
    barrier.size = kDiagnosticRecordBytes * diagnostic_groups_;
    api_.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                              nullptr, 1, &barrier, 0, nullptr);
  }
  // Leaves the new history and the output readable by later compute work, and makes the resolve's
  // writes visible to it.
  transition_temporal_image(command, current_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  transition_temporal_image(command, output_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (query_pool_ != VK_NULL_HANDLE) {
    cmd_write_timestamp_(command, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool_, 1);
  }

  timing_recorded_ = 1;
  // Taken before the flag is raised below; read later, it would claim that history was used on the
  // very first frame.
  history_used_ = generation.valid;
  ++frames_;
  if (reason != nullptr) {
    ++resets_;
    // The first eight resets are logged one by one. After that a reset is logged only if it falls
    // on a frame count divisible by 120, though all of them are counted.
    if (resets_ <= 8 || frames_ % 120 == 0) {
      log_message(LogLevel::Info,
                  "GTAO temporal history reset: reason=%s sequence=%llu color=%llu depth=%llu mips=%u,%u resets=%llu",
                  reason, static_cast<unsigned long long>(params.sequence),
                  static_cast<unsigned long long>(params.color_identity),
                  static_cast<unsigned long long>(params.depth_identity), params.color_mip, params.depth_mip,
                  static_cast<unsigned long long>(resets_));
    }
  }
  if (logging_due(frames_)) {
    log_message(LogLevel::Info, "GTAO temporal: frames=%llu history=%u size=%ux%u camera_translation=%g,%g,%g",
                static_cast<unsigned long long>(frames_), static_cast<unsigned>(history_used_), scene.width,
                scene.height, static_cast<double>(params.camera[12]), static_cast<double>(params.camera[13]),
                static_cast<double>(params.camera[14]));
  }
  // From here this frame is the history. The three changes belong together: the parameters
  // describe the image just written, the flag admits it, and the flip makes it the one to be read
  // next.
  generation.previous = params;
  generation.valid = 1;
  generation.current = 1 - generation.current;
  return true;
}

GtaoImageRef GtaoTemporalResolver::gtao_temporal_output() const { return image_ref(output_); }

// Keeps the images, so the next resolve restarts without allocating. Before the first resolve
// there is no generation and just the flag is cleared.
void GtaoTemporalResolver::invalidate_gtao_temporal() {
  if (generation_) generation_->valid = 0;
  history_used_ = 0;
}

// Gives up the resolver's shares only. The images are destroyed once nobody else holds the
// generation, be it the caller's history or the default one, which stays in place here.
void GtaoTemporalResolver::release_gtao_temporal_history() {
  generation_.reset();
  history_.reset();
  history_used_ = 0;
}

// Never waits for the GPU. Results that are not ready are an ordinary outcome, answered with an
// invalid timing and no log line, so the caller can simply ask again later.
GtaoTemporalTiming GtaoTemporalResolver::read_gtao_temporal_timing() {
  GtaoTemporalTiming timing;
  if (query_pool_ == VK_NULL_HANDLE || timing_recorded_ == 0) return timing;
  uint64_t stamps[2] = {};
  const VkResult result = get_query_pool_results_(identity_.device, query_pool_, 0, 2, sizeof(stamps), stamps,
                                                  sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
  if (result == VK_NOT_READY) return timing;
  if (result != VK_SUCCESS) {
    log_message(LogLevel::Error, "GTAO temporal timing query failed: %d", static_cast<int>(result));
    return timing;
  }
  // Only the low timestamp_bits_ bits count, and masking the difference handles one wrap of the
  // counter: with 36 bits, a start of 2^36 - 10 and an end of 5 give 15 ticks. The 64-bit case is
  // separate because shifting by the full width is undefined.
  const uint64_t mask = timestamp_bits_ >= 64 ? ~uint64_t{0} : (uint64_t{1} << timestamp_bits_) - 1;
  // The period is in nanoseconds per tick, so dividing by 1e6 gives milliseconds.
  timing.milliseconds = static_cast<double>((stamps[1] - stamps[0]) & mask) * timestamp_period_ / 1e6;
  timing.valid = true;
  return timing;
}

// Adds up the per-group counters of the last captured frame, straight from mapped memory, so the
// submission must have completed. A frame without capture gives an invalid result.
GtaoTemporalStats GtaoTemporalResolver::summarize_gtao_temporal_stats() {
  GtaoTemporalStats stats;
  if (diagnostic_groups_ == 0) return stats;
  const auto* counts = static_cast<const uint32_t*>(diagnostic_mapped_);
  for (uint32_t group = 0; group < diagnostic_groups_; ++group) {
    for (uint32_t i = 0; i < kGtaoTemporalDiagnosticCounters; ++i)
      stats.totals[i] += counts[kGtaoTemporalDiagnosticCounters * group + i];
  }
  // Each capture is reported once: a second call returns invalid stats until another frame is
  // captured.
  diagnostic_groups_ = 0;
  stats.valid = true;
  return stats;
}

}  // namespace vorla::effects

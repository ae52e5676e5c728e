// Images: creation with their own memory and views, destruction, layout
// transitions with coalesced barriers, and retention by the recording frame.

#include <bit>
#include <optional>
#include <stdexcept>

#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {
namespace {

// An image must meet both limits: 16384 by 1024 is exactly 16777216 pixels and passes, while 16384
// by 1025 fits the side limit but has too many pixels.
constexpr uint32_t kMaxImageExtent = 16384;
constexpr uint32_t kMaxImagePixels = 16777216;
// Shader, colour-attachment, depth-stencil-attachment, transfer, host and
// memory writes: a transition to an equal state with any of them still
// needs a barrier to order the writes.
constexpr VkAccessFlags kWriteAccess = 0x15540;

// Any result other than VK_SUCCESS throws, positive status codes included. The operation text
// serves as both the log entry and the exception message, and create_image relies on the throw to
// unwind a half-built image.
void check_image_call(VkResult result, const char* operation) {
  if (result == VK_SUCCESS) return;
  log_message(LogLevel::Error, "Vulkan image operation failed: %s result=%d", operation, static_cast<int>(result));
  throw std::runtime_error(operation);
}

// The bit width of the longer side is the length of the chain down to a single texel: 256 by 64
// gives bit_width(256) = 9 levels, 256 through 1.
uint32_t full_mip_count(uint32_t width, uint32_t height) {
  return static_cast<uint32_t>(std::bit_width(std::max(width, height)));
}

}  // namespace

// Answers from a cache keyed by format, usage and flags together, since the driver's limits depend
// on all three. A combination the device doesn't support makes the query return an error, which
// throws before anything is cached, so the next request asks the driver again.
const VkImageFormatProperties& PrimitiveRenderer::image_format_limits(VkFormat format, VkImageUsageFlags usage,
                                                                      VkImageCreateFlags flags) {
  const auto key = std::make_tuple(static_cast<int32_t>(format), static_cast<uint32_t>(usage),
                                   static_cast<uint32_t>(flags));
  auto cached = format_limits_.find(key);
  if (cached != format_limits_.end()) return cached->second;
  VkImageFormatProperties limits{};
  check_image_call(api_.vkGetPhysicalDeviceImageFormatProperties(physical_, format, VK_IMAGE_TYPE_2D,
                                                                 VK_IMAGE_TILING_OPTIMAL, usage, flags, &limits),
                   "query image format limits");
  log_message(LogLevel::Debug,
              "Vulkan session=%llu image format limits: format=%d usage=0x%x flags=0x%x max=%ux%u levels=%u layers=%u "
              "samples=0x%x",
              static_cast<unsigned long long>(session_id_), static_cast<int>(format), static_cast<unsigned>(usage),
              static_cast<unsigned>(flags), limits.maxExtent.width, limits.maxExtent.height, limits.maxMipLevels,
              limits.maxArrayLayers, static_cast<unsigned>(limits.sampleCounts));
  return format_limits_.emplace(key, limits).first->second;
}

// Validates the description, then fills an owned ImageResource step by step. An empty pointer
// comes back only when the budget declines the charge; failed Vulkan calls throw. In both cases
// the deleter cleans up whatever was already created.
std::shared_ptr<ImageResource> PrimitiveRenderer::create_image(const ImageDescription& d, bool texture,
                                                               ImageAllocationBudget* budget) {
  // The zero test on height must stay ahead of the division, which short-circuiting then keeps
  // from dividing by zero.
  if (d.width == 0 || d.height == 0 || d.width > kMaxImageExtent || d.height > kMaxImageExtent ||
      d.width > kMaxImagePixels / d.height || d.mip_levels == 0 || d.usage == 0) {
    refuse("Invalid Vulkan image description");
  }
  // has_single_bit turns away 0 as well as counts such as 3. Vulkan allows multisampled images
  // only one mip level.
  if (d.mip_levels > full_mip_count(d.width, d.height) || !std::has_single_bit(d.samples) ||
      (d.samples > 1 && d.mip_levels > 1)) {
    refuse("Invalid Vulkan image mip/sample combination");
  }
  if (d.cube != 0 && (d.width != d.height || d.samples != 1 || d.aspect != VK_IMAGE_ASPECT_COLOR_BIT)) {
    refuse("Invalid Vulkan image mip/sample combination");
  }
  // Reading signed texels through an unsigned view is accepted only for single-sampled RGBA8 SNORM
  // colour images with sampled usage, and only when signed_rgba8_sampling_ is set.
  if (d.signed_as_unsigned != 0 &&
      (d.format != VK_FORMAT_R8G8B8A8_SNORM || !signed_rgba8_sampling_ || d.aspect != VK_IMAGE_ASPECT_COLOR_BIT ||
       d.samples != 1 || (d.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0)) {
    refuse("Mixed-sign sampled image unsupported");
  }
  // The flags must be settled before the limits query, because they are part of what is asked.
  // Mutable format permits the later UNORM view of an SNORM image, and cube compatibility permits
  // the cube view.
  VkImageCreateFlags flags = 0;
  if (d.signed_as_unsigned != 0) flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  if (d.cube != 0) flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  const VkFormat format = static_cast<VkFormat>(d.format);
  const VkImageFormatProperties& limits = image_format_limits(format, d.usage, flags);
  const uint32_t layers = d.cube != 0 ? 6u : 1u;
  // Vulkan's sample flags have the same value as the count they stand for, so a count of 4 can be
  // tested directly against the mask.
  if (d.width > limits.maxExtent.width || d.height > limits.maxExtent.height || d.mip_levels > limits.maxMipLevels ||
      layers > limits.maxArrayLayers || (limits.sampleCounts & d.samples) == 0) {
    refuse("Image exceeds Vulkan device format limits");
  }

  // From here each throw or early return runs ImageDeleter, so handles go straight into the
  // resource as they are made. The deleter keeps a plain pointer to this renderer, which therefore
  // has to outlive every image it creates.
  std::shared_ptr<ImageResource> image(new ImageResource{}, ImageDeleter{this});
  image->description = d;
  image->mip_levels = d.mip_levels;
  image->id = ++image_ids_;
  image->session = session_id_;
  image->texture = texture ? 1 : 0;
  if (format == VK_FORMAT_R5G6B5_UNORM_PACK16 || format == VK_FORMAT_R4G4B4A4_UNORM_PACK16) {
    VkFormatProperties properties{};
    api_.vkGetPhysicalDeviceFormatProperties(physical_, format, &properties);
    image->linear_filter =
        (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0 ? 1 : 0;
  }
  log_message(LogLevel::Debug,
              "Vulkan session=%llu image create: id=%llu size=%ux%u levels=%u layers=%u format=%d usage=0x%x "
              "aspect=0x%x samples=%u",
              static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(image->id), d.width,
              d.height, d.mip_levels, layers, d.format, d.usage, d.aspect, d.samples);
  // States are stored layer by layer, one per mip: with 3 levels, layer 2 mip 1 sits at index 2 *
  // 3 + 1 = 7. transition_image and the attachment views use the same order.
  image->subresource_states.assign(static_cast<size_t>(d.mip_levels) * layers, ImageSubresourceState{});

  auto info = make_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  info.flags = flags;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {d.width, d.height, 1};
  info.mipLevels = d.mip_levels;
  info.arrayLayers = layers;
  info.samples = static_cast<VkSampleCountFlagBits>(d.samples);
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = d.usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  check_image_call(api_.vkCreateImage(device_, &info, nullptr, &image->image), "vkCreateImage");
  VkMemoryRequirements requirements{};
  api_.vkGetImageMemoryRequirements(device_, image->image, &requirements);
  // The charge uses the driver's required size and comes before the allocation, so a declined
  // image never takes device memory. The VkImage already created is destroyed as the local pointer
  // goes out of scope.
  if (budget != nullptr) {
    image->budget_charge = budget->charge(requirements.size);
    if (!image->budget_charge) return {};
  }
  auto allocation = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  allocation.allocationSize = requirements.size;
  allocation.memoryTypeIndex = find_memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
  check_image_call(allocate_memory(allocation, image->memory), "vkAllocateMemory image");
  // Counted only once the allocation has succeeded, to pair with image_frees_ in destroy_image.
  ++image_allocations_;
  // Memory has to be bound before any view of the image is created.
  check_image_call(api_.vkBindImageMemory(device_, image->image, image->memory, 0), "vkBindImageMemory");
  image->allocation_bytes = requirements.size;

  auto view = make_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  view.image = image->image;
  if ((d.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0) {
    view.viewType = d.cube != 0 ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.components = {static_cast<VkComponentSwizzle>(d.swizzle[0]), static_cast<VkComponentSwizzle>(d.swizzle[1]),
                       static_cast<VkComponentSwizzle>(d.swizzle[2]),
                       d.alpha_one != 0 ? VK_COMPONENT_SWIZZLE_ONE : static_cast<VkComponentSwizzle>(d.swizzle[3])};
    // A depth-stencil image is sampled through its depth alone.
    const VkImageAspectFlags aspect =
        (d.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0 ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT} : d.aspect;
    view.subresourceRange = {aspect, 0, d.mip_levels, 0, layers};
    check_image_call(api_.vkCreateImageView(device_, &view, nullptr, &image->sampled_view),
                     "vkCreateImageView sampled");
    // Only the format changes, so both views share the same swizzle, levels and layers.
    if (d.signed_as_unsigned != 0) {
      view.format = VK_FORMAT_R8G8B8A8_UNORM;
      check_image_call(api_.vkCreateImageView(device_, &view, nullptr, &image->unsigned_view),
                       "vkCreateImageView unsigned sampled");
    }
  }
  // Rendering targets one mip of one layer, so each subresource gets its own 2D view. Type, format
  // and components are set again because the sampled branch may have left a cube type, the UNORM
  // format or a swizzle in the struct, and attachment views need the identity swizzle.
  if ((d.usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) != 0) {
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.components = {};
    // Filling with null first lets destroy_image skip the views not yet made if a creation fails
    // partway.
    image->attachment_views.assign(image->subresource_states.size(), VK_NULL_HANDLE);
    for (uint32_t layer = 0; layer < layers; ++layer) {
      for (uint32_t mip = 0; mip < d.mip_levels; ++mip) {
        view.subresourceRange = {d.aspect, mip, 1, layer, 1};
        check_image_call(api_.vkCreateImageView(device_, &view, nullptr,
                                                &image->attachment_views[mip + layer * d.mip_levels]),
                         "vkCreateImageView attachment");
      }
    }
    // This is an alias, not a second view: attachment_views keeps ownership, and destroy_image
    // checks the usage bit to avoid destroying the handle twice.
    if ((d.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0) image->sampled_view = image->attachment_views[0];
  }
  log_message(LogLevel::Trace, "Vulkan session=%llu image ready: id=%llu sampled=%d attachment_views=%zu allocation_bytes=%llu",
              static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(image->id),
              (d.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0 ? 1 : 0, image->attachment_views.size(),
              static_cast<unsigned long long>(image->allocation_bytes));
  return image;
}

// Ownership is taken first, so the struct itself is freed after destroy_image has finished with
// its handles.
void PrimitiveRenderer::ImageDeleter::operator()(ImageResource* image) const noexcept {
  std::unique_ptr<ImageResource> owned(image);
  renderer->destroy_image(*owned);
}

// Releases views, then the image, then its memory, testing each handle because creation may have
// stopped at any step. Nothing here waits for the GPU, so the last reference must not go while
// submitted work still uses the image; retain_image_for_frame holds one for that purpose.
void PrimitiveRenderer::destroy_image(ImageResource& image) noexcept {
  if (image.texture != 0) {
    log_message(LogLevel::Debug, "Vulkan session=%llu texture image destroy: version=%llu",
                static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(image.id));
  }
  // Without sampled usage, sampled_view is only a copy of the first attachment view, which the
  // loop below destroys.
  const bool sampled = (image.description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0;
  if (sampled && image.sampled_view != VK_NULL_HANDLE) api_.vkDestroyImageView(device_, image.sampled_view, nullptr);
  if (image.unsigned_view != VK_NULL_HANDLE) api_.vkDestroyImageView(device_, image.unsigned_view, nullptr);
  for (VkImageView view : image.attachment_views)
    if (view != VK_NULL_HANDLE) api_.vkDestroyImageView(device_, view, nullptr);
  if (image.image != VK_NULL_HANDLE) api_.vkDestroyImage(device_, image.image, nullptr);
  if (image.memory != VK_NULL_HANDLE) {
    ++image_frees_;
    free_memory(image.memory);
  }
  if (image.id != 0) {
    log_message(LogLevel::Debug, "Vulkan session=%llu image destroy: id=%llu",
                static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(image.id));
  }
  image.normal_companion.reset();
  // The charge is let go only after free_memory has been called for the bytes it covers.
  image.budget_charge.reset();
}

// Does nothing when no pass is open, so callers needn't check. After it closes one, further
// drawing has to begin a new pass.
void PrimitiveRenderer::end_render_pass() {
  if (!render_pass_open_) return;
  api_.vkCmdEndRenderPass(active_frame().command);
  render_pass_open_ = false;
}

// Moves a range of mips and layers to one layout, stage and access, recording barriers in the
// active frame's command buffer. The tracked states change at recording time, so they describe the
// image as it will be once the commands recorded so far have run, and hold only if command buffers
// execute in recording order.
void PrimitiveRenderer::transition_image(const std::shared_ptr<ImageResource>& image, uint32_t base_mip,
                                         uint32_t mip_count, VkImageLayout layout, VkPipelineStageFlags stage,
                                         VkAccessFlags access, uint32_t base_layer, uint32_t layer_count) {
  // Subtracting instead of adding base and count avoids wraparound: with 10 levels, base 8 and
  // count 3, the test is 3 > 2 and the range is refused.
  if (!image || mip_count == 0 || base_mip >= image->mip_levels || mip_count > image->mip_levels - base_mip) {
    refuse("Invalid Vulkan image transition range");
  }
  const uint32_t layers = image->layer_count();
  if (base_layer >= layers) refuse("Invalid Vulkan image layer");
  // A count of zero means every layer from base_layer on, so base 2 on a cube selects 4 layers.
  if (layer_count == 0) layer_count = layers - base_layer;
  if (layer_count > layers - base_layer) refuse("Invalid Vulkan image layer range");

  const ImageSubresourceState target{static_cast<uint32_t>(layout), stage, access};
  const bool writes = (access & kWriteAccess) != 0;
  const uint32_t end_mip = base_mip + mip_count;
  // Every draw asks this of each texture it binds, and nearly always the
  // texture is already there: answer that before setting up a barrier.
  const auto settled = [&] {
    for (uint32_t layer = base_layer; layer < base_layer + layer_count; ++layer) {
      const ImageSubresourceState* states = &image->subresource_states[static_cast<size_t>(layer) * image->mip_levels];
      for (uint32_t mip = base_mip; mip < end_mip; ++mip)
        if (!(states[mip] == target)) return false;
    }
    return true;
  };
  // Writes skip this shortcut, since a repeated write needs a barrier even when the state is
  // equal.
  if (!writes && settled()) return;
  auto needs_barrier = [&](const ImageSubresourceState& state) { return writes || !(state == target); };

  // At most one barrier is held back while it may still grow. Its source stage is kept beside it
  // because vkCmdPipelineBarrier takes stages per call, not per barrier.
  std::optional<VkImageMemoryBarrier> pending;
  uint32_t pending_stage = 0;
  auto flush = [&] {
    if (!pending || pending->subresourceRange.layerCount == 0) return;
    // A layout transition like this can't be recorded inside a render pass, so an open one is
    // closed first. This happens only when a barrier is really emitted, so settled images leave
    // the pass running.
    end_render_pass();
    api_.vkCmdPipelineBarrier(active_frame().command, pending_stage, stage, 0, 0, nullptr, 0, nullptr, 1,
                              &*pending);
    const VkImageSubresourceRange& range = pending->subresourceRange;
    log_message(LogLevel::Trace,
                "Vulkan session=%llu image transition: id=%llu mips=%u+%u layers=%u+%u old=%d new=%d src_stage=0x%x "
                "dst_stage=0x%x src_access=0x%x dst_access=0x%x",
                static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(image->id),
                range.baseMipLevel, range.levelCount, range.baseArrayLayer, range.layerCount,
                static_cast<int>(pending->oldLayout), static_cast<int>(layout), pending_stage,
                static_cast<unsigned>(stage), static_cast<unsigned>(pending->srcAccessMask),
                static_cast<unsigned>(access));
    pending.reset();
  };

  // Gathers neighbouring mips with equal old state into runs, then merges equal runs across
  // layers. A cube whose 3 levels all share one state needs a single barrier covering 6 layers. If
  // mip 0 differs from mips 1 and 2, each layer yields two runs, neither matches the pending one,
  // and 12 barriers result.
  for (uint32_t layer = base_layer; layer < base_layer + layer_count; ++layer) {
    ImageSubresourceState* states = &image->subresource_states[static_cast<size_t>(layer) * image->mip_levels];
    uint32_t mip = base_mip;
    while (mip < end_mip) {
      if (!needs_barrier(states[mip])) {
        ++mip;
        continue;
      }
      // This must be a copy: the loop below overwrites the tracked entries with the target, while
      // the barrier still needs the old layout, stage and access. The first entry equals its own
      // copy, so each run covers at least one mip and the outer loop advances.
      const ImageSubresourceState old = states[mip];
      const uint32_t run_start = mip;
      while (mip < end_mip && needs_barrier(states[mip]) && states[mip] == old) states[mip++] = target;
      const uint32_t run_count = mip - run_start;
      // The same run on the next layer widens the pending barrier by a layer.
      if (pending && pending->oldLayout == static_cast<VkImageLayout>(old.layout) &&
          pending->srcAccessMask == old.access && pending_stage == old.stage &&
          pending->subresourceRange.baseMipLevel == run_start && pending->subresourceRange.levelCount == run_count &&
          pending->subresourceRange.baseArrayLayer + pending->subresourceRange.layerCount == layer) {
        ++pending->subresourceRange.layerCount;
        continue;
      }
      // The run couldn't be merged, so the pending barrier is recorded before being replaced.
      flush();
      VkImageMemoryBarrier barrier = make_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
      barrier.srcAccessMask = old.access;
      barrier.dstAccessMask = access;
      barrier.oldLayout = static_cast<VkImageLayout>(old.layout);
      barrier.newLayout = layout;
      // Ignored queue families mean no ownership transfer takes place.
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = image->image;
      barrier.subresourceRange = {image->description.aspect, run_start, run_count, layer, 1};
      pending = barrier;
      pending_stage = old.stage;
    }
  }
  // The last run is still pending after the loops. Without this call its states would claim a
  // transition that was never recorded.
  flush();
}

// Keeps the image alive through the active frame's list. The serial stored on the image makes
// repeat calls within a frame cheap and free of duplicates, and it is set after the push, so a
// failed push doesn't leave the image marked as retained.
void PrimitiveRenderer::retain_image_for_frame(const std::shared_ptr<ImageResource>& image) {
  if (!image || image->retained_frame == frame_serial_) return;
  active_frame().retained_images.push_back(image);
  image->retained_frame = frame_serial_;
}

// Takes over the caller's reference whatever its type, ignoring null. Unlike images, storages
// aren't deduplicated: retaining one twice adds two entries.
void PrimitiveRenderer::retain_storage(std::shared_ptr<void> storage) {
  if (storage) active_frame().retained_storages.push_back(std::move(storage));
}

}  // namespace vorla::vk

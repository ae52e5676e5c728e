// Role images of the lighting effects: view normals for ambient occlusion,
// kept by their depth image, and the sun shadow receivers' geometry and
// authored-material images, made per depth slice within fixed budgets.

#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

namespace {

constexpr uint32_t kNormalUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;  // 0x16
constexpr uint32_t kReceiverUsage = kNormalUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;  // 0x17
// At 8 bytes a pixel a 1920x1080 geometry image is estimated at 16588800 bytes, so four fit in
// this budget and a fifth does not.
constexpr uint64_t kGeometryBudgetBytes = 67108864;  // 64 MiB of live geometry images
constexpr uint64_t kAuthoredBudgetBytes = 33554432;  // 32 MiB of live authored images
// Applies to the geometry and authored caches separately, as each is counted by its own size.
constexpr size_t kMaxReceiverEntries = 128;

ImageDescription role_description(uint32_t width, uint32_t height, VkFormat format, uint32_t usage,
                                  uint32_t samples) {
  ImageDescription description;
  description.width = width;
  description.height = height;
  description.format = format;
  description.usage = usage;
  description.samples = samples;
  return description;
}

}  // namespace

// Returns the normal image stored on the depth image, creating it on first use. Null means the
// caller has to do without authored normals.
std::shared_ptr<ImageResource> PrimitiveRenderer::gtao_normal_attachment(const ImageSlice& depth) {
  if (gtao_.enabled == 0 || gtao_.authored_normals == 0 || !independent_blend_supported_ || !depth.image ||
      depth.level != 0) {
    return nullptr;
  }
  ImageResource& depth_image = *depth.image;
  // One companion serves the whole depth image, so cube and mipmapped images, which have several
  // slices to match, are turned away.
  if (depth_image.description.cube != 0 || depth_image.mip_levels != 1 ||
      (depth_image.description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0) {
    return nullptr;
  }
  // One attempt per depth image: a refusal is not asked again every pass.
  if (depth_image.normal_companion_tried != 0) return depth_image.normal_companion;
  // Set before the format query and the allocation, so each failure below counts as the one
  // attempt and later calls return the empty companion. The refusals above leave the flag alone,
  // and a later call can still succeed once the settings allow it.
  depth_image.normal_companion_tried = 1;
  const uint32_t samples = depth_image.description.samples;
  VkImageFormatProperties limits{};
  const VkResult result = api_.vkGetPhysicalDeviceImageFormatProperties(
      physical_, VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, kNormalUsage, 0,
      &limits);
  // Vulkan's sample flags have the value of their count, so the number works as a mask: with
  // sampleCounts 0x5, 4 samples pass and 2 are refused.
  if (result != VK_SUCCESS || (limits.sampleCounts & samples) == 0) {
    log_message(LogLevel::Info, "GTAO authored normals unavailable: samples=%u result=%d; depth normals retained",
                samples, static_cast<int>(result));
    return nullptr;
  }
  try {
    depth_image.normal_companion = create_image(
        role_description(depth.width(), depth.height(), VK_FORMAT_A2B10G10R10_UNORM_PACK32, kNormalUsage, samples),
        false, nullptr);
    if (depth_image.normal_companion) {
      log_message(LogLevel::Info, "GTAO normal attachment created: depth=%llu normals=%llu size=%ux%u samples=%u",
                  static_cast<unsigned long long>(depth_image.id),
                  static_cast<unsigned long long>(depth_image.normal_companion->id), depth.width(), depth.height(),
                  samples);
    }
  } catch (const std::exception& error) {
    log_message(LogLevel::Info, "GTAO normal attachment allocation failed: %s; depth normals retained", error.what());
  }
  return depth_image.normal_companion;
}

// Looks for a live image of this slice, then drops dead entries while adding up the live bytes,
// and creates an image only if the budget has room. Null is an ordinary answer here, and nothing
// remembers a refusal, so a later call tries afresh.
std::shared_ptr<ImageResource> PrimitiveRenderer::native_receiver_attachment(const ImageSlice& depth, bool authored) {
  if (!native_receiver_enabled_ || !independent_blend_supported_ || max_color_attachments_ < (authored ? 3u : 2u) ||
      !depth.valid() || depth.image->session != session_id_ || depth.image->description.samples != 1 ||
      (depth.image->description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0) {
    return nullptr;
  }
  auto& cache = authored ? authored_receivers_ : geometry_receivers_;
  const uint64_t budget = authored ? kAuthoredBudgetBytes : kGeometryBudgetBytes;
  // Level and layer are part of the key, so two slices of one depth image get separate receiver
  // images.
  const ReceiverKey key{depth.image->id, depth.level, depth.layer};
  if (auto found = cache.find(key); found != cache.end()) {
    // An entry whose image has died is not returned; the sweep below removes it.
    if (std::shared_ptr<ImageResource> live = found->second.lock()) return live;
  }
  uint64_t live_bytes = 0;
  // erase already yields the next entry, which is why that path skips the increment.
  for (auto entry = cache.begin(); entry != cache.end();) {
    const std::shared_ptr<ImageResource> image = entry->second.lock();
    if (!image) {
      entry = cache.erase(entry);
      continue;
    }
    // Comparing with the remaining budget avoids overflow in the sum. The subtraction cannot wrap,
    // because live_bytes grows only after this test and so never exceeds the budget.
    if (image->allocation_bytes > budget - live_bytes) return nullptr;
    live_bytes += image->allocation_bytes;
    ++entry;
  }
  const uint32_t width = depth.width();
  const uint32_t height = depth.height();
  // Widening the first factor makes the whole product 64-bit. A 4096x4096 geometry image comes to
  // 134217728 bytes, twice its budget, and is refused before the device is asked.
  const uint64_t estimate = uint64_t{width} * height * (authored ? 4u : 8u);
  if (cache.size() >= kMaxReceiverEntries || estimate > budget - live_bytes) return nullptr;

  const VkFormat format = authored ? VK_FORMAT_A2B10G10R10_UNORM_PACK32 : VK_FORMAT_R16G16B16A16_SFLOAT;
  VkFormatProperties features{};
  api_.vkGetPhysicalDeviceFormatProperties(physical_, format, &features);
  constexpr uint32_t kSampledAndAttachment =
      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;  // 0x81
  // Both feature bits are needed, as the image is first rendered to and then sampled; a plain
  // nonzero test would accept a format with only one.
  if ((features.optimalTilingFeatures & kSampledAndAttachment) != kSampledAndAttachment) return nullptr;
  VkImageFormatProperties limits{};
  if (api_.vkGetPhysicalDeviceImageFormatProperties(physical_, format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                                    kReceiverUsage, 0, &limits) != VK_SUCCESS ||
      (limits.sampleCounts & VK_SAMPLE_COUNT_1_BIT) == 0 || limits.maxExtent.width < width ||
      limits.maxExtent.height < height) {
    return nullptr;
  }
  std::shared_ptr<ImageResource> image;
  try {
    image = create_image(role_description(width, height, format, kReceiverUsage, 1), false, nullptr);
  } catch (const std::exception& error) {
    log_message(LogLevel::Debug, "Native receiver attachment refused: %s", error.what());
    return nullptr;
  }
  // The real allocation can be larger than the estimate, so the budget is checked again with its
  // true size. On refusal the image was never cached, and leaving the function drops this
  // reference to it.
  if (!image || image->allocation_bytes > budget - live_bytes) return nullptr;
  // The cache does not keep the image alive: entries are read through lock(), so the caller must
  // hold the returned pointer for as long as the image is needed.
  cache[key] = image;
  log_message(LogLevel::Debug,
              "Native receiver geometry attachment created: depth=%llu mip=%u layer=%u geometry=%llu bytes=%llu "
              "live_bytes=%llu",
              static_cast<unsigned long long>(depth.image->id), depth.level, depth.layer,
              static_cast<unsigned long long>(image->id), static_cast<unsigned long long>(image->allocation_bytes),
              static_cast<unsigned long long>(live_bytes + image->allocation_bytes));
  return image;
}

}  // namespace vorla::vk

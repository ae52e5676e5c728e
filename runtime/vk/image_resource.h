#pragma once
// The renderer's images: one 2D image or cube with its own device memory,
// its views and the layout state of each subresource. Created and
// transitioned by the renderer (renderer_images.cpp); shared, and destroyed
// by the last owner through a deleter that holds the renderer.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/vk/vulkan_api.h"

namespace vorla::vk {

struct ImageDescription {
  uint32_t width = 0;   // 1 to 16384
  uint32_t height = 0;  // 1 to 16384
  uint32_t mip_levels = 1;
  int32_t format = VK_FORMAT_UNDEFINED;  // VkFormat
  uint32_t usage = 0;                    // VkImageUsageFlags
  uint32_t aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  uint32_t samples = 1;
  uint8_t alpha_one = 0;  // the sampled view reads alpha as one
  uint8_t cube = 0;       // six layers, cube-compatible, cube sampled view
  uint32_t swizzle[4] = {};  // VkComponentSwizzle of the sampled view; 0 = identity
  // An R8G8B8A8_SNORM image that also gets a sampled view reading it as UNORM.
  uint8_t signed_as_unsigned = 0;
};

struct ImageSubresourceState {
  uint32_t layout = VK_IMAGE_LAYOUT_UNDEFINED;
  uint32_t stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  uint32_t access = 0;

  bool operator==(const ImageSubresourceState&) const = default;
};

struct ImageResource {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Over all mips and layers; without sampled usage it is the first
  // attachment view, borrowed and not destroyed on its own.
  VkImageView sampled_view = VK_NULL_HANDLE;
  VkImageView unsigned_view = VK_NULL_HANDLE;
  ImageDescription description;
  std::vector<VkImageView> attachment_views;          // index mip + layer * mip_levels
  std::vector<ImageSubresourceState> subresource_states;  // same indexing
  uint32_t mip_levels = 1;
  uint64_t id = 0;
  uint64_t session = 0;
  uint64_t retained_frame = 0;
  uint64_t allocation_bytes = 0;
  std::shared_ptr<void> budget_charge;
  uint8_t texture = 0;  // made for an IR texture
  uint8_t linear_filter = 1;
  std::shared_ptr<ImageResource> normal_companion;
  uint8_t normal_companion_tried = 0;

  uint32_t layer_count() const { return description.cube != 0 ? 6u : 1u; }
};

// Charges image allocations against a budget; an empty charge refuses.
class ImageAllocationBudget {
 public:
  virtual ~ImageAllocationBudget() = default;
  virtual std::shared_ptr<void> charge(uint64_t bytes) = 0;
};

// Typical states other areas move images to.
inline constexpr uint32_t kColorAttachmentStage = 0x400;
inline constexpr uint32_t kColorAttachmentAccess = 0x180;
inline constexpr uint32_t kDepthAttachmentStage = 0x300;
inline constexpr uint32_t kDepthAttachmentAccess = 0x600;
inline constexpr uint32_t kTransferStage = 0x1000;
inline constexpr uint32_t kTransferWriteAccess = 0x1000;

}  // namespace vorla::vk

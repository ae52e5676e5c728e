#pragma once
// The renderer's images: one 2D image or cube with its own device memory,
// its views and the layout state of each subresource. Created and
// transitioned by the renderer (renderer_images.cpp); shared, and destroyed
// by the last owner through a deleter that holds the renderer.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <compare>
#include <vector>

#include "runtime/vk/render_image.h"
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

// The presenter copies from it as a RenderImage, whose handle it shares.
struct ImageResource : RenderImage {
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

// One mip level and array layer of an image.
struct ImageSlice {
  std::shared_ptr<ImageResource> image;
  uint32_t level = 0;
  uint32_t layer = 0;

  // The slice names an existing subresource.
  bool valid() const {
    return image && level < 32 && level < image->mip_levels && layer < image->layer_count();
  }
  // The extent of the slice's mip; 0 for an invalid slice.
  uint32_t width() const { return valid() ? std::max(1u, image->description.width >> level) : 0; }
  uint32_t height() const { return valid() ? std::max(1u, image->description.height >> level) : 0; }
};

// Charges image allocations against a budget; an empty charge refuses.
class ImageAllocationBudget {
 public:
  virtual ~ImageAllocationBudget() = default;
  virtual std::shared_ptr<void> charge(uint64_t bytes) = 0;
};

// The formats of a render pass's attachments (0: absent) and its sample
// count. Ordered field by field.
struct RenderPassKey {
  int32_t color_format = 0;
  int32_t depth_format = 0;
  int32_t samples = 1;
  int32_t normal_format = 0;    // GTAO normals
  int32_t geometry_format = 0;  // native receiver geometry
  int32_t authored_format = 0;  // authored receiver normals
  int32_t winner_format = 0;    // scalar depth winner

  auto operator<=>(const RenderPassKey&) const = default;
};
static_assert(sizeof(RenderPassKey) == 28);

// Three-way order of render pass keys: negative, 0 or positive.
inline int compare_render_pass_keys(const RenderPassKey& a, const RenderPassKey& b) {
  const auto order = a <=> b;
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

struct AttachmentBindingKey {
  RenderPassKey pass;
  uint64_t color_id = 0;
  uint64_t depth_id = 0;
  uint32_t color_mip = 0;
  uint32_t depth_mip = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t color_layer = 0;
  uint32_t depth_layer = 0;

  auto operator<=>(const AttachmentBindingKey&) const = default;
};

// A render pass with its framebuffer over one colour target, an optional
// depth target and the role attachments. Holds its images, so they live as
// long as any binding that draws into them.
struct AttachmentBinding {
  VkFramebuffer framebuffer = VK_NULL_HANDLE;  // owned
  VkRenderPass render_pass = VK_NULL_HANDLE;   // the render pass cache's
  AttachmentBindingKey key;
  ImageSlice color;
  ImageSlice depth;
  std::shared_ptr<ImageResource> normals, authored, geometry, winner;
  uint64_t id = 0;
  uint64_t retained_frame = 0;
};

// Typical states other areas move images to.
inline constexpr uint32_t kColorAttachmentStage = 0x400;
inline constexpr uint32_t kColorAttachmentAccess = 0x180;
inline constexpr uint32_t kDepthAttachmentStage = 0x300;
inline constexpr uint32_t kDepthAttachmentAccess = 0x600;
inline constexpr uint32_t kTransferStage = 0x1000;
inline constexpr uint32_t kTransferWriteAccess = 0x1000;

}  // namespace vorla::vk

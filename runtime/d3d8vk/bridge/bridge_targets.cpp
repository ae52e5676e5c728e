// The bridge's attachments: clears, render-target binding and the target
// queries, and the index format codes of draws.

#include <stdexcept>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/bridge/bridge_state.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::vk::irbridge {
namespace {

constexpr uint32_t kClearTarget = 1;
constexpr uint32_t kClearZBuffer = 2;
constexpr uint32_t kClearStencil = 4;

constexpr uint32_t kFormatIndex16 = 101;
constexpr uint32_t kFormatIndex32 = 102;

// Dereferences the image, so callers check the slice with valid() first.
ir::FormatBlock format_block_of(const ImageSliceRef& slice) {
  return ir::describe_format_block(slice.image->description.format);
}

// An empty slice leaves its half of the record at the defaults, so a colour target without a depth
// target can be described too.
ir::AttachmentTargets attachments_of(const ImageSliceRef& color, const ImageSliceRef& depth) {
  ir::AttachmentTargets targets;
  if (color.image != nullptr) {
    targets.color = color.image->resource;
    targets.color_mip = color.level;
    targets.color_layer = color.layer;
  }
  if (depth.image != nullptr) {
    targets.depth_stencil = depth.image->resource;
    targets.depth_mip = depth.level;
    targets.depth_layer = depth.layer;
  }
  return targets;
}

}  // namespace

// Format 0 is accepted and gives code 0, while 101 gives 1 and 102 gives 2. Any other value throws
// instead of returning an error code.
uint8_t index_format_code(uint32_t d3d_format) {
  switch (d3d_format) {
    case 0: return 0;
    case kFormatIndex16: return 1;
    case kFormatIndex32: return 2;
    default: throw std::invalid_argument("Unsupported D3D8 index format");
  }
}

// Only the planes named in the flags need a target, and one missing plane refuses the whole clear:
// flags 6 on a depth format without stencil clears nothing, not even depth.
bool Bridge::clear(const ClearRequest& request) {
  State& s = *state_;
  if ((request.flags & kClearTarget) != 0 && !s.color_target.valid()) return false;
  if ((request.flags & (kClearZBuffer | kClearStencil)) != 0 && !s.depth_target.valid()) {
    return false;
  }
  // Has to follow the validity check above, because the format is read through the depth image.
  if ((request.flags & kClearStencil) != 0 && !format_block_of(s.depth_target).stencil) {
    return false;
  }
  ir::Clear clear;
  clear.header = s.client->next_command_header();
  clear.clear_color = (request.flags & kClearTarget) != 0 ? 1 : 0;
  clear.clear_depth = (request.flags & kClearZBuffer) != 0 ? 1 : 0;
  clear.clear_stencil = (request.flags & kClearStencil) != 0 ? 1 : 0;
  clear.color = request.color;
  clear.stencil = request.stencil;
  clear.depth = request.depth;
  // The client copies the rectangles into the stream.
  clear.rects = request.rects.empty() ? nullptr : request.rects.data();
  clear.rect_count = static_cast<uint32_t>(request.rects.size());
  // Both bound targets are named even when only one is cleared; the three clear switches select
  // the planes.
  clear.targets = attachments_of(s.color_target, s.depth_target);
  // The bound textures' leases go along with the targets'. A refused submission is not counted as
  // a clear.
  if (!s.submit_async(clear, s.collect_retained_leases())) return false;
  ++s.counters.clears;
  return true;
}

// A colour target is required and a depth target is optional. The stored pair changes only after
// the bind was accepted, so any failure leaves the previous targets in place.
bool Bridge::set_render_targets(const ImageSliceRef& color, const ImageSliceRef& depth) {
  State& s = *state_;
  const uint64_t session = s.client->next_command_header().session;
  // The validity test comes first because the session is read through the image.
  if (!color.valid() || color.image->resource.session != session) return false;
  if ((color.image->description.usage & ir::kImageUsageColorAttachment) == 0) return false;
  if (format_block_of(color).depth) return false;
  if (depth.image != nullptr) {
    if (!depth.valid() || depth.image->resource.session != session) return false;
    if ((depth.image->description.usage & ir::kImageUsageDepthAttachment) == 0) return false;
    if (!format_block_of(depth).depth) return false;
    // Extents are compared at the bound levels, and depth may be larger: a 1024x768 depth slice
    // serves an 800x600 colour slice, a 640x480 one does not.
    if (depth.width() < color.width() || depth.height() < color.height()) return false;
    if (depth.image->description.sample_count != color.image->description.sample_count) {
      return false;
    }
  }
  ir::BindTargets bind;
  bind.header = s.client->next_command_header();
  bind.targets = attachments_of(color, depth);
  // Names the new targets' leases directly, since collect_retained_leases would still gather the
  // old pair. The list points at the leases inside the images, which the caller's slices keep
  // alive through the call.
  RetainedLeases leases;
  leases.retain(color.image->lease);
  if (depth.image != nullptr) leases.retain(depth.image->lease);
  if (!s.submit_async(bind, leases)) return false;
  s.color_target = color;
  s.depth_target = depth;
  return true;
}

ImageSliceRef Bridge::color_target() const { return state_->color_target; }

ImageSliceRef Bridge::depth_target() const { return state_->depth_target; }

// Returns 0 when no colour target is bound.
uint64_t Bridge::color_target_identity() const {
  return state_->color_target.image != nullptr ? state_->color_target.image->resource.identity : 0;
}

uint64_t Bridge::depth_target_identity() const {
  return state_->depth_target.image != nullptr ? state_->depth_target.image->resource.identity : 0;
}

// Stricter than binding: the sizes must be equal, and the depth image must have a single level.
bool Bridge::depth_target_matches_color() const {
  const ImageSliceRef& depth = state_->depth_target;
  const ImageSliceRef& color = state_->color_target;
  return depth.valid() && depth.level == 0 && depth.image->description.mip_levels == 1 &&
         depth.width() == color.width() && depth.height() == color.height();
}

}  // namespace vorla::vk::irbridge

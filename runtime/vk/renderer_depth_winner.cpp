// The scene depth winner: an optional R8 target beside the game's own
// targets in which each depth-writing draw names its depth domain.
//
// Every refusal leaves the game's targets bound: the winner only tells the
// sun shadows which domain won each pixel, so without it they treat the
// winner as unavailable and the frame draws as it would have anyway.

#include <bit>
#include <exception>

#include "runtime/core/log.h"
#include "runtime/vk/depth_winner_rules.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/program_records.h"

namespace vorla::vk {
namespace {

// The same mask goes into the support query and the image description, so the query covers what is
// created. The transfer destination bit serves the clear in begin_scene_depth_winner.
constexpr VkImageUsageFlags kWinnerUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                           VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

}  // namespace

void PrimitiveRenderer::request_scene_depth_winner(bool request) {
  // The pass changes which fragment modules programs carry, so the choice is
  // fixed before the session picks its device.
  if (physical_ != VK_NULL_HANDLE || ready_) return;
  // allow_sampled_depth reads this as depth images are created, and begin_scene_depth_winner
  // refuses depth that lacks the sampled usage it adds.
  depth_winner_requested_ = request ? 1 : 0;
}

// Finds or creates the winner image for the current depth slice, clears it, then swaps in a
// binding of the same targets plus the winner and saves the old one for end_scene_depth_winner.
// The active flag is set near the end, so an earlier failure does not leave a new pass marked
// active.
bool PrimitiveRenderer::begin_scene_depth_winner(uint64_t frame_id) {
  const std::shared_ptr<AttachmentBinding> binding = current_binding_;
  // The winner is attachment 1 of its own binding, so it cannot share a
  // pass with the normal or receiver outputs, nor with ambient occlusion,
  // whose deferred draws would land outside the winner pass.
  if (!ready_ || depth_winner_requested_ == 0 || frame_id == 0 || !binding || !binding->depth.valid() ||
      binding->normals || binding->geometry || gtao_.enabled != 0 || world_camera_ || !deferred_draws_.empty() ||
      !independent_blend_supported_ || max_color_attachments_ < 2) {
    return refuse_scene_depth_winner("current roles/capabilities");
  }
  const ImageSlice depth = binding->depth;
  const ImageDescription& described = depth.image->description;
  // The depth must match the current target's size, as the winner image is created at that size
  // and attachment_binding insists on equal colour and depth extents.
  if (depth.level != 0 || depth.layer != 0 || depth.image->session != session_id_ || depth.image->mip_levels != 1 ||
      described.cube != 0 || described.samples != 1 || (described.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0 ||
      (binding->color.image && binding->color.image->description.samples != 1) || depth.width() != target_width_ ||
      depth.height() != target_height_) {
    return refuse_scene_depth_winner("current depth owner/extent/sampling");
  }
  if (depth_winner_active_ != 0) {
    // A second begin for the same frame is refused but leaves the running pass active; a different
    // frame id closes the old pass first.
    if (depth_winner_frame_ == frame_id) return refuse_scene_depth_winner("already begun frame");
    end_scene_depth_winner();
  }
  try {
    if (!recording_ && !begin_frame()) return refuse_scene_depth_winner("recording");
    if (!depth_winner_program_tried_) {
      // Set before the attempt, so a compilation that fails or throws is not retried every frame.
      depth_winner_program_tried_ = true;
      depth_winner_program_ = create_fixed_pixel_program(0, 0, 0);
    }
    if (!depth_winner_program_ || depth_winner_program_->depth_winner_module == VK_NULL_HANDLE) {
      return refuse_scene_depth_winner("fixed scalar fragment compilation");
    }
    // The image is reused while the same depth slice is bound. The pairing is a weak reference, so
    // it does not keep the depth image alive.
    if (!depth_winner_target_ || !is_current_depth_slice(depth)) {
      VkFormatProperties features{};
      api_.vkGetPhysicalDeviceFormatProperties(physical_, VK_FORMAT_R8_UNORM, &features);
      constexpr VkFormatFeatureFlags kNeeded =
          VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
      if ((features.optimalTilingFeatures & kNeeded) != kNeeded) {
        return refuse_scene_depth_winner("R8 color/sampled format");
      }
      VkImageFormatProperties limits{};
      if (api_.vkGetPhysicalDeviceImageFormatProperties(physical_, VK_FORMAT_R8_UNORM, VK_IMAGE_TYPE_2D,
                                                        VK_IMAGE_TILING_OPTIMAL, kWinnerUsage, 0,
                                                        &limits) != VK_SUCCESS ||
          (limits.sampleCounts & VK_SAMPLE_COUNT_1_BIT) == 0 ||
          !depth_winner_extent_allowed(target_width_, target_height_, limits.maxExtent.width,
                                       limits.maxExtent.height)) {
        return refuse_scene_depth_winner("R8 extent/allocation budget");
      }
      ImageDescription description;
      description.width = target_width_;
      description.height = target_height_;
      description.format = VK_FORMAT_R8_UNORM;
      description.usage = kWinnerUsage;
      std::shared_ptr<ImageResource> target = create_attachment_image(description, nullptr);
      // Until the new image passes this check, the previous image and its pairing stay untouched.
      if (!target || target->allocation_bytes > kDepthWinnerPixelBudget) {
        return refuse_scene_depth_winner("R8 allocation");
      }
      depth_winner_target_ = std::move(target);
      depth_winner_paired_image_ = depth.image;
      depth_winner_paired_level_ = depth.level;
      depth_winner_paired_layer_ = depth.layer;
      ++depth_winner_creations_;
    }

    // This can throw, so it comes before the open render pass is ended. It also depends on the
    // image and pairing set above.
    std::shared_ptr<AttachmentBinding> winner = attachment_binding(binding->color, depth, false, false, false, true);
    // Vulkan forbids vkCmdClearColorImage inside a render pass, so the open one ends first. The
    // image is retained because the commands recorded next refer to it.
    end_render_pass();
    retain_image_for_frame(depth_winner_target_);
    transition_image(depth_winner_target_, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage,
                     kTransferWriteAccess);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    api_.vkCmdClearColorImage(active_frame().command, depth_winner_target_->image,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    current_binding_ = std::move(winner);
    depth_winner_saved_binding_ = binding;
    active_frame().dynamic_state = DynamicStateCache{};
    depth_winner_frame_ = frame_id;
    depth_winner_active_ = 1;
    // Starts at 1 and drops to 0 at the first unpaired depth writer.
    depth_winner_complete_ = 1;
    depth_domain_ = 0;
    ++depth_winner_begins_;
    ++depth_winner_frame_begins_;
    return true;
  } catch (const std::exception& error) {
    return refuse_scene_depth_winner(error.what());
  }
}

// Does nothing when no pass is active. The winner image and its pairing are kept, so the next
// begin can reuse them.
void PrimitiveRenderer::end_scene_depth_winner() {
  if (depth_winner_active_ == 0) return;
  end_render_pass();
  // The saved binding comes back only if a winner binding is still current; other targets bound in
  // the meantime stay.
  if (current_binding_ && current_binding_->winner && depth_winner_saved_binding_) {
    current_binding_ = depth_winner_saved_binding_;
    target_width_ = current_binding_->key.width;
    target_height_ = current_binding_->key.height;
  }
  if (recording_) active_frame().dynamic_state = DynamicStateCache{};
  depth_winner_saved_binding_.reset();
  depth_winner_active_ = 0;
  depth_winner_complete_ = 0;
  depth_winner_frame_ = 0;
  depth_domain_ = 0;
}

bool PrimitiveRenderer::is_current_depth_slice(const ImageSlice& slice) const {
  if (!slice.valid()) return false;
  const std::shared_ptr<ImageResource> paired = depth_winner_paired_image_.lock();
  // An expired pairing locks to null, which cannot equal the image of a valid slice.
  return paired == slice.image && slice.level == depth_winner_paired_level_ &&
         slice.layer == depth_winner_paired_layer_;
}

// Marks the winner incomplete without ending the pass. Logging only when the count has a single
// bit set gives lines at 1, 2, 4, 8 and so on, so a repeated event does not flood the log.
void PrimitiveRenderer::note_unpaired_depth_writer() {
  depth_winner_complete_ = 0;
  ++depth_winner_unpaired_;
  if (std::has_single_bit(depth_winner_unpaired_)) {
    log_message(LogLevel::Info,
                "Scene depth winner unavailable: unpaired native depth writer count=%llu frame=%llu; native draw "
                "preserved, optional Sun unavailable",
                static_cast<unsigned long long>(depth_winner_unpaired_),
                static_cast<unsigned long long>(depth_winner_frame_));
  }
}

// Returns false in every case so that begin_scene_depth_winner can return the call directly. It
// touches only the refusal counter and leaves the bindings as they are.
bool PrimitiveRenderer::refuse_scene_depth_winner(const char* reason) {
  ++depth_winner_refusals_;
  if (std::has_single_bit(depth_winner_refusals_)) {
    log_message(LogLevel::Info, "Scene depth winner begin refused: reason=%s count=%llu frame=%llu; native targets preserved",
                reason, static_cast<unsigned long long>(depth_winner_refusals_),
                static_cast<unsigned long long>(frame_serial_));
  }
  return false;
}

}  // namespace vorla::vk

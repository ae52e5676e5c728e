// The current attachments: which binding draws receive, switching it, and
// opening its render pass.
//
// A switch keeps the previous binding when anything refuses, so a failed
// selection never leaves the renderer without targets. Role images start
// undefined and are cleared to zero the first time a pass uses them, so the
// effects never read stale memory.

#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {
namespace {


// Slices match only when the image object, mip level and array layer all agree, so level 1 of an
// image does not match level 0 of the same image.
bool same_slice(const ImageSlice& a, const ImageSlice& b) {
  return a.image == b.image && a.level == b.level && a.layer == b.layer;
}

}  // namespace

// Shared last step of select_attachments and change_native_receiver_attachments. The binding must
// not be null, since its key is read. The only false return comes before current_binding_ is
// assigned, which is how a refused replay leaves the old binding in place.
bool PrimitiveRenderer::install_binding(const std::shared_ptr<AttachmentBinding>& binding, const ImageSlice& depth,
                                        const char* reason) {
  // Compared by pointer, not by key. Selecting the binding that is already current leaves an open
  // render pass, the cached dynamic state and the scene flags alone.
  const bool changed = binding != current_binding_;
  // Held-back effect draws belong to the targets they were recorded for.
  if (changed && !replay_deferred_effects(0, reason)) return false;
  // Tested even when the binding is unchanged: depth winner work is active on this depth slice,
  // but the binding has no winner image to pair with it.
  if (depth_winner_active_ != 0 && is_current_depth_slice(depth) && binding->winner == nullptr) {
    note_unpaired_depth_writer();
  }
  if (changed) {
    // Pipelines and dynamic state set for the old pass are not valid for
    // the new one.
    active_frame().dynamic_state = DynamicStateCache{};
    end_render_pass();
    // Another target is another scene for the effects: the world camera's
    // scopes end, and its composition may run again.
    world_camera_ = false;
    world_camera_companion_ = false;
    composed_scene_ = false;
    deferral_suspended_ = false;
  }
  // The binding and the cached size must move together, because begin_render_pass uses the size as
  // its render area and adopt_compatible_attachments compares candidates against it.
  current_binding_ = binding;
  target_width_ = binding->key.width;
  target_height_ = binding->key.height;
  return true;
}

bool PrimitiveRenderer::select_attachments(const ImageSlice& color, const ImageSlice& depth) {
  if (!ready_) return false;
  try {
    if (!color.image) throw std::runtime_error("Missing native color target");
    std::shared_ptr<AttachmentBinding> plain;
    std::shared_ptr<AttachmentBinding> binding;
    // The winner variant needs colour and depth of equal size as well as the current depth slice.
    // A 1024x768 colour target with a 1024x1024 depth image, for example, takes the else branch.
    if (depth_winner_active_ != 0 && is_current_depth_slice(depth) && depth.width() == color.width() &&
        depth.height() == color.height()) {
      plain = attachment_binding(color, depth, false, false, false, false);
      binding = attachment_binding(color, depth, false, false, false, true);
    } else {
      binding = attachment_binding(color, depth, true, false, false, false);
    }
    // Both bindings are built before this point, so an exception while building either one reaches
    // the handler with current_binding_ untouched.
    if (!install_binding(binding, depth, "attachment change")) return false;
    // Stored only after the install succeeds, so a refused switch does not replace the saved
    // binding. In the else branch plain is null and the earlier saved binding stays.
    if (plain) depth_winner_saved_binding_ = std::move(plain);
    log_message(LogLevel::Debug,
                "Vulkan session=%llu attachments select: framebuffer=%llu color=%llu mip=%u depth=%llu size=%ux%u "
                "recording=%d",
                ull(session_id_), ull(binding->id), ull(binding->key.color_id), binding->key.color_mip,
                ull(binding->key.depth_id), binding->key.width, binding->key.height, recording_ ? 1 : 0);
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu attachment selection rejected without changing bindings: %s",
                ull(session_id_), error.what());
    return false;
  }
}

// Unlike select_attachments, this requires a depth image as well as a colour one. A refusal by
// exception is logged only at debug level, and the previous binding remains in use.
bool PrimitiveRenderer::change_native_receiver_attachments(const ImageSlice& color, const ImageSlice& depth,
                                                           bool authored) {
  if (!ready_ || !native_receiver_enabled_) return false;
  try {
    if (!color.image || !depth.image) throw std::runtime_error("Native receiver requires color/depth targets");
    const std::shared_ptr<AttachmentBinding> binding = attachment_binding(color, depth, false, true, authored, false);
    if (!install_binding(binding, depth, "native receiver attachment change")) return false;
    // Cleared on every successful call, even when the same binding is selected again.
    binding_has_receiver_geometry_ = false;
    if (native_receiver_scope_) note_native_receiver_attachment_change();
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Debug, "Native receiver attachment refused: %s; previous native binding retained",
                error.what());
    return false;
  }
}

// Switches binding in the middle of a recording without replaying deferred effects. It therefore
// refuses while deferred draws are waiting, where install_binding would replay them first.
bool PrimitiveRenderer::adopt_compatible_attachments(const std::shared_ptr<AttachmentBinding>& candidate,
                                                     const std::shared_ptr<NativeReceiverSurface>& capture) {
  if (!recording_ || !current_binding_ || !candidate || !deferred_draws_.empty() || gtao_deferral_active() ||
      !receiver_capture_valid(capture)) {
    return false;
  }
  const AttachmentBinding& current = *current_binding_;
  const bool same_targets = same_slice(candidate->color, current.color) && same_slice(candidate->depth, current.depth);
  const bool same_extent = candidate->key.width == target_width_ && candidate->key.height == target_height_;
  // Adopting must not drop normals or receiver geometry another pass writes.
  const bool current_replaceable =
      current.normals == nullptr && (current.geometry == nullptr || current_binding_ == candidate);
  if (!same_targets || !same_extent || !current_replaceable) return false;
  end_render_pass();
  // The cached target size needs no update because the extents were just found equal. The scene
  // flags that install_binding resets also stay, since colour and depth are still the same slices.
  current_binding_ = candidate;
  active_frame().dynamic_state = DynamicStateCache{};
  return receiver_surface_matches(capture);
}

// Must run outside a render pass, because vkCmdClearColorImage is not allowed inside one. Only mip
// 0 of layer 0 is cleared.
void PrimitiveRenderer::prepare_role_image(const std::shared_ptr<ImageResource>& image) {
  // An undefined layout marks an image whose contents mean nothing yet. In any other layout the
  // clear is skipped, so what earlier passes wrote is kept.
  if (image->subresource_states.at(0).layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    transition_image(image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage, kTransferWriteAccess);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    api_.vkCmdClearColorImage(active_frame().command, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                              &range);
  }
  transition_image(image, 0, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kColorAttachmentStage,
                   kColorAttachmentAccess);
}

// The frame's list shares ownership, so the binding outlives a switch to another one while the
// frame still holds it. The stamped serial limits this to one entry per frame: a second call with
// the same frame_serial_ returns at once.
void PrimitiveRenderer::retain_binding_for_frame(const std::shared_ptr<AttachmentBinding>& binding) {
  if (binding->retained_frame == frame_serial_) return;
  active_frame().retained_bindings.push_back(binding);
  binding->retained_frame = frame_serial_;
}

// Returns at once if a pass is already open, so repeated calls are harmless. Otherwise it needs an
// active recording, a command buffer and a current binding, and throws std::runtime_error without
// them.
void PrimitiveRenderer::begin_render_pass() {
  if (render_pass_open_) return;
  FrameContext& frame = active_frame();
  if (!recording_ || frame.command == VK_NULL_HANDLE || !current_binding_) {
    throw std::runtime_error("No command batch or attachment binding");
  }
  const std::shared_ptr<AttachmentBinding> binding = current_binding_;
  retain_binding_for_frame(binding);
  // The layout changes and role clears are all recorded before vkCmdBeginRenderPass, since clears
  // are forbidden inside the pass and barriers there are tightly restricted.
  if (const ImageSlice& color = binding->color; color.image) {
    transition_image(color.image, color.level, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kColorAttachmentStage,
                     kColorAttachmentAccess, color.layer, 1);
  }
  if (const ImageSlice& depth = binding->depth; depth.image) {
    transition_image(depth.image, depth.level, 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                     kDepthAttachmentStage, kDepthAttachmentAccess, depth.layer, 1);
  }
  if (binding->normals) prepare_role_image(binding->normals);
  for (const std::shared_ptr<ImageResource>& role : {binding->geometry, binding->authored, binding->winner}) {
    if (!role) continue;
    retain_image_for_frame(role);
    prepare_role_image(role);
  }
  auto begin = make_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
  begin.renderPass = binding->render_pass;
  begin.framebuffer = binding->framebuffer;
  begin.renderArea = {{0, 0}, {target_width_, target_height_}};
  api_.vkCmdBeginRenderPass(frame.command, &begin, VK_SUBPASS_CONTENTS_INLINE);
  render_pass_open_ = true;
  log_message(LogLevel::Trace, "Vulkan session=%llu frame=%llu render pass begin: framebuffer=%llu size=%ux%u",
              ull(session_id_), ull(frame_serial_), ull(binding->id), target_width_, target_height_);
}

bool PrimitiveRenderer::is_image_retained(const std::shared_ptr<ImageResource>& image) const {
  // Needed because bindings leave unused roles null: without this test, a null image would compare
  // equal to an empty role and be reported as retained.
  if (!image) return false;
  for (const FrameContext& frame : frames_) {
    for (const std::shared_ptr<ImageResource>& retained : frame.retained_images)
      if (retained == image) return true;
    // An image may be held only through a retained binding and not appear in retained_images, so
    // each attachment and role of the binding is compared too.
    for (const std::shared_ptr<AttachmentBinding>& binding : frame.retained_bindings) {
      if (binding->color.image == image || binding->depth.image == image || binding->normals == image ||
          binding->geometry == image || binding->authored == image || binding->winner == image) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vorla::vk

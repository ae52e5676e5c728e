// Render passes and the framebuffers of colour and depth targets.
//
// Render passes never clear: every attachment is loaded and stored, and
// clears are separate commands. The role attachments of the lighting effects
// (GTAO normals, receiver geometry, authored receiver normals, depth winner)
// take part in the render pass layout here; the role images themselves and
// their rules come with those effects.

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {
namespace {

// Any result other than VK_SUCCESS becomes an exception carrying the operation name, so callers
// rely on unwinding to release what they hold.
void check_attachment_call(VkResult result, const char* operation) {
  if (result == VK_SUCCESS) return;
  log_message(LogLevel::Error, "Vulkan attachment operation failed: %s result=%d", operation, static_cast<int>(result));
  throw std::runtime_error(operation);
}

// Initial and final layout are the same, so the pass changes no layout and the image must already
// be in COLOR_ATTACHMENT_OPTIMAL when it begins. The sample count can be cast directly because
// Vulkan's bits equal the counts: 4 is VK_SAMPLE_COUNT_4_BIT.
VkAttachmentDescription color_attachment(int32_t format, int32_t samples) {
  VkAttachmentDescription a{};
  a.format = static_cast<VkFormat>(format);
  a.samples = static_cast<VkSampleCountFlagBits>(samples);
  a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  a.initialLayout = a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  return a;
}

// A slice that can serve as an attachment of the given usage bit and aspect.
bool usable_attachment(const ImageSlice& slice, uint64_t session, uint32_t usage, uint32_t aspect) {
  if (!slice.valid() || slice.image->session != session) return false;
  const ImageResource& image = *slice.image;
  // Views are indexed layer by layer, with the mips of a layer side by side: with 10 mips, level 2
  // of layer 1 is entry 2 + 1 * 10 = 12.
  const size_t index = slice.level + static_cast<size_t>(slice.layer) * image.mip_levels;
  return index < image.attachment_views.size() && image.attachment_views[index] != VK_NULL_HANDLE &&
         (image.description.usage & usage) != 0 && (image.description.aspect & aspect) == aspect;
}

// Which role attachments may share a render pass: the scalar depth winner
// only beside colour and depth; receiver geometry and authored material only
// with both targets; normals only with both targets.
const char* render_pass_role_error(const RenderPassKey& key) {
  const bool both_targets = key.color_format != 0 && key.depth_format != 0;
  if (key.winner_format != 0) {
    const bool valid = both_targets && key.winner_format == VK_FORMAT_R8_UNORM && key.samples == 1 &&
                       key.normal_format == 0 && key.geometry_format == 0 && key.authored_format == 0;
    return valid ? nullptr : "Invalid scalar depth-winner attachment roles";
  }
  bool valid = true;
  if (key.authored_format != 0) {
    valid = valid && key.geometry_format != 0 && key.authored_format == VK_FORMAT_A2B10G10R10_UNORM_PACK32 &&
            (key.color_format != 0 || key.depth_format != 0);
  }
  if (key.normal_format != 0) valid = valid && both_targets;
  if (key.geometry_format != 0) {
    valid = valid && both_targets && key.normal_format == 0 && key.samples == 1 &&
            key.geometry_format == VK_FORMAT_R16G16B16A16_SFLOAT;
  }
  return valid ? nullptr : "Invalid attachment render pass roles";
}

// Does no checking of its own: the slice must have passed usable_attachment, which tests this same
// index and rules out a null view.
VkImageView attachment_view(const ImageSlice& slice) {
  return slice.image->attachment_views[slice.level + static_cast<size_t>(slice.layer) * slice.image->mip_levels];
}

}  // namespace

// Roles are checked only on a miss, since only keys that passed the check are inserted.
// render_passes_ owns the handle, so callers must not destroy it; it lasts until
// release_render_passes.
VkRenderPass PrimitiveRenderer::get_render_pass(const RenderPassKey& key) {
  auto cached = render_passes_.find(key);
  if (cached != render_passes_.end()) return cached->second;
  if (const char* error = render_pass_role_error(key)) throw std::runtime_error(error);

  std::vector<VkAttachmentDescription> attachments;
  std::vector<VkAttachmentReference> colors;
  VkAttachmentReference depth{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  // The index must be taken before the description is appended. With colour, depth, geometry and
  // authored formats the attachments are 0 to 3 and the colour references are 0, 2 and 3, so
  // fragment outputs 0, 1 and 2 reach colour, geometry and authored. A format of 0 adds nothing
  // and leaves no gap.
  auto add_color = [&](int32_t format) {
    if (format == 0) return;
    colors.push_back({static_cast<uint32_t>(attachments.size()), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
    attachments.push_back(color_attachment(format, key.samples));
  };
  add_color(key.color_format);
  if (key.depth_format != 0) {
    // Depth starts from the colour description, then has stencil loaded and stored too, because a
    // combined format would otherwise lose its stencil contents between passes.
    VkAttachmentDescription a = color_attachment(key.depth_format, key.samples);
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.initialLayout = a.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth.attachment = static_cast<uint32_t>(attachments.size());
    attachments.push_back(a);
  }
  // Role attachments follow the main colour target in the subpass.
  for (int32_t format : {key.normal_format, key.geometry_format, key.authored_format, key.winner_format}) {
    // This order of roles must match the order in which attachment_binding appends the views,
    // because Vulkan pairs framebuffer views with attachment descriptions by index.
    add_color(format);
  }

  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = static_cast<uint32_t>(colors.size());
  subpass.pColorAttachments = colors.data();
  subpass.pDepthStencilAttachment = key.depth_format != 0 ? &depth : nullptr;
  // The first entry orders work from before the pass ahead of the subpass; the second orders the
  // subpass ahead of what follows.
  const VkSubpassDependency dependencies[] = {
      {VK_SUBPASS_EXTERNAL, 0, 0x700, 0x700, 0x500, 0x780, 0},
      {0, VK_SUBPASS_EXTERNAL, 0x700, 0x1080, 0x500, 0x820, 0},
  };
  auto info = make_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  info.attachmentCount = static_cast<uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 2;
  info.pDependencies = dependencies;
  VkRenderPass pass = VK_NULL_HANDLE;
  check_attachment_call(api_.vkCreateRenderPass(device_, &info, nullptr, &pass), "create attachment render pass");
  // The map does not own the handle until emplace succeeds, so a failed insertion has to destroy
  // the pass here.
  try {
    render_passes_.emplace(key, pass);
  } catch (...) {
    api_.vkDestroyRenderPass(device_, pass, nullptr);
    throw;
  }
  log_message(LogLevel::Debug, "Vulkan session=%llu render pass create: color=%d depth=%d samples=%u cached=%zu",
              static_cast<unsigned long long>(session_id_), key.color_format, key.depth_format,
              static_cast<unsigned>(key.samples), render_passes_.size());
  return pass;
}

// Vulkan requires that no pending command buffer still uses these passes. Bindings keep a raw copy
// of the handle, so one made earlier must not be drawn with afterwards.
void PrimitiveRenderer::release_render_passes() noexcept {
  for (const auto& [key, pass] : render_passes_) api_.vkDestroyRenderPass(device_, pass, nullptr);
  render_passes_.clear();
}

// Checks the slices and roles, fetches the role images, builds a key, then reuses a live binding
// or creates one. Bad input throws rather than returning null. The caller's shared pointer owns
// the result, as bindings_ holds only weak references.
std::shared_ptr<AttachmentBinding> PrimitiveRenderer::attachment_binding(const ImageSlice& color,
                                                                         const ImageSlice& depth, bool gtao_normals,
                                                                         bool native_receiver,
                                                                         bool authored_receiver, bool depth_winner) {
  if (color.image) {
    if (!usable_attachment(color, session_id_, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT)) {
      throw std::runtime_error("Foreign or invalid color subresource");
    }
  } else if (color.level != 0 || color.layer != 0 || gtao_normals || native_receiver || !depth.image) {
    // A depth-only call must leave the colour level and layer at 0, as both go into the key and
    // would otherwise give one framebuffer several entries.
    throw std::runtime_error("Missing color or invalid depth-only roles");
  }
  if (depth.image || !color.image) {
    const bool usable =
        usable_attachment(depth, session_id_, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    // Depth may be larger than colour but not smaller: 1024x1024 depth beside 800x600 colour
    // passes and the framebuffer takes 800x600, while 640x480 depth is refused. The role checks
    // below are stricter and want equal sizes.
    if (!usable || (color.image && (depth.width() < color.width() || depth.height() < color.height() ||
                                    depth.image->description.samples != color.image->description.samples))) {
      throw std::runtime_error("Incompatible depth subresource");
    }
  }

  const auto same_extent = [&] { return depth.width() == color.width() && depth.height() == color.height(); };
  if (authored_receiver || native_receiver) {
    if (!native_receiver) throw std::runtime_error("Authored receiver requires paired geometry");
    if (gtao_normals) throw std::runtime_error("Colliding normal/receiver attachment roles");
    if (!same_extent()) throw std::runtime_error("Native receiver extent mismatch");
  }
  // begin_scene_depth_winner has to set the winner image and its paired depth slice before asking
  // for this role, as both are tested here.
  if (depth_winner && (gtao_normals || native_receiver || authored_receiver || !is_current_depth_slice(depth) ||
                       !depth_winner_target_ || !same_extent())) {
    throw std::runtime_error("Scalar depth winner extent/owner/role mismatch");
  }
  // Normals that come back null are not refused: their format becomes 0 and the binding is made
  // without them. Missing receiver images throw instead.
  std::shared_ptr<ImageResource> normals = gtao_normals ? gtao_normal_attachment(depth) : nullptr;
  std::shared_ptr<ImageResource> geometry = native_receiver ? native_receiver_attachment(depth, false) : nullptr;
  std::shared_ptr<ImageResource> authored = authored_receiver ? native_receiver_attachment(depth, true) : nullptr;
  std::shared_ptr<ImageResource> winner = depth_winner ? depth_winner_target_ : nullptr;
  if (authored_receiver && !authored) throw std::runtime_error("Native authored receiver unavailable");
  if (native_receiver && !geometry) throw std::runtime_error("Native receiver attachment unavailable");

  const auto format_of = [](const std::shared_ptr<ImageResource>& image) {
    return image ? image->description.format : 0;
  };
  const ImageSlice& extent = color.image ? color : depth;
  AttachmentBindingKey key;
  key.pass.color_format = color.image ? color.image->description.format : 0;
  key.pass.depth_format = depth.image ? depth.image->description.format : 0;
  key.pass.samples = static_cast<int32_t>(extent.image->description.samples);
  key.pass.normal_format = format_of(normals);
  key.pass.geometry_format = format_of(geometry);
  key.pass.authored_format = format_of(authored);
  key.pass.winner_format = format_of(winner);
  key.color_id = color.image ? color.image->id : 0;
  key.depth_id = depth.image ? depth.image->id : 0;
  key.color_mip = color.level;
  key.depth_mip = depth.level;
  key.width = extent.width();
  key.height = extent.height();
  key.color_layer = color.layer;
  key.depth_layer = depth.layer;

  auto cached = bindings_.find(key);
  if (cached != bindings_.end()) {
    // An entry whose binding has died fails to lock and falls through to creation.
    if (std::shared_ptr<AttachmentBinding> live = cached->second.lock()) return live;
  }
  // Pruning runs only on a miss and removes just the dead entries, so the map can still pass 128
  // while that many bindings are live.
  if (bindings_.size() >= 128) std::erase_if(bindings_, [](const auto& entry) { return entry.second.expired(); });

  // The deleter is attached before the steps below that can throw, so a half-built binding is
  // released through it. It keeps a raw pointer to this renderer, which must outlive the bindings.
  std::shared_ptr<AttachmentBinding> binding(new AttachmentBinding{}, BindingDeleter{this});
  binding->key = key;
  binding->color = color;
  binding->depth = depth;
  binding->normals = normals;
  binding->geometry = geometry;
  binding->authored = authored;
  binding->winner = winner;
  binding->render_pass = get_render_pass(key.pass);
  binding->id = ++framebuffer_ids_;
  // Same order as in get_render_pass, with absent attachments skipped. Colour and depth use the
  // requested slice, while role images use entry 0, their first level and layer.
  std::vector<VkImageView> views;
  if (color.image) views.push_back(attachment_view(color));
  if (depth.image) views.push_back(attachment_view(depth));
  for (const std::shared_ptr<ImageResource>& role : {normals, geometry, authored, winner})
    if (role) views.push_back(role->attachment_views.at(0));
  auto info = make_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
  info.renderPass = binding->render_pass;
  info.attachmentCount = static_cast<uint32_t>(views.size());
  info.pAttachments = views.data();
  info.width = key.width;
  info.height = key.height;
  info.layers = 1;
  check_attachment_call(api_.vkCreateFramebuffer(device_, &info, nullptr, &binding->framebuffer),
                        "create attachment framebuffer");
  // Assignment is needed, since emplace would leave a dead entry with the same key in place.
  bindings_[key] = binding;
  log_message(LogLevel::Debug,
              "Vulkan session=%llu framebuffer create: id=%llu color=%llu color_mip=%u depth=%llu depth_mip=%u "
              "size=%ux%u samples=%u",
              static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(binding->id),
              static_cast<unsigned long long>(key.color_id), key.color_mip,
              static_cast<unsigned long long>(key.depth_id), key.depth_mip, key.width, key.height,
              static_cast<unsigned>(key.pass.samples));
  return binding;
}

// The framebuffer goes first; the binding's references to its images are released only when
// `owned` leaves scope. A binding that failed before getting its id skips the log.
void PrimitiveRenderer::BindingDeleter::operator()(AttachmentBinding* binding) const noexcept {
  std::unique_ptr<AttachmentBinding> owned(binding);
  if (owned->framebuffer != VK_NULL_HANDLE) {
    renderer->api_.vkDestroyFramebuffer(renderer->device_, owned->framebuffer, nullptr);
  }
  if (owned->id != 0) {
    log_message(LogLevel::Debug, "Vulkan session=%llu framebuffer destroy: id=%llu color=%llu depth=%llu",
                static_cast<unsigned long long>(renderer->session_id_), static_cast<unsigned long long>(owned->id),
                static_cast<unsigned long long>(owned->key.color_id),
                static_cast<unsigned long long>(owned->key.depth_id));
  }
}

// Returns null when the renderer is not ready and also when a check or the creation throws a
// standard exception, with the reason logged. Callers must test the result.
std::shared_ptr<ImageResource> PrimitiveRenderer::create_attachment_image(const ImageDescription& description,
                                                                          ImageAllocationBudget* budget) {
  if (!ready_) return nullptr;
  try {
    const int32_t format = description.format;
    const bool depth = format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT ||
                       format == VK_FORMAT_D24_UNORM_S8_UINT;
    const uint32_t aspect = !depth ? VK_IMAGE_ASPECT_COLOR_BIT
                            : format == VK_FORMAT_D24_UNORM_S8_UINT
                                ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                : VK_IMAGE_ASPECT_DEPTH_BIT;
    const uint32_t usage = depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // The aspect must match exactly, so D24S8 needs both depth and stencil, while usage may carry
    // further bits.
    if (description.aspect != aspect || (description.usage & usage) == 0) {
      throw std::runtime_error("Attachment image role/format mismatch");
    }
    const uint32_t mips = description.mip_levels;
    if (description.width == 0 || description.height == 0 || mips == 0 || mips > 32) {
      throw std::runtime_error("Invalid attachment image dimensions");
    }
    // A full chain halves the larger side down to 1: 1024x512 gives bit_width(1024) = 11 levels
    // and 1000x600 gives 10. Multisampled images may have one level only.
    const auto full_chain = static_cast<uint32_t>(std::bit_width(std::max(description.width, description.height)));
    if (mips > full_chain || (description.samples != 1 && mips != 1)) {
      throw std::runtime_error("Invalid attachment mip count");
    }
    if (!std::has_single_bit(description.samples)) throw std::runtime_error("Invalid attachment sample count");
    ImageDescription extended = description;
    if (depth) {
      enable_gtao_sampled_depth(extended);
      allow_sampled_depth(extended);
    }
    return create_image(extended, false, budget);
  } catch (const std::exception& error) {
    log_message(LogLevel::Error,
                "Vulkan session=%llu attachment image rejected: format=%d size=%ux%u levels=%u samples=%u reason=%s",
                static_cast<unsigned long long>(session_id_), description.format, description.width,
                description.height, description.mip_levels, description.samples, error.what());
    return nullptr;
  }
}

// Adds sampled usage to single-sampled depth when native receivers or the depth winner were
// requested. If the device does not support it, the description is left alone and image creation
// still goes ahead.
void PrimitiveRenderer::allow_sampled_depth(ImageDescription& description) {
  if ((!native_receiver_enabled_ && depth_winner_requested_ == 0) || description.samples != 1 ||
      (description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0) {
    return;
  }
  VkImageFormatProperties limits{};
  // The query covers the whole usage mask, since support for each bit alone does not prove support
  // for the combination.
  const VkResult result = api_.vkGetPhysicalDeviceImageFormatProperties(
      physical_, static_cast<VkFormat>(description.format), VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
      description.usage | VK_IMAGE_USAGE_SAMPLED_BIT,
      description.cube != 0 ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0, &limits);
  if (result != VK_SUCCESS || (limits.sampleCounts & VK_SAMPLE_COUNT_1_BIT) == 0) return;
  description.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  log_message(LogLevel::Debug, "Native receiver sampled depth enabled: format=%d samples=1", description.format);
}

// Ignored once a device exists or the renderer is ready: allow_sampled_depth reads the flag as
// depth images are created, so a late change would leave earlier ones without sampled usage.
void PrimitiveRenderer::set_native_receiver_enabled(bool enabled) {
  if (device_ != VK_NULL_HANDLE || ready_) return;
  native_receiver_enabled_ = enabled;
}

}  // namespace vorla::vk

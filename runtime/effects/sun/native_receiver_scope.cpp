// The native receiver surface: whether the game's depth target and the
// receiver targets beside it still hold one consistent surface of one
// camera, from the scope the effect executor opens to the snapshot the sun
// live pass reads.
//
// Every failed test answers false, 0 or none without a log line: the game
// keeps drawing as it would without receivers. Only exceptions and an
// invalidation that drops the receiver targets are logged.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "runtime/core/log.h"
#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/vk/receiver_uniforms.h"

namespace vorla::vk {
namespace {

// The scope's counters stop at this value instead of wrapping. A wrapped counter would repeat old
// numbers, and a surface taken under the earlier number could then match the scope again.
constexpr uint64_t kCounterLimit = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kSampledUsage = VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr uint32_t kColorAttachmentUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

// The test is bytewise and so stricter than comparing numbers: 0.0 and -0.0 count as different,
// and a record has to be an exact copy to match.
bool same_record(const ir::ReceiverCamera& a, const ir::ReceiverCamera& b) {
  return std::memcmp(&a, &b, sizeof(ir::ReceiverCamera)) == 0;
}

bool same_view(const std::array<float, 16>& a, const std::array<float, 16>& b) {
  return std::memcmp(a.data(), b.data(), sizeof(float) * 16) == 0;
}

// Compares which image object is named, with its level and layer. Another image of the same size
// and format is a different slice.
bool same_slice(const ImageSlice& a, const ImageSlice& b) {
  return a.image == b.image && a.level == b.level && a.layer == b.layer;
}

// The scope's leading content: the request and both counters.
struct ScopeHead {
  PrimitiveRenderer::ReceiverRequest request;
  uint64_t scope_serial = 0;
  uint64_t depth_write_count = 0;

  // Surface and scope are held against each other through this operator, so a field added to the
  // struct joins the staleness test, and both head_of overloads then have to fill it.
  bool operator==(const ScopeHead&) const = default;
};

ScopeHead head_of(const PrimitiveRenderer::NativeReceiverScope& scope) {
  return {scope.request, scope.scope_serial, scope.depth_write_count};
}

ScopeHead head_of(const PrimitiveRenderer::NativeReceiverSurface& surface) {
  return {surface.request, surface.scope_serial, surface.depth_write_count};
}

// One more depth-affecting event, or the end of the scope for good when the
// counter cannot take it.
void count_depth_event(PrimitiveRenderer::NativeReceiverScope& scope) {
  // With the count at 2, one event makes it 3 and a surface taken at 2 is stale. At the limit the
  // three flags change instead. Nothing in this file clears exhausted, so
  // open_native_receiver_scope refuses from then on.
  if (!scope.exhausted && scope.depth_write_count != kCounterLimit) {
    ++scope.depth_write_count;
    return;
  }
  scope.auxiliary_valid = false;
  scope.exhausted = true;
  scope.scope_valid = false;
}

// A depth slice a surface can be taken of: level 0 and layer 0 of a
// one-layer image.
bool surface_depth(const ImageSlice& depth) {
  // The validity test stands first because the last one reads through the image pointer.
  return depth.valid() && depth.level == 0 && depth.layer == 0 && depth.image->layer_count() == 1;
}

// The request names this depth image, at level 0 and layer 0.
bool request_matches_depth(const PrimitiveRenderer::ReceiverRequest& request, const ImageResource& depth) {
  // The receiver_request_id is left out, since the image holds nothing to compare it with; the
  // callers compare the whole request with the scope's.
  return request.session == depth.session && request.depth_identity[0] == depth.id &&
         request.depth_identity[1] == depth.id && request.level == 0 && request.layer == 0 &&
         request.width == depth.description.width && request.height == depth.description.height &&
         request.samples == depth.description.samples && request.format == static_cast<uint32_t>(depth.description.format);
}

// A receiver target of the session, the depth's size, one sample and one
// layer, sampled and drawn into.
bool receiver_target(const std::shared_ptr<ImageResource>& image, VkFormat format, uint32_t width, uint32_t height,
                     uint64_t session) {
  // A missing image is refused here, so a caller for whom the target is optional has to test for
  // none before calling.
  if (!image) return false;
  const ImageDescription& d = image->description;
  return image->session == session && d.format == format && d.width == width && d.height == height &&
         d.samples == 1 && image->layer_count() == 1 && d.cube == 0 && (d.usage & kSampledUsage) != 0 &&
         (d.usage & kColorAttachmentUsage) != 0;
}

}  // namespace

// Tells whether the bound depth slice is the one the open scope was made for. It looks at neither
// auxiliary_valid nor surface_valid, so depth events are still counted while the receiver targets
// are stale. A true answer also proves that the scope and current_binding_ are not null, which
// callers rely on when they dereference them.
bool PrimitiveRenderer::receiver_surface_current() const {
  const NativeReceiverScope* scope = native_receiver_scope_.get();
  if (scope == nullptr || !scope->scope_valid || !current_binding_) return false;
  const ImageSlice& depth = current_binding_->depth;
  return depth.image && depth.image->session == scope->request.session &&
         depth.image->id == scope->request.depth_identity[0] && depth.level == scope->request.level &&
         depth.layer == scope->request.layer;
}

// Opens a scope in two stages. Until the scope object exists and its flags are reset, a refusal
// leaves an earlier scope as it was; after that the earlier scope is closed, and a refusal leaves
// none open. A true return does not yet give a readable surface: that takes
// invalidate_receiver_auxiliary, which clears the targets and sets surface_valid and
// auxiliary_valid.
bool PrimitiveRenderer::open_native_receiver_scope(const ReceiverRequest& request, const ir::ReceiverCamera& camera,
                                                   const std::array<float, 16>& view, uint64_t receiver_identity) {
  const AttachmentBinding* binding = current_binding_.get();
  if (!ready_ || !recording_ || binding == nullptr || !binding->geometry || receiver_identity == 0) return false;
  const ImageSlice& depth = binding->depth;
  if (!depth.valid()) return false;
  const ImageDescription& d = depth.image->description;
  // The request has to describe the depth bound right now. Later tests, such as
  // receiver_surface_current, can then compare the binding with the stored request alone.
  if (request.session != session_id_ || request.depth_identity[0] != depth.image->id ||
      request.depth_identity[1] != depth.image->id || request.level != depth.level || request.layer != depth.layer ||
      request.width != depth.width() || request.height != depth.height() || request.samples != d.samples ||
      request.format != static_cast<uint32_t>(d.format) || request.receiver_request_id == 0)
    return false;
  // A single NaN or infinite element in the view refuses the scope, and so does a camera of any
  // kind but 2.
  if (camera.camera.reserved[0] != 0 || camera.camera.kind != 2 ||
      !std::all_of(view.begin(), view.end(), [](float value) { return std::isfinite(value); }))
    return false;
  try {
    if (!native_receiver_scope_) native_receiver_scope_ = std::make_shared<NativeReceiverScope>();
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Native receiver scope: %s", error.what());
    return false;
  }
  NativeReceiverScope& scope = *native_receiver_scope_;
  // Both flags fall before the other fields are replaced, so each early return below leaves a
  // closed scope and not the old validity over new contents.
  scope.scope_valid = false;
  scope.auxiliary_valid = false;
  scope.has_auxiliary = binding->authored != nullptr;
  if (scope.exhausted || scope.scope_counter == kCounterLimit) {
    scope.exhausted = true;
    return false;
  }
  // The counter is raised before it is used, so the first serial is 1 and 0 stays free to mean no
  // surface. A serial is spent even when the checks below refuse: after 7, a refused opening takes
  // 8 and the next good one gets 9.
  ++scope.scope_counter;
  scope.request = request;
  scope.scope_serial = scope.scope_counter;
  scope.depth_write_count = 0;
  scope.depth_clear_count = 0;
  scope.whole_target_cleared = false;
  scope.camera = camera;
  // The earlier test only asked for agreement with the depth image; this one limits the values
  // themselves. A four-sample depth with a matching request passes the first and is refused here.
  if (request.session == 0 || request.receiver_request_id == 0 || request.depth_identity[0] == 0 ||
      request.depth_identity[1] == 0 || request.width == 0 || request.height == 0 || request.samples != 1 ||
      request.format == 0 || !ir::check_receiver_camera(camera, request.width, request.height))
    return false;
  scope.scope_valid = true;
  // This second copy of the camera part is written together with scope.camera, because the
  // acceptance and capture tests demand that the two still agree.
  scope.saved_camera = camera.camera;
  scope.saved_view = view;
  scope.receiver_identity = receiver_identity;
  // The targets may still hold what an earlier scope drew, so the surface stays closed until they
  // are cleared for this one.
  scope.surface_valid = false;
  return true;
}

// Zeroes the normal target and, where bound, the auxiliary target, which makes them a complete
// surface of the open scope. It refuses when they are already valid, so a true return means that
// this call recorded the clears.
bool PrimitiveRenderer::invalidate_receiver_auxiliary() {
  NativeReceiverScope* scope = native_receiver_scope_.get();
  if (!ready_ || !recording_ || scope == nullptr || !receiver_surface_current() || !current_binding_->geometry ||
      !scope->scope_valid || scope->auxiliary_valid)
    return false;
  try {
    // The head is copied before the recording calls and compared after them. If one of them counts
    // a depth event or opens another scope, the clears no longer belong to the state they were
    // made for.
    const ScopeHead before = head_of(*scope);
    // The local reference keeps the binding and its targets alive through the loop, even if
    // current_binding_ is replaced meanwhile.
    const std::shared_ptr<AttachmentBinding> binding = current_binding_;
    for (const std::shared_ptr<ImageResource>& target : {binding->geometry, binding->authored}) {
      if (!target) continue;
      // Vulkan forbids vkCmdClearColorImage inside a render pass and needs the image in the layout
      // the command names, so ending the pass and the transition both come before the clear.
      end_render_pass();
      retain_image_for_frame(target);
      transition_image(target, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage, kTransferWriteAccess);
      const VkClearColorValue zero{};
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      api_.vkCmdClearColorImage(active_frame().command, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero,
                                1, &range);
    }
    if (scope->scope_valid && head_of(*scope) == before) {
      scope->auxiliary_valid = true;
      scope->surface_valid = true;
      return true;
    }
    scope->surface_valid = false;
    return false;
  } catch (const std::exception& error) {
    scope->surface_valid = false;
    log_message(LogLevel::Error, "Native receiver auxiliary invalidation: %s", error.what());
    return false;
  }
}

void PrimitiveRenderer::count_receiver_draw(const DrawStateA& state) {
  if (!current_binding_) return;
  // The staging slot follows the binding, 1 with an auxiliary target and 0 without, so the kind
  // counted is the last one noted in that slot before this call.
  count_receiver_draw(state, active_frame().receiver_staging[current_binding_->authored ? 1 : 0].last_kind);
}

// Counts a draw only when depth test and depth write are both on, as Vulkan writes no depth with
// the test off. From a count of 4, a draw of kind 2 gives 5 and leaves auxiliary_valid alone; one
// of kind 0 also gives 5 but clears the flag, which closes the surface to readers.
void PrimitiveRenderer::count_receiver_draw(const DrawStateA& state, uint32_t kind) {
  NativeReceiverScope* scope = native_receiver_scope_.get();
  if (scope == nullptr || !receiver_surface_current() || !current_binding_->geometry || state.depth_enable == 0 ||
      state.depth_write_enable == 0)
    return;
  if (!scope->exhausted && scope->depth_write_count != kCounterLimit) {
    ++scope->depth_write_count;
    // Only a draw whose receiver record was written keeps the receiver
    // targets whole.
    if (kind != 1 && kind != 2) scope->auxiliary_valid = false;
    return;
  }
  count_depth_event(*scope);
}

void PrimitiveRenderer::note_receiver_depth_clear(bool whole_target) {
  NativeReceiverScope* scope = native_receiver_scope_.get();
  if (scope == nullptr || !receiver_surface_current()) return;
  // The clear zeroes the receiver targets with the depth, so the surface
  // stays whole; a surface taken before it no longer matches the scope.
  if (!scope->exhausted && scope->depth_write_count != kCounterLimit && scope->depth_clear_count != kCounterLimit) {
    // Both counters were tested before either moves, so one cannot advance while the other is
    // stuck at its limit.
    ++scope->depth_write_count;
    ++scope->depth_clear_count;
  } else {
    scope->auxiliary_valid = false;
    scope->exhausted = true;
    scope->scope_valid = false;
  }
  if (whole_target) scope->whole_target_cleared = true;
  if (!current_binding_->geometry) scope->whole_target_cleared = false;
}

// Handles a depth change that the receiver targets did not follow. It marks the surface stale,
// then swaps the binding for one of the same colour and depth with all four options off. True also
// covers the case where there was nothing to swap; false reports a caught exception.
bool PrimitiveRenderer::note_depth_mutation(const char* reason) {
  if (NativeReceiverScope* scope = native_receiver_scope_.get()) {
    // The surface is dropped even when another depth is bound, but the event is counted only
    // against the scope's own depth.
    scope->surface_valid = false;
    if (receiver_surface_current()) {
      count_depth_event(*scope);
      scope->auxiliary_valid = false;
    }
  }
  const std::shared_ptr<AttachmentBinding> binding = current_binding_;
  if (!binding || !binding->geometry) return true;
  try {
    // The new binding is obtained before the render pass ends, so if this throws, the pass and the
    // current binding are still as they were.
    const std::shared_ptr<AttachmentBinding> plain =
        attachment_binding(binding->color, binding->depth, false, false, false, false);
    end_render_pass();
    current_binding_ = plain;
    active_frame().dynamic_state = DynamicStateCache{};
    log_message(LogLevel::Debug, "Native receiver surface invalidated: reason=%s",
                reason != nullptr ? reason : "unknown depth mutation");
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Native receiver fallback: %s", error.what());
    return false;
  }
}

// Closes the scope without asking which depth is bound, so it works the same before and after the
// binding is replaced. It leaves surface_valid alone, because the readers of that flag here test
// scope_valid as well.
void PrimitiveRenderer::note_native_receiver_attachment_change() {
  NativeReceiverScope* scope = native_receiver_scope_.get();
  if (scope == nullptr) return;
  scope->scope_valid = false;
  scope->auxiliary_valid = false;
  count_depth_event(*scope);
}

// Returns 0 for no surface. The serial does not move with depth writes, so an unchanged identity
// does not show that the depth is unchanged; the write count does.
uint64_t PrimitiveRenderer::receiver_surface_identity() const {
  const NativeReceiverScope* scope = native_receiver_scope_.get();
  if (!ready_ || !native_receiver_enabled_ || scope == nullptr || !scope->surface_valid ||
      !receiver_surface_current() || !current_binding_->geometry || !scope->scope_valid || !scope->auxiliary_valid)
    return 0;
  return scope->scope_serial;
}

// Copies the scope's state and shares its targets. Later events move only the scope on: a surface
// taken at write count 12 is refused by receiver_capture_valid once another counted draw makes it
// 13.
std::shared_ptr<PrimitiveRenderer::NativeReceiverSurface> PrimitiveRenderer::create_native_receiver_surface() {
  const NativeReceiverScope* scope = native_receiver_scope_.get();
  const std::shared_ptr<AttachmentBinding>& binding = current_binding_;
  if (scope == nullptr || !scope->surface_valid || !scope->scope_valid || !scope->auxiliary_valid || !binding ||
      !binding->geometry || !surface_depth(binding->depth))
    return nullptr;
  std::shared_ptr<NativeReceiverSurface> surface;
  try {
    surface = std::make_shared<NativeReceiverSurface>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  surface->request = scope->request;
  surface->scope_serial = scope->scope_serial;
  surface->depth_write_count = scope->depth_write_count;
  surface->camera = scope->camera;
  surface->has_auxiliary = scope->has_auxiliary ? 1 : 0;
  surface->depth = binding->depth;
  // These shared pointers keep the targets and the binding alive for as long as the surface is
  // held.
  surface->normal_target = binding->geometry;
  surface->auxiliary_target = binding->authored;
  surface->binding = binding;
  surface->view = scope->saved_view;
  surface->receiver_identity = scope->receiver_identity;
  return surface;
}

// Holds a question against the live scope and the current binding. The question carries no write
// count, so a counted draw that leaves auxiliary_valid set does not make it fail, while it does
// make an earlier surface stale.
bool PrimitiveRenderer::receiver_surface_accepts(const ReceiverAcceptance& asked) const {
  const NativeReceiverScope* scope = native_receiver_scope_.get();
  if (!ready_ || !native_receiver_enabled_ || scope == nullptr || !scope->surface_valid) return false;
  if (asked.receiver_identity == 0 || asked.receiver_identity != scope->receiver_identity || asked.scope_serial == 0 ||
      !receiver_surface_current() || !scope->scope_valid || !scope->auxiliary_valid ||
      asked.scope_serial != scope->scope_serial)
    return false;
  if (!(asked.request == scope->request) || !same_record(asked.camera, scope->camera) ||
      !same_view(asked.view, scope->saved_view) || !receiver::same_camera(scope->camera.camera, scope->saved_camera))
    return false;
  if (!asked.color.valid() || !asked.normal_target || !surface_depth(asked.depth)) return false;
  // The dereference rests on receiver_surface_current above, which fails without a binding.
  const AttachmentBinding& binding = *current_binding_;
  if (!same_slice(asked.color, binding.color) || !same_slice(asked.depth, binding.depth) ||
      asked.normal_target != binding.geometry || asked.auxiliary_target != binding.authored || binding.normals)
    return false;
  const ImageResource& color = *asked.color.image;
  const ImageResource& depth = *asked.depth.image;
  if (color.session != session_id_ || depth.session != session_id_ || asked.color.width() != asked.depth.width() ||
      asked.color.height() != asked.depth.height() || !request_matches_depth(asked.request, depth))
    return false;
  const uint32_t width = depth.description.width;
  const uint32_t height = depth.description.height;
  // The normal target is required. The auxiliary one may be absent, and the comparison above has
  // already made sure it is then absent from the binding too.
  return receiver_target(asked.normal_target, VK_FORMAT_R16G16B16A16_SFLOAT, width, height, session_id_) &&
         (!asked.auxiliary_target ||
          receiver_target(asked.auxiliary_target, VK_FORMAT_A2B10G10R10_UNORM_PACK32, width, height, session_id_));
}

// Judges a surface against the scope and against the binding the surface itself holds;
// current_binding_ is not consulted, which is what receiver_surface_matches adds.
bool PrimitiveRenderer::receiver_capture_valid(const std::shared_ptr<NativeReceiverSurface>& surface) const {
  const NativeReceiverScope* scope = native_receiver_scope_.get();
  if (!ready_ || !native_receiver_enabled_ || !surface || scope == nullptr || !scope->surface_valid ||
      !scope->scope_valid || !scope->auxiliary_valid)
    return false;
  const NativeReceiverSurface& s = *surface;
  // The head comparison catches a newer scope by its serial and a later depth event by its count.
  if (!(head_of(s) == head_of(*scope)) || s.has_auxiliary != (scope->has_auxiliary ? 1u : 0u) || s.zero[0] != 0 ||
      s.zero[1] != 0 || s.zero[2] != 0 || !same_record(s.camera, scope->camera) || s.receiver_identity == 0 ||
      s.receiver_identity != scope->receiver_identity || !s.binding || !same_view(s.view, scope->saved_view) ||
      !receiver::same_camera(scope->camera.camera, scope->saved_camera))
    return false;
  if (!surface_depth(s.depth) || s.depth.image->session != session_id_ ||
      !request_matches_depth(s.request, *s.depth.image))
    return false;
  const AttachmentBinding& binding = *s.binding;
  const ImageResource& depth = *s.depth.image;
  const uint32_t width = depth.description.width;
  const uint32_t height = depth.description.height;
  if (!binding.color.valid() || binding.color.image->session != session_id_ || binding.color.width() != width ||
      binding.color.height() != height || binding.depth.image != s.depth.image || binding.depth.level != 0 ||
      binding.depth.layer != 0 || binding.geometry != s.normal_target || binding.authored != s.auxiliary_target ||
      binding.normals)
    return false;
  return receiver_target(s.normal_target, VK_FORMAT_R16G16B16A16_SFLOAT, width, height, session_id_) &&
         (!s.auxiliary_target ||
          receiver_target(s.auxiliary_target, VK_FORMAT_A2B10G10R10_UNORM_PACK32, width, height, session_id_));
}

bool PrimitiveRenderer::receiver_surface_matches(const std::shared_ptr<NativeReceiverSurface>& surface) const {
  if (!receiver_capture_valid(surface) || !current_binding_) return false;
  const AttachmentBinding& current = *current_binding_;
  const AttachmentBinding& taken = *surface->binding;
  // Compares the parts and not the binding pointers, so a different binding object over the same
  // targets still matches.
  return current.geometry == surface->normal_target && current.authored == surface->auxiliary_target &&
         same_slice(current.color, taken.color) && same_slice(current.depth, taken.depth);
}

}  // namespace vorla::vk

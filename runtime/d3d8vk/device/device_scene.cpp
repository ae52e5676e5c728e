// The device's scene, clear and render-target slots, the lazily opened
// command batch and the reset of its state.

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"

namespace vorla::vk {
namespace {

// The complete set of accepted bits, 1, 2 and 4, which makes the mask 7. A flags value of 8 or 9
// is therefore refused as a whole, not trimmed to its known part.
constexpr DWORD kClearFlagsKnown = D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL;
// Bounds the game's count before clip_clear_rects reserves that many entries: 4096 passes, 4097 is
// refused, even when the rectangle array is null.
constexpr DWORD kClearRectLimit = 4096;

// Checks the scalar arguments before any memory is reserved or a batch is opened. Flags of zero
// are refused, since they would clear nothing.
bool clear_arguments_valid(DWORD count, DWORD flags, float z) {
  if (flags == 0 || (flags & ~kClearFlagsKnown) != 0) return false;
  if (count > kClearRectLimit) return false;
  // Depth matters only when the depth buffer is cleared, so a colour clear with z = 5 passes. The
  // finite test also turns away NaN.
  if ((flags & D3DCLEAR_ZBUFFER) != 0 && !(std::isfinite(z) && z >= 0.0f && z <= 1.0f)) return false;
  return true;
}

// The rectangles clipped to the viewport, empty and inverted ones dropped.
// Without rectangles (a count with no array included, as Direct3D 8 reads
// it) the viewport itself is cleared.
void clip_clear_rects(DWORD count, const D3DRECT* rects, const D3DVIEWPORT8& viewport,
                      std::vector<ir::ClearRect>& out) {
  // Right and bottom are exclusive edges: a viewport at X = 100 with Width = 200 spans 100 to 300.
  const ir::ClearRect bounds{static_cast<int32_t>(viewport.X), static_cast<int32_t>(viewport.Y),
                             static_cast<int32_t>(viewport.X + viewport.Width),
                             static_cast<int32_t>(viewport.Y + viewport.Height)};
  if (count == 0 || rects == nullptr) {
    out.push_back(bounds);
    return;
  }
  // A single allocation up front; the loop adds at most count entries, so it never has to grow the
  // vector.
  out.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    const D3DRECT& r = rects[i];
    const ir::ClearRect clipped{std::max<int32_t>(r.x1, bounds.left), std::max<int32_t>(r.y1, bounds.top),
                                std::min<int32_t>(r.x2, bounds.right), std::min<int32_t>(r.y2, bounds.bottom)};
    // With bounds of 0 to 640, a rectangle from 600 to 700 becomes 600 to 640 and is kept. One
    // from 700 to 800 becomes 700 to 640, inverted, and is dropped. If all are dropped, the list
    // stays empty.
    if (clipped.right > clipped.left && clipped.bottom > clipped.top) out.push_back(clipped);
  }
}

// Another mip level of the same image counts as a different slice, so switching levels is a target
// change for SetRenderTarget.
bool same_slice(const irbridge::ImageSliceRef& a, const irbridge::ImageSliceRef& b) {
  return a.image == b.image && a.level == b.level;
}

// For the log only: an empty holder, such as a missing depth target, prints as 0.
unsigned long long identity_of(const HeldSurface& surface) {
  return surface ? static_cast<unsigned long long>(surface.get()->lifetime()->id()) : 0ull;
}

}  // namespace

// Makes sure a batch is recording. It can be called repeatedly, as BeginScene and Clear do, so a
// Clear ahead of the first BeginScene opens the batch itself. The device status and the client are
// tested first, so a failed device is refused even while a batch is already open.
bool PrimitiveDevice::ensure_command_batch() {
  if (status_ != S_OK || client_->client_unavailable()) return false;
  if (bridge_->recording_begun()) return true;
  if (!bridge_->begin_recording()) return false;
  log_message(LogLevel::Trace, "Vulkan command batch started lazily");
  return true;
}

// Clearing the scene flag lets the next BeginScene succeed even if the previous scene was never
// ended. The extent follows the bridge's colour target and falls back to the back buffer size when
// none is valid.
void PrimitiveDevice::reset_device_state() {
  in_scene_ = 0;
  const irbridge::ImageSliceRef color = bridge_->color_target();
  target_width_ = color.valid() ? color.width() : present_params_.BackBufferWidth;
  target_height_ = color.valid() ? color.height() : present_params_.BackBufferHeight;
  reset_fixed_state();
  shader_api_reset(shaders_);
}

void PrimitiveDevice::set_target_extent(const irbridge::ImageSliceRef& color) {
  // width() and height() are 0 for a slice that is no mip level and layer
  // of its image.
  target_width_ = color.width();
  target_height_ = color.height();
  // A new target always brings a viewport that covers it with the depth range 0 to 1, so a
  // viewport the game set earlier is lost.
  store_viewport(D3DVIEWPORT8{0, 0, target_width_, target_height_, 0.0f, 1.0f});
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::BeginScene() {
  // The scene flag is tested first, so a nested BeginScene fails without opening a batch.
  if (in_scene_ != 0 || !ensure_command_batch()) return D3DERR_INVALIDCALL;
  in_scene_ = 1;
  if (profile_ != nullptr) profile_->on_begin_scene(*this);
  log_message(LogLevel::Trace, "Vulkan BeginScene");
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::EndScene() {
  if (in_scene_ == 0) return D3DERR_INVALIDCALL;
  // profile_ is used without a null test, which relies on ambient occlusion being off without a
  // profile; configure_render_profile clears the setting in that case.
  if (ambient_occlusion_enabled()) profile_->on_end_scene(make_draw_snapshot(), *bridge_);
  // On failure in_scene_ stays set and the profile is not told that the scene ended, so the scene
  // still counts as open.
  if (!bridge_->finish_effects(0, "EndScene fallback")) return D3DERR_INVALIDCALL;
  in_scene_ = 0;
  if (profile_ != nullptr) profile_->on_scene_ended(*this);
  log_message(LogLevel::Trace, "Vulkan EndScene");
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color,
                                                 float z, DWORD stencil) {
  // Either locked attachment refuses the call, whatever the flags: a colour-only clear fails while
  // the depth surface is locked.
  if ((color_target_ && color_target_.get()->is_locked()) || (depth_target_ && depth_target_.get()->is_locked())) {
    log_message(LogLevel::Error, "Vulkan Clear rejected: bound attachment is locked");
    return D3DERR_INVALIDCALL;
  }
  if (!clear_arguments_valid(count, flags, z)) {
    log_message(LogLevel::Error, "Vulkan Clear rejected: flags=0x%lx count=%lu depth=%g",
                static_cast<unsigned long>(flags), static_cast<unsigned long>(count), static_cast<double>(z));
    return D3DERR_INVALIDCALL;
  }
  irbridge::ClearRequest request;
  request.flags = flags;
  request.color = color;
  request.depth = z;
  request.stencil = stencil;
  // An allocation failure must not leave a COM method as an exception, so it becomes E_OUTOFMEMORY
  // here, before a batch is opened.
  try {
    clip_clear_rects(count, rects, viewport_, request.rects);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan clear rectangle allocation failed: count=%lu",
                static_cast<unsigned long>(count));
    return E_OUTOFMEMORY;
  }
  if (!ensure_command_batch() || !bridge_->clear(request)) return D3DERR_INVALIDCALL;

  // The profile hears only of depth clears that the bridge accepted.
  if ((flags & D3DCLEAR_ZBUFFER) != 0 && ambient_occlusion_enabled() &&
      profile_->targets_valid(make_draw_snapshot(), *bridge_)) {
    // Judged on the clipped list. On a 640x480 target with a full viewport, no rectangles or a
    // single oversized one both count as full. Two halves that together cover the target do not,
    // nor does a clear through a smaller viewport.
    const bool full_target = request.rects.size() == 1 && request.rects[0].left == 0 && request.rects[0].top == 0 &&
                             request.rects[0].right == static_cast<int32_t>(target_width_) &&
                             request.rects[0].bottom == static_cast<int32_t>(target_height_);
    profile_->on_clear(z, full_target ? 1 : 0);
  }
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetRenderTarget(IDirect3DSurface8* target, IDirect3DSurface8* depth) {
  // The two null arguments differ in meaning: a null target keeps the current colour surface,
  // while a null depth unbinds the depth surface.
  SurfaceAccess* color = target != nullptr ? find_surface(bridge_->registry(), this, target) : color_target_.get();
  SurfaceAccess* depth_surface = depth != nullptr ? find_surface(bridge_->registry(), this, depth) : nullptr;
  // Every refusal comes before the held surfaces, the extent and the viewport change, so these
  // keep their old values.
  const auto refuse = [&](const char* reason) {
    log_message(LogLevel::Error, "Vulkan SetRenderTarget rejected: reason=%s color=%p depth=%p", reason,
                static_cast<void*>(target), static_cast<void*>(depth));
    return static_cast<HRESULT>(D3DERR_INVALIDCALL);
  };
  if (color == nullptr || (depth != nullptr && depth_surface == nullptr)) return refuse("missing or foreign surface");
  if (color->is_locked() || (depth_surface != nullptr && depth_surface->is_locked())) {
    return refuse("locked surface");
  }
  const irbridge::ImageSliceRef color_slice = color->gpu_image();
  const irbridge::ImageSliceRef depth_slice =
      depth_surface != nullptr ? depth_surface->gpu_image() : irbridge::ImageSliceRef{};
  if (color_slice.image == nullptr || (depth_surface != nullptr && depth_slice.image == nullptr)) {
    return refuse("surface has no renderable GPU subresource");
  }
  // Has to be read before set_render_targets, which replaces the pair that the comparison below
  // needs.
  const irbridge::ImageSliceRef previous_color = bridge_->color_target();
  const irbridge::ImageSliceRef previous_depth = bridge_->depth_target();
  if (!bridge_->set_render_targets(color_slice, depth_slice)) return refuse("incompatible attachment pair");
  // Setting the same pair again does not notify the profile, though it still resets the viewport
  // below.
  if (profile_ != nullptr && (!same_slice(previous_color, color_slice) || !same_slice(previous_depth, depth_slice))) {
    profile_->on_set_render_target();
  }
  // With a null target, color is the very surface this holder already has.
  color_target_.hold(color);
  depth_target_.hold(depth_surface);
  set_target_extent(color_slice);
  log_message(LogLevel::Debug, "Vulkan render targets set: color=%llu depth=%llu viewport=%ux%u stateblock_recording=%d",
              identity_of(color_target_), identity_of(depth_target_), target_width_, target_height_, 0);
  return D3D_OK;
}

}  // namespace vorla::vk

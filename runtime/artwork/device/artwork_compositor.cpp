// The per-draw and per-frame half of the compositor: classification, the
// projection and viewport corrections around each draw, the artwork
// replacement after the first artwork draw, and the commit at the next
// scene or at Present. The composite itself is in frame_composite.cpp.

#include "runtime/artwork/device/artwork_compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/artwork/device/artwork_replacement.h"
#include "runtime/artwork/pages/comic_hooks.h"
#include "runtime/core/log.h"

namespace vorla::artwork {
namespace {

constexpr float kFourThirds = 4.0f / 3.0f;
constexpr float kSixteenNinths = 1.7777778f;
// Below this the sharp canvas is the game's own 4:3 and projections stay.
constexpr float kWideSharpAspect = 1.7f;
constexpr uint32_t kArtworkWidth = 1024;
constexpr uint32_t kArtworkHeight = 512;
constexpr uint32_t kLoadingBarWidth = 256;
constexpr uint32_t kLoadingBarHeight = 4;

}  // namespace

ArtworkCompositor::ArtworkCompositor(IDirect3DDevice8* device, bool enabled)
    : device_(device), owner_thread_(GetCurrentThreadId()), enabled_(enabled) {
  create_artwork_pack_state(pack_, device);
}

bool ArtworkCompositor::on_owner_thread() const { return GetCurrentThreadId() == owner_thread_; }

// Logs the first reason only, as later failures tend to follow from it. The flag outlasts the
// frame, but after_draw restores a changed viewport or projection before it looks at the flag, so
// disabling in the middle of a draw still gives the game its state back.
void ArtworkCompositor::disable_compositor(const char* reason) {
  if (!disabled_) log_message(LogLevel::Error, "Artwork compositor disabled until reset: %s", reason);
  disabled_ = true;
  suspend_comic_layout();
}

// GetRenderTarget comes last in the chain, so a failure before it leaves no reference to drop. The
// surface is wanted for its identity alone and is released at once. Until fetch_backbuffer has
// succeeded, on_backbuffer comes out false.
bool ArtworkCompositor::read_draw_state(DrawState& state) const {
  IDirect3DSurface8* target = nullptr;
  if (FAILED(device_->GetTransform(D3DTS_PROJECTION, &state.projection)) ||
      FAILED(device_->GetViewport(&state.viewport)) || FAILED(device_->GetVertexShader(&state.vertex_shader)) ||
      FAILED(device_->GetPixelShader(&state.pixel_shader)) || FAILED(device_->GetRenderTarget(&target)))
    return false;
  state.on_backbuffer = target != nullptr && target == backbuffer_.get();
  if (target) target->Release();
  return true;
}

bool ArtworkCompositor::full_viewport(const D3DVIEWPORT8& viewport) const {
  return viewport.X == 0 && viewport.Y == 0 && viewport.Width == backbuffer_width_ &&
         viewport.Height == backbuffer_height_;
}

ArtworkProfile ArtworkCompositor::classify(const DrawState& state) const {
  return classify_artwork_scene(state.projection.m, state.vertex_shader, state.pixel_shader);
}

// Recognises a quad by its shape, two listed triangles over four vertices, by whether blending is
// on, and by the exact level-0 size of the texture on stage 0. A failed query counts as no match.
bool ArtworkCompositor::is_textured_quad(bool blended, uint32_t width, uint32_t height, uint32_t primitive_type,
                                         uint32_t primitive_count, uint32_t vertex_count) const {
  if (primitive_type != D3DPT_TRIANGLELIST || primitive_count != 2 || vertex_count != 4) return false;
  DWORD blend = 0;
  if (FAILED(device_->GetRenderState(D3DRS_ALPHABLENDENABLE, &blend)) || (blend != 0) != blended) return false;
  IDirect3DBaseTexture8* bound = nullptr;
  if (FAILED(device_->GetTexture(0, &bound)) || bound == nullptr) return false;
  // GetTexture added a reference; the owner drops it on every return below.
  const ComOwned<IDirect3DBaseTexture8> base(bound);
  if (base->GetType() != D3DRTYPE_TEXTURE) return false;
  D3DSURFACE_DESC description{};
  return SUCCEEDED(static_cast<IDirect3DTexture8*>(base.get())->GetLevelDesc(0, &description)) &&
         description.Width == width && description.Height == height;
}

// Keeps the surface and its size until reset_device_resources, so the description is read and
// logged once per reset.
bool ArtworkCompositor::fetch_backbuffer() {
  if (backbuffer_) return true;
  IDirect3DSurface8* surface = nullptr;
  if (FAILED(device_->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &surface)) || surface == nullptr) return false;
  backbuffer_.reset(surface);
  D3DSURFACE_DESC description{};
  const HRESULT described = backbuffer_->GetDesc(&description);
  log_message(LogLevel::Info,
              "Artwork backbuffer: %ux%u format=%lu multisample=%lu usage=0x%08lx GetDesc=0x%08lx",
              description.Width, description.Height, static_cast<unsigned long>(description.Format),
              static_cast<unsigned long>(description.MultiSampleType), static_cast<unsigned long>(description.Usage),
              static_cast<unsigned long>(described));
  if (FAILED(described) || description.Width == 0 || description.Height == 0) {
    // The surface stays held here while the stored size is still zero. Being disabled is what
    // keeps before_corrected_draw from dividing by that zero height.
    disable_compositor("invalid backbuffer description");
    return false;
  }
  backbuffer_width_ = description.Width;
  backbuffer_height_ = description.Height;
  return true;
}

bool ArtworkCompositor::set_projection(const D3DMATRIX& changed) {
  return SUCCEEDED(device_->SetTransform(D3DTS_PROJECTION, &changed));
}

// Picks one of two corrections: once after_draw has replaced the artwork, the frame's remaining
// draws get a centred viewport; until then they get an adjusted projection. Either change lasts
// for one draw and is undone by after_draw.
void ArtworkCompositor::before_draw(uint32_t primitive_type, uint32_t primitive_count, uint32_t vertex_count) {
  if (!on_owner_thread()) return;
  if (presentation_active_)
    before_presented_draw(primitive_type, primitive_count, vertex_count);
  else
    before_corrected_draw(primitive_type, primitive_count, vertex_count);
}

void ArtworkCompositor::before_presented_draw(uint32_t primitive_type, uint32_t primitive_count,
                                              uint32_t vertex_count) {
  if (!canvas_viewport_armed_ || disabled_) return;
  DrawState state{};
  if (!read_draw_state(state) || !state.on_backbuffer || !full_viewport(state.viewport) ||
      classify(state) != profile_)
    return;
  saved_viewport_ = state.viewport;
  D3DVIEWPORT8 canvas = state.viewport;
  // Widened to 64 bits so that the product cannot overflow. A 3440x1440 buffer gives a canvas 2560
  // wide at X 440; on 1280x1024 the result of 1820 is capped to 1280 and X is 0.
  const uint64_t wide = static_cast<uint64_t>(backbuffer_height_) * 16 / 9;
  canvas.Width = static_cast<DWORD>(std::min<uint64_t>(wide, backbuffer_width_));
  canvas.X = (backbuffer_width_ - canvas.Width) / 2;
  if (FAILED(device_->SetViewport(&canvas))) {
    // viewport_changed_ is not set yet, so after_draw would not restore the viewport; it is put
    // back here.
    device_->SetViewport(&saved_viewport_);
    disable_compositor("artwork UI viewport adjustment failed");
    return;
  }
  viewport_changed_ = true;
  if (profile_ != kProfileLoading) return;
  saved_projection_ = state.projection;
  D3DMATRIX changed = state.projection;
  const ArtworkUiMapping mapping = artwork_entry_scale(pack_);
  // The loading bar follows the placement that the pack gives for its artwork; other loading draws
  // are narrowed instead.
  if (mapping.loading_layout &&
      is_textured_quad(true, kLoadingBarWidth, kLoadingBarHeight, primitive_type, primitive_count, vertex_count)) {
    changed._11 *= mapping.scale_x;
    changed._22 *= mapping.scale_y;
    changed._31 = changed._31 * mapping.scale_x + mapping.offset_x;
    changed._32 = changed._32 * mapping.scale_y + mapping.offset_y;
  } else {
    // 4:3 divided by 16:9 is 0.75: on a 2560x1440 canvas, content that filled the width now takes
    // 1920, which is 4:3 again.
    changed._11 *= 0.75f;
  }
  if (!set_projection(changed)) {
    // The viewport has already been changed and flagged, so after_draw still restores it.
    disable_compositor("artwork loading UI projection adjustment failed");
    return;
  }
  projection_changed_ = true;
}

// Checks that the draw belongs to the frame's one recognised scene, then adjusts its projection. A
// draw that does not fit sets frame_mixed_, which stops correction for the rest of the frame and
// blocks the composite; on_present clears it for the next frame.
void ArtworkCompositor::before_corrected_draw(uint32_t primitive_type, uint32_t primitive_count,
                                              uint32_t vertex_count) {
  if (!enabled_ || disabled_ || frame_mixed_ || committed_) return;
  if (!backbuffer_ && !fetch_backbuffer()) {
    frame_mixed_ = true;
    return;
  }
  const float ratio = static_cast<float>(backbuffer_width_) / static_cast<float>(backbuffer_height_);
  // A 4:3 back buffer needs no correction, so the frame is left as the game draws it.
  if (std::fabs(ratio - kFourThirds) < 0.001f) {
    frame_mixed_ = true;
    return;
  }
  DrawState state{};
  const bool read = read_draw_state(state);
  const ArtworkProfile scene = read ? classify(state) : kProfileUnknown;
  if (!read || !state.on_backbuffer || !full_viewport(state.viewport) || scene == kProfileUnknown) {
    frame_mixed_ = true;
    return;
  }
  if (scene_draws_ != 0 && scene != profile_) {
    frame_mixed_ = true;
    return;
  }
  profile_ = scene;
  const bool first = ++scene_draws_ == 1;
  const ComicPageLayout layout = current_comic_layout();
  // Decided at the first draw and kept for the later ones, so that one frame does not mix two
  // canvas shapes. Comic pages need a valid layout to go wide.
  if (first)
    sharp_aspect_ = comic_layout_active() && (scene != kProfileComic || layout.valid) ? kSixteenNinths : kFourThirds;
  // The draw has been counted and its profile stored, so a 4:3 frame can still be composited
  // although its projections stay unchanged.
  if (sharp_aspect_ < kWideSharpAspect) return;

  D3DMATRIX changed = state.projection;
  if (scene == kProfileComic) {
    // The layout is read again for each draw and may have become invalid since the first one.
    if (!layout.valid) {
      frame_mixed_ = true;
      return;
    }
    // Makes sure of the composite's surfaces before the first page draw is altered, as the changed
    // projection relies on the composite afterwards. A back buffer that already has the sharp
    // aspect needs none.
    if (first && !backbuffer_has_aspect(backbuffer_width_, backbuffer_height_, sharp_aspect_) &&
        !ensure_compositor_surfaces()) {
      frame_mixed_ = true;
      return;
    }
    // Scaling the third row along with the diagonal and then adding the offset moves the finished
    // picture: where w equals view depth, a projected x becomes x * scale_x + offset_x. With scale
    // 0.5 and offset 0.25, x = 1 lands at 0.75.
    changed._11 *= layout.scale_x;
    changed._22 *= layout.scale_y;
    changed._31 = changed._31 * layout.scale_x + layout.offset_x;
    changed._32 = changed._32 * layout.scale_y + layout.offset_y;
  } else if (first) {
    if (!is_textured_quad(false, kArtworkWidth, kArtworkHeight, primitive_type, primitive_count, vertex_count)) {
      frame_mixed_ = true;
      return;
    }
    // Makes the artwork taller rather than narrower. A quad that filled 1920x1080 becomes 1440
    // high, 4:3 again, and loses 180 rows at the top and at the bottom.
    changed._22 *= kFourThirds;
  } else if (scene == kProfileLoading) {
    changed._11 *= 0.75f;
  } else {
    // Later draws of the other scenes keep the game's projection.
    return;
  }
  saved_projection_ = state.projection;
  if (!set_projection(changed)) {
    frame_mixed_ = true;
    disable_compositor("artwork projection adjustment failed");
    return;
  }
  projection_changed_ = true;
}

// Undoes what before_draw changed, then handles the artwork after the first draw of a backdrop
// scene. The restoration stands ahead of the early returns, so it also happens when the draw
// failed or the compositor has been disabled.
void ArtworkCompositor::after_draw(HRESULT result, uint32_t primitive_type, uint32_t primitive_count,
                                   uint32_t vertex_count, uint32_t minimum_vertex_index, const void* vertex_data,
                                   uint32_t vertex_stride) {
  if (!on_owner_thread()) return;
  if (viewport_changed_) {
    viewport_changed_ = false;
    if (FAILED(device_->SetViewport(&saved_viewport_))) disable_compositor("artwork UI viewport restoration failed");
  }
  if (projection_changed_) {
    projection_changed_ = false;
    if (!set_projection(saved_projection_)) disable_compositor("artwork projection restoration failed");
  }
  if (presentation_active_ || !enabled_ || disabled_ || frame_mixed_ || committed_) return;
  if (FAILED(result)) {
    frame_mixed_ = true;
    return;
  }
  if (scene_draws_ != 1 || !is_backdrop_profile(profile_)) return;
  // Needed although before_corrected_draw makes the same test, because a frame with a 4:3 canvas
  // returns there before reaching it.
  if (!is_textured_quad(false, kArtworkWidth, kArtworkHeight, primitive_type, primitive_count, vertex_count)) {
    frame_mixed_ = true;
    return;
  }
  // On success the rest of the scene goes through before_presented_draw. The aspect is set again
  // because the frame may have started with a 4:3 canvas.
  if (replace_native_artwork(pack_, backbuffer_width_, backbuffer_height_, minimum_vertex_index, vertex_data,
                             vertex_stride)) {
    background_captured_ = true;
    presentation_active_ = true;
    canvas_viewport_armed_ = true;
    sharp_aspect_ = kSixteenNinths;
    return;
  }
  // With the back buffer already in the canvas shape there are no sides to fill, so no copy is
  // taken; the flag still lets the frame be committed.
  if (backbuffer_has_aspect(backbuffer_width_, backbuffer_height_, sharp_aspect_)) {
    background_captured_ = true;
    return;
  }
  capture_background();
}

// Runs straight after the artwork draw, so the copy holds the picture before any later text or
// menu items cover it. If the surfaces cannot be made, background_captured_ stays false and the
// frame is not composited.
void ArtworkCompositor::capture_background() {
  if (!ensure_compositor_surfaces()) return;
  const HRESULT copied = device_->CopyRects(backbuffer_.get(), nullptr, 0, background_copy_.surface.get(), nullptr);
  background_captured_ = SUCCEEDED(copied);
  if (FAILED(copied)) {
    log_message(LogLevel::Error, "Artwork background CopyRects failed: 0x%08lx", static_cast<unsigned long>(copied));
    disable_compositor("background copy failed");
  }
}

// May be called repeatedly in a frame: committed_ prevents a second composite. It waits until no
// scene is open, and needs a captured background except for comic pages. Frames with replaced
// artwork count as committed without a composite.
bool ArtworkCompositor::commit_artwork_frame() {
  if (presentation_active_) return true;
  if (!committed_ && !disabled_ && !frame_mixed_ && scene_draws_ != 0 && !in_scene_ &&
      (profile_ == kProfileComic || background_captured_))
    committed_ = composite_artwork_frame();
  return committed_;
}

// A new scene after the artwork one is treated as an overlay, so the composite has to run before
// it draws. Once committed_ is set, the draw hooks leave that later geometry alone.
void ArtworkCompositor::on_begin_scene() {
  if (!on_owner_thread() || !enabled_ || committed_) return;
  if (commit_artwork_frame() && profile_ != logged_profile_)
    log_message(LogLevel::Debug,
                "Artwork scene committed before overlay: profile=%s draws=%u; later scene geometry retained",
                artwork_profile_name(profile_), scene_draws_);
}

void ArtworkCompositor::mark_scene_begun() { in_scene_ = true; }

void ArtworkCompositor::mark_scene_ended() {
  in_scene_ = false;
  // presentation_active_ stays set until Present, so draws of a later scene still reach
  // before_presented_draw, which returns at once while disarmed.
  canvas_viewport_armed_ = false;
}

// Finishes the frame, publishes its aspect and clears the per-frame state. When full_frame is
// false, no composite is started and only a correction already made is reported.
bool ArtworkCompositor::on_present(bool full_frame) {
  if (!on_owner_thread() || !enabled_) return false;
  const bool committed = full_frame ? commit_artwork_frame() : presentation_active_ || committed_;
  if (!committed && logged_profile_ != 0) {
    log_message(LogLevel::Debug, "Artwork correction skipped: mixed/unknown frame");
    // Zero also makes correction_active report false, and keeps the message from repeating on each
    // uncorrected frame.
    logged_profile_ = 0;
  }
  if (committed && profile_ != logged_profile_) {
    log_message(LogLevel::Info, "Artwork correction active: %s, %ux%u, sharp aspect=%.6f; presentation=%s",
                artwork_profile_name(profile_), backbuffer_width_, backbuffer_height_,
                static_cast<double>(sharp_aspect_), presentation_active_ ? "asset pack" : "blurred sides");
    logged_profile_ = profile_;
  }
  // Has to precede the clearing below; disabled_ is not among the cleared flags, as it lasts until
  // the reset.
  presentation_aspect_ = committed ? sharp_aspect_ : kFourThirds;
  profile_ = kProfileUnknown;
  scene_draws_ = 0;
  canvas_viewport_armed_ = false;
  presentation_active_ = false;
  committed_ = false;
  frame_mixed_ = false;
  background_captured_ = false;
  return committed;
}

// Puts back a projection or viewport still changed from an unfinished draw, then drops everything
// tied to the back buffer. Direct3D 8 refuses a device Reset while references to the back buffer
// or default-pool resources remain, so the surfaces must be gone before it. Clearing disabled_
// gives the compositor a fresh try.
void ArtworkCompositor::reset_device_resources() {
  if (projection_changed_) set_projection(saved_projection_);
  if (viewport_changed_) device_->SetViewport(&saved_viewport_);
  presentation_active_ = false;
  canvas_viewport_armed_ = false;
  viewport_changed_ = false;
  projection_changed_ = false;
  cleanup_artwork_pack_at_reset(pack_);
  sharp_aspect_ = kFourThirds;
  presentation_aspect_ = kFourThirds;
  geometry_aspect_ = 0.0f;
  reset_comic_page_layout();
  release_surfaces();
  backdrop_.vertices.clear();
  backdrop_.indices.clear();
  backbuffer_.reset();
  scene_draws_ = 0;
  backbuffer_width_ = 0;
  backbuffer_height_ = 0;
  frame_mixed_ = false;
  background_captured_ = false;
  in_scene_ = false;
  committed_ = false;
  disabled_ = false;
  logged_profile_ = 0;
  profile_ = kProfileUnknown;
}

void ArtworkCompositor::release() {
  reset_device_resources();
  backdrop_ = BackdropGeometry{};
  // Comes after the reset, which still hands the pack to its own cleanup.
  pack_.reset();
}

}  // namespace vorla::artwork

// The frame composite: the finished frame is copied, a copy of the artwork
// is reduced to 256 x 256 and blurred with six separable five-tap passes,
// and the back buffer is redrawn as the blurred sides around the sharp
// frame copy in the centred canvas. Any failure after the copy puts the
// game's frame back.

#include <algorithm>
#include <new>

#include "runtime/artwork/device/artwork_compositor.h"
#include "runtime/artwork/device/screen_quad.h"
#include "runtime/core/log.h"

namespace vorla::artwork {
namespace {

constexpr uint32_t kBlurSize = 256;

// The five taps of a blur pass; they sum to 255 so that a uniform image
// keeps its brightness under the additive blend.
constexpr uint32_t kBlurWeights[] = {16, 64, 95, 64, 16};
static_assert(kBlurWeights[0] + kBlurWeights[1] + kBlurWeights[2] + kBlurWeights[3] + kBlurWeights[4] == 255);
// Must stay even: passes alternate from blur_a_ to blur_b_ and back, and the backdrop samples
// blur_a_, so the last pass has to end there.
constexpr int kBlurPasses = 6;

// Blending starts off, but its factors are already ONE and ONE with ADD, so the blur only has to
// switch D3DRS_ALPHABLENDENABLE on to sum its taps.
constexpr FixedState kCompositorRenderStates[] = {
    {D3DRS_ZENABLE, 0},
    {D3DRS_ZWRITEENABLE, 0},
    {D3DRS_ALPHATESTENABLE, 0},
    {D3DRS_FILLMODE, D3DFILL_SOLID},
    {D3DRS_SHADEMODE, D3DSHADE_GOURAUD},
    {D3DRS_CULLMODE, D3DCULL_NONE},
    {D3DRS_FOGENABLE, 0},
    {D3DRS_SPECULARENABLE, 0},
    {D3DRS_STENCILENABLE, 0},
    {D3DRS_LIGHTING, 0},
    {D3DRS_CLIPPLANEENABLE, 0},
    {D3DRS_MULTISAMPLEMASK, 0xFFFFFFFF},
    {D3DRS_COLORWRITEENABLE, 0xF},
    {D3DRS_ZBIAS, 0},
    {D3DRS_VERTEXBLEND, 0},
    {D3DRS_INDEXEDVERTEXBLENDENABLE, 0},
    {D3DRS_ALPHABLENDENABLE, 0},
    {D3DRS_SRCBLEND, D3DBLEND_ONE},
    {D3DRS_DESTBLEND, D3DBLEND_ONE},
    {D3DRS_BLENDOP, D3DBLENDOP_ADD},
};
// MODULATE lets the vertex colour scale the texture, which carries both the blur weights and the
// backdrop shading. CLAMP matters because blur taps read up to two texels past the edge; wrapping
// would bleed in the opposite side.
constexpr FixedState kCompositorStageStates[] = {
    {D3DTSS_COLOROP, D3DTOP_MODULATE},
    {D3DTSS_COLORARG1, D3DTA_TEXTURE},
    {D3DTSS_COLORARG2, D3DTA_DIFFUSE},
    {D3DTSS_ALPHAOP, D3DTOP_SELECTARG1},
    {D3DTSS_ALPHAARG1, D3DTA_TEXTURE},
    {D3DTSS_TEXCOORDINDEX, 0},
    {D3DTSS_ADDRESSU, D3DTADDRESS_CLAMP},
    {D3DTSS_ADDRESSV, D3DTADDRESS_CLAMP},
    {D3DTSS_MAGFILTER, D3DTEXF_LINEAR},
    {D3DTSS_MINFILTER, D3DTEXF_LINEAR},
    {D3DTSS_MIPFILTER, D3DTEXF_NONE},
    {D3DTSS_TEXTURETRANSFORMFLAGS, 0},
};
static_assert(std::size(kCompositorRenderStates) == 20 && std::size(kCompositorStageStates) == 12);

}  // namespace

// The pair's old contents are dropped first, and a failure at either step leaves it released, so a
// texture is not kept without its surface.
bool create_render_texture(IDirect3DDevice8* device, RenderTexture& pair, uint32_t width, uint32_t height,
                           D3DFORMAT format) {
  pair.release();
  IDirect3DTexture8* texture = nullptr;
  if (FAILED(device->CreateTexture(width, height, 1, D3DUSAGE_RENDERTARGET, format, D3DPOOL_DEFAULT, &texture)) ||
      texture == nullptr)
    return false;
  pair.texture.reset(texture);
  IDirect3DSurface8* surface = nullptr;
  if (FAILED(pair.texture->GetSurfaceLevel(0, &surface)) || surface == nullptr) {
    pair.release();
    return false;
  }
  pair.surface.reset(surface);
  return true;
}

bool apply_compositor_states(IDirect3DDevice8* device) {
  return apply_screen_quad_states(device, kCompositorRenderStates, kCompositorStageStates);
}

bool bind_compositor_target(IDirect3DDevice8* device, IDirect3DSurface8* surface, uint32_t width, uint32_t height) {
  // Stage 0 is unbound first because the surface may belong to the texture sampled by the previous
  // draw, and Direct3D 8 does not allow it to be source and target at once. No depth buffer is
  // attached; the compositor states keep depth testing off.
  if (FAILED(device->SetTexture(0, nullptr)) || FAILED(device->SetRenderTarget(surface, nullptr))) return false;
  D3DVIEWPORT8 viewport{0, 0, width, height, 0.0f, 1.0f};
  return SUCCEEDED(device->SetViewport(&viewport));
}

HRESULT draw_backdrop_geometry(const BackdropGeometry& geometry, IDirect3DDevice8* device,
                               IDirect3DTexture8* texture) {
  // A canvas that fills the screen leaves no bands, which counts as success.
  if (geometry.indices.empty()) return D3D_OK;
  const HRESULT bound = device->SetTexture(0, texture);
  if (FAILED(bound)) return bound;
  return device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, static_cast<UINT>(geometry.vertices.size()),
                                        static_cast<UINT>(geometry.indices.size() / 3), geometry.indices.data(),
                                        D3DFMT_INDEX16, geometry.vertices.data(), sizeof(BackdropVertex));
}

void ArtworkCompositor::release_surfaces() {
  frame_copy_.release();
  background_copy_.release();
  blur_a_.release();
  blur_b_.release();
}

bool ArtworkCompositor::rebuild_backdrop() {
  try {
    build_backdrop_geometry(backdrop_, static_cast<float>(backbuffer_width_), static_cast<float>(backbuffer_height_),
                            sharp_aspect_, false);
  } catch (const std::bad_alloc&) {
    disable_compositor("backdrop geometry allocation failed");
    return false;
  }
  // Recorded only after a successful build; composite_artwork_frame compares it with sharp_aspect_
  // to tell when the mesh is stale.
  geometry_aspect_ = sharp_aspect_;
  return true;
}

bool ArtworkCompositor::ensure_compositor_surfaces() {
  const bool backdrop_profile = is_backdrop_profile(profile_);
  if (!backdrop_profile) background_copy_.release();
  if (frame_copy_.exists() && blur_a_.exists() && blur_b_.exists() && (!backdrop_profile || background_copy_.exists()))
    return true;
  D3DSURFACE_DESC description{};
  if (!backbuffer_ || FAILED(backbuffer_->GetDesc(&description))) return false;
  // Keeps a surface that already exists and gives new ones the back buffer's format, because
  // CopyRects does not convert between formats.
  const auto make = [&](RenderTexture& pair, uint32_t width, uint32_t height) {
    return pair.exists() || create_render_texture(device_, pair, width, height, description.Format);
  };
  if (!make(frame_copy_, description.Width, description.Height) ||
      (backdrop_profile && !make(background_copy_, description.Width, description.Height)) ||
      !make(blur_a_, kBlurSize, kBlurSize) || !make(blur_b_, kBlurSize, kBlurSize)) {
    release_surfaces();
    disable_compositor("render-target allocation failed");
    return false;
  }
  // New surfaces may mean a new back-buffer size, which geometry_aspect_ does not record, so the
  // mesh is rebuilt here whatever the aspect.
  if (!rebuild_backdrop()) return false;
  log_message(LogLevel::Info,
              "Artwork GPU surfaces allocated: %ux%u, two 256x256 blur targets; soft frame shadow and outer "
              "vignette",
              description.Width, description.Height);
  return true;
}

bool ArtworkCompositor::run_composite_draws(IDirect3DTexture8* source) {
  const auto size = static_cast<float>(kBlurSize);
  // Stretches the whole source over the small target. Blending is still off from
  // apply_compositor_states, so old contents are overwritten.
  bool ok = bind_compositor_target(device_, blur_a_.surface.get(), kBlurSize, kBlurSize) &&
            SUCCEEDED(draw_screen_quad(device_, source, 0.0f, 0.0f, size, size, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFF));
  for (int pass = 0; ok && pass < kBlurPasses; ++pass) {
    const bool horizontal = pass % 2 == 0;
    RenderTexture& from = horizontal ? blur_a_ : blur_b_;
    RenderTexture& to = horizontal ? blur_b_ : blur_a_;
    // Cleared to zero because the five taps add to what is there; otherwise an earlier pass's
    // image would be summed in.
    ok = bind_compositor_target(device_, to.surface.get(), kBlurSize, kBlurSize) &&
         SUCCEEDED(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0)) &&
         SUCCEEDED(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, 1));
    for (int tap = 0; ok && tap < 5; ++tap) {
      // Taps 0 to 4 sit -2 to 2 texels away, so tap 0 shifts by -2 / 256 = -0.0078125. The centre
      // tap's colour, 0xFF5F5F5F, scales the texture by 95 / 255.
      const float shift = static_cast<float>(tap - 2) / size;
      const float du = horizontal ? shift : 0.0f;
      const float dv = horizontal ? 0.0f : shift;
      ok = SUCCEEDED(draw_screen_quad(device_, from.texture.get(), 0.0f, 0.0f, size, size, du, dv, du + 1.0f,
                                      dv + 1.0f, 0xFF000000u | kBlurWeights[tap] * 0x010101u));
    }
  }
  // Blending goes off again because the backdrop and the sharp frame replace pixels instead of
  // adding to them.
  ok = ok && bind_compositor_target(device_, backbuffer_.get(), backbuffer_width_, backbuffer_height_) &&
       SUCCEEDED(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, 0));
  if (!ok) return false;
  const auto width = static_cast<float>(backbuffer_width_);
  const auto height = static_cast<float>(backbuffer_height_);
  // The same fit as in build_backdrop_geometry, so the sharp frame meets the bands' inner edges.
  // 1920 x 1080 at 4:3 gives a canvas from x = 240 to 1680, into which the whole frame copy is
  // squeezed.
  const float canvas_width = std::min(sharp_aspect_ * height, width);
  const float canvas_height = std::min(width / sharp_aspect_, height);
  // The black stays visible beyond the outer area: at 2560 x 1080 with a 4:3 canvas the bands
  // begin only at x = 320.
  return SUCCEEDED(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0)) &&
         SUCCEEDED(draw_backdrop_geometry(backdrop_, device_, blur_a_.texture.get())) &&
         SUCCEEDED(draw_screen_quad(device_, frame_copy_.texture.get(), (width - canvas_width) / 2.0f,
                                    (height - canvas_height) / 2.0f, (canvas_width + width) / 2.0f,
                                    (canvas_height + height) / 2.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFF));
}

bool ArtworkCompositor::composite_artwork_frame() {
  if (backbuffer_has_aspect(backbuffer_width_, backbuffer_height_, sharp_aspect_)) return true;
  if (!ensure_compositor_surfaces()) return false;
  if (geometry_aspect_ != sharp_aspect_ && !rebuild_backdrop()) return false;
  // Has to precede every draw: this copy is both the sharp picture and what the recovery at the
  // end writes back.
  const HRESULT copied = device_->CopyRects(backbuffer_.get(), nullptr, 0, frame_copy_.surface.get(), nullptr);
  if (FAILED(copied)) {
    log_message(LogLevel::Error, "Artwork frame CopyRects failed: 0x%08lx", static_cast<unsigned long>(copied));
    disable_compositor("frame copy failed");
    return false;
  }

  IDirect3DSurface8* raw_target = nullptr;
  D3DVIEWPORT8 viewport{};
  // Up to the creation of the state block a failure simply returns, without disabling the
  // compositor, since no device state has been changed yet.
  if (FAILED(device_->GetRenderTarget(&raw_target)) || raw_target == nullptr) return false;
  const OwnedSurface target(raw_target);
  if (FAILED(device_->GetViewport(&viewport))) return false;
  IDirect3DSurface8* raw_depth = nullptr;
  // A device may have no depth buffer; null is then what gets restored.
  const OwnedSurface depth(SUCCEEDED(device_->GetDepthStencilSurface(&raw_depth)) ? raw_depth : nullptr);
  DWORD block = 0;
  // A state block does not hold the render target, which is why target and depth are saved
  // separately.
  if (FAILED(device_->CreateStateBlock(D3DSBT_ALL, &block))) return false;

  // The composite opens its own scene, so it has to run while the game has none open: BeginScene
  // fails inside a scene, and that ends in the failure path below.
  const bool began = SUCCEEDED(device_->BeginScene());
  bool draws = began && apply_compositor_states(device_);
  IDirect3DTexture8* source =
      is_backdrop_profile(profile_) ? background_copy_.texture.get() : frame_copy_.texture.get();
  if (draws) draws = run_composite_draws(source);
  if (began && FAILED(device_->EndScene())) draws = false;

  bool target_restored = false;
  // Each restoration step is tried even if an earlier one or the draws failed. The viewport comes
  // last, so that neither the target change nor the state block can leave a different one in
  // place.
  if (SUCCEEDED(device_->SetTexture(0, nullptr)))
    target_restored = SUCCEEDED(device_->SetRenderTarget(target.get(), depth.get()));
  const bool state_restored = SUCCEEDED(device_->ApplyStateBlock(block));
  const bool viewport_restored = SUCCEEDED(device_->SetViewport(&viewport));
  device_->DeleteStateBlock(block);
  if (draws && target_restored && state_restored && viewport_restored) return true;

  // Reached when a draw or a restoration step failed. The result of this copy is only logged; the
  // compositor is disabled either way.
  const HRESULT recovery = device_->CopyRects(frame_copy_.surface.get(), nullptr, 0, backbuffer_.get(), nullptr);
  log_message(LogLevel::Error,
              "Artwork failure: draws=%d target_restore=%d state_restore=%d viewport_restore=%d recovery=0x%08lx",
              draws, target_restored, state_restored, viewport_restored, static_cast<unsigned long>(recovery));
  disable_compositor("compositing or state restoration failed");
  return false;
}

}  // namespace vorla::artwork

#pragma once
// The per-device artwork compositor: keeps the game's menu, comic and
// loading artwork at the aspect of a sharp canvas centred in a wider back
// buffer. Each draw is classified by its projection; a frame whose draws
// all belong to one recognised scene is corrected (projections adjusted
// around each draw, then the finished frame composited with blurred sides),
// any other frame is presented as the game drew it. When the artwork pack
// replaced the frame's artwork, the rest of its scene is drawn in a centred
// 16:9 viewport instead and nothing is composited.
//
// One is embedded in each device proxy and works on the inner device, so
// the proxy's hooks never see its own calls. Every entry point except the
// reset and the release does nothing on another thread than the one that
// made it. Any failure switches it off until the next reset.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

#include "runtime/artwork/device/artwork_entries.h"
#include "runtime/artwork/device/artwork_scene.h"

namespace vorla::artwork {

// A render-target texture with its level-0 surface.
struct RenderTexture {
  OwnedTexture texture;
  OwnedSurface surface;
  bool exists() const { return texture && surface; }
  void release() {
    surface.reset();
    texture.reset();
  }
};

// A one-level render-target texture of the format in the default pool;
// false (and the pair empty) when it cannot be made.
bool create_render_texture(IDirect3DDevice8* device, RenderTexture& pair, uint32_t width, uint32_t height,
                           D3DFORMAT format);
// The fixed-function state of the composite's quads (additive blending
// when blending is switched on).
bool apply_compositor_states(IDirect3DDevice8* device);
// Renders into `surface` over its whole `width` x `height`, no depth.
bool bind_compositor_target(IDirect3DDevice8* device, IDirect3DSurface8* surface, uint32_t width, uint32_t height);
// The backdrop in one indexed draw; success without drawing when empty.
HRESULT draw_backdrop_geometry(const BackdropGeometry& geometry, IDirect3DDevice8* device,
                               IDirect3DTexture8* texture);

class ArtworkCompositor {
 public:
  ArtworkCompositor(IDirect3DDevice8* device, bool enabled);
  ArtworkCompositor(const ArtworkCompositor&) = delete;
  ArtworkCompositor& operator=(const ArtworkCompositor&) = delete;

  void before_draw(uint32_t primitive_type, uint32_t primitive_count, uint32_t vertex_count);
  void after_draw(HRESULT result, uint32_t primitive_type, uint32_t primitive_count, uint32_t vertex_count,
                  uint32_t minimum_vertex_index, const void* vertex_data, uint32_t vertex_stride);
  void on_begin_scene();
  // True when this frame's correction was committed.
  bool on_present(bool full_frame);
  void reset_device_resources();
  // Once, after the inner device has been released.
  void release();

  uint32_t owner_thread() const { return owner_thread_; }
  // The proxy marks the scene after the inner BeginScene and EndScene
  // succeeded on the owner thread; the end also disarms the canvas viewport.
  void mark_scene_begun();
  void mark_scene_ended();
  // A correction is active while a recognised scene is reported.
  bool correction_active() const { return logged_profile_ != 0; }
  float presentation_aspect() const { return presentation_aspect_; }

 private:
  // The draw state the corrections depend on.
  struct DrawState {
    D3DMATRIX projection;
    D3DVIEWPORT8 viewport;
    DWORD vertex_shader;
    DWORD pixel_shader;
    bool on_backbuffer;
  };

  bool on_owner_thread() const;
  void disable_compositor(const char* reason);
  bool read_draw_state(DrawState& state) const;
  bool full_viewport(const D3DVIEWPORT8& viewport) const;
  ArtworkProfile classify(const DrawState& state) const;
  // The artwork quad (blending off, 1024 x 512) or the loading bar
  // (blending on, 256 x 4).
  bool is_textured_quad(bool blended, uint32_t width, uint32_t height, uint32_t primitive_type,
                        uint32_t primitive_count, uint32_t vertex_count) const;
  bool fetch_backbuffer();
  void before_presented_draw(uint32_t primitive_type, uint32_t primitive_count, uint32_t vertex_count);
  void before_corrected_draw(uint32_t primitive_type, uint32_t primitive_count, uint32_t vertex_count);
  bool set_projection(const D3DMATRIX& changed);
  bool commit_artwork_frame();
  void capture_background();

  // The frame composite.
  bool ensure_compositor_surfaces();
  bool composite_artwork_frame();
  bool rebuild_backdrop();
  bool run_composite_draws(IDirect3DTexture8* source);
  void release_surfaces();

  IDirect3DDevice8* device_;
  uint32_t owner_thread_;
  bool enabled_;
  bool disabled_ = false;
  bool frame_mixed_ = false;
  bool background_captured_ = false;
  bool in_scene_ = false;
  bool committed_ = false;
  bool projection_changed_ = false;
  bool presentation_active_ = false;
  bool canvas_viewport_armed_ = false;
  bool viewport_changed_ = false;
  D3DVIEWPORT8 saved_viewport_{};
  ArtworkPackHolder pack_;
  D3DMATRIX saved_projection_{};
  float sharp_aspect_ = 4.0f / 3.0f;
  float presentation_aspect_ = 4.0f / 3.0f;
  float geometry_aspect_ = 0.0f;
  uint32_t scene_draws_ = 0;
  uint32_t backbuffer_width_ = 0;
  uint32_t backbuffer_height_ = 0;
  ArtworkProfile profile_ = kProfileUnknown;
  int32_t logged_profile_ = 0;
  OwnedSurface backbuffer_;
  RenderTexture frame_copy_;
  RenderTexture background_copy_;
  RenderTexture blur_a_;
  RenderTexture blur_b_;
  BackdropGeometry backdrop_;
};

}  // namespace vorla::artwork

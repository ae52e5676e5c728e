#pragma once
// The per-device artwork compositor: corrects the aspect of the game's menu,
// comic and loading artwork. One is embedded in each device proxy and works
// on the inner device; every entry point except the reset and the release
// does nothing on another thread than the one that made it.
//
// A placeholder for now: no scene is recognised and every frame passes as the
// game drew it (see artwork_compositor.cpp).

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

namespace vorla::artwork {

class ArtworkCompositor {
 public:
  ArtworkCompositor(IDirect3DDevice8* device, bool enabled);
  ArtworkCompositor(const ArtworkCompositor&) = delete;
  ArtworkCompositor& operator=(const ArtworkCompositor&) = delete;

  void before_draw(uint32_t primitive_type, uint32_t primitive_count, uint32_t vertex_count);
  void after_draw(HRESULT result, uint32_t primitive_type, uint32_t primitive_count,
                  uint32_t vertex_count, uint32_t minimum_vertex_index, const void* vertex_data,
                  uint32_t vertex_stride);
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
  IDirect3DDevice8* device_;
  uint32_t owner_thread_;
  bool enabled_;
  bool in_scene_ = false;
  bool canvas_viewport_armed_ = false;
  int32_t logged_profile_ = 0;
  float presentation_aspect_ = 4.0f / 3.0f;
};

}  // namespace vorla::artwork

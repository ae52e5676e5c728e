// Until the artwork pack and the frame composite are part of the runtime the
// compositor recognises no scene, so every frame is presented as the game
// drew it.

#include "runtime/artwork/device/artwork_compositor.h"

namespace vorla::artwork {

ArtworkCompositor::ArtworkCompositor(IDirect3DDevice8* device, bool enabled)
    : device_(device), owner_thread_(GetCurrentThreadId()), enabled_(enabled) {}

void ArtworkCompositor::before_draw(uint32_t, uint32_t, uint32_t) {}
void ArtworkCompositor::after_draw(HRESULT, uint32_t, uint32_t, uint32_t, uint32_t, const void*,
                                   uint32_t) {}
void ArtworkCompositor::on_begin_scene() {}
void ArtworkCompositor::mark_scene_begun() { in_scene_ = true; }
void ArtworkCompositor::mark_scene_ended() {
  in_scene_ = false;
  canvas_viewport_armed_ = false;
}
bool ArtworkCompositor::on_present(bool) { return false; }
void ArtworkCompositor::reset_device_resources() {}
void ArtworkCompositor::release() {}

}  // namespace vorla::artwork

// This build carries no artwork pack and no frame composite: the compositor
// recognises no scene, so every frame is presented as the game drew it.

#include "runtime/artwork/device/artwork_compositor.h"

namespace vorla::artwork {

ArtworkCompositor::ArtworkCompositor(IDirect3DDevice8* device, bool enabled)
    : device_(device), owner_thread_(GetCurrentThreadId()), enabled_(enabled) {}

void ArtworkCompositor::before_draw(uint32_t, uint32_t, uint32_t) {}
void ArtworkCompositor::after_draw(HRESULT, uint32_t, uint32_t, uint32_t, uint32_t, const void*,
                                   uint32_t) {}
void ArtworkCompositor::on_begin_scene() {}
bool ArtworkCompositor::on_present(bool) { return false; }
void ArtworkCompositor::reset_device_resources() {}
void ArtworkCompositor::release() {}

}  // namespace vorla::artwork

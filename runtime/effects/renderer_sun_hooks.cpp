// The renderer members owned by the sun-shadow subsystem.
//
// The effect is not built yet: no receiver surface exists, no native receiver
// scope opens and the Sun pools stay empty, so every hook answers as a
// renderer whose sun shadows are off.

#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

bool PrimitiveRenderer::prepare_legacy_receiver_sidecar(const receiver::ShaderReceiverUniforms&, const Constants&,
                                                        const DrawStateA&, uint32_t, bool) {
  return false;
}

bool PrimitiveRenderer::receiver_surface_current() const { return false; }

void PrimitiveRenderer::count_receiver_draw(const DrawStateA&) {}

bool PrimitiveRenderer::note_depth_mutation(const char*) { return true; }

bool PrimitiveRenderer::receiver_capture_valid(const std::shared_ptr<NativeReceiverSurface>&) const { return false; }

bool PrimitiveRenderer::receiver_surface_matches(const std::shared_ptr<NativeReceiverSurface>&) const {
  return false;
}

void PrimitiveRenderer::release_sun_forward_pool() {}

void PrimitiveRenderer::release_model_shadow_pool() {}

void PrimitiveRenderer::note_native_receiver_attachment_change() {}

}  // namespace vorla::vk

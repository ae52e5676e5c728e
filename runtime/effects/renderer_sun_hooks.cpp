// The renderer members owned by the sun-shadow subsystem.
//
// No receiver surface exists yet and no native receiver scope opens, so
// those hooks answer as a renderer whose sun shadows are off. Forward sun
// and the model shadow live in sun/sun_forward*.cpp and
// sun/native_model_shadow.cpp.

#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/effects/sun/sun_effect_requests.h"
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

bool PrimitiveRenderer::open_native_receiver_scope(const ReceiverRequest&, const ir::ReceiverCamera&,
                                                   const std::array<float, 16>&, uint64_t) {
  return false;
}

bool PrimitiveRenderer::invalidate_receiver_auxiliary() { return false; }

std::shared_ptr<PrimitiveRenderer::NativeReceiverSurface> PrimitiveRenderer::create_native_receiver_surface() {
  return nullptr;
}

uint64_t PrimitiveRenderer::receiver_surface_identity() const { return 0; }

bool PrimitiveRenderer::receiver_surface_accepts(const ReceiverAcceptance&) const { return false; }

void PrimitiveRenderer::note_native_receiver_attachment_change() {}

bool PrimitiveRenderer::retain_effect_context(const std::shared_ptr<void>&) { return false; }

bool PrimitiveRenderer::run_sun_live_with_maps(const SunLiveRequest&) { return false; }

bool PrimitiveRenderer::run_sun_live_on_receiver(const SunLiveRequest&) { return false; }

bool PrimitiveRenderer::run_sun_live_pass_local(const SunLiveRequest&) { return false; }

}  // namespace vorla::vk

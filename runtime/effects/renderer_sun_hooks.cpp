// The renderer members owned by the sun-shadow subsystem.
//
// The sun maps and the receiver surface are built elsewhere; forward sun,
// model shadows and the live pass are not made yet, so those hooks answer
// as a renderer whose sun shadows are off.

#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

void PrimitiveRenderer::release_sun_forward_pool() {}

void PrimitiveRenderer::release_model_shadow_pool() {}

std::shared_ptr<PrimitiveRenderer::SunForwardContext> PrimitiveRenderer::prepare_sun_forward(
    const SunForwardRequest&) {
  return nullptr;
}

std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::draw_sun_forward_native(
    const std::shared_ptr<ShaderProgram23>&, const SunForwardContext&) {
  return nullptr;
}

uint32_t PrimitiveRenderer::retain_sun_forward_context(const SunForwardDraw&) { return 1; }

bool PrimitiveRenderer::retain_effect_context(const std::shared_ptr<void>&) { return false; }

std::shared_ptr<PrimitiveRenderer::NativeModelShadowContext> PrimitiveRenderer::record_native_model_shadow(
    const ModelShadowRequest&) {
  return nullptr;
}

bool PrimitiveRenderer::run_sun_live_with_maps(const SunLiveRequest&) { return false; }

bool PrimitiveRenderer::run_sun_live_on_receiver(const SunLiveRequest&) { return false; }

bool PrimitiveRenderer::run_sun_live_pass_local(const SunLiveRequest&) { return false; }

}  // namespace vorla::vk

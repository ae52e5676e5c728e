// The renderer members owned by the ambient-occlusion subsystem.
//
// The effect is not built yet: every hook answers as a renderer whose
// ambient occlusion is off. No draw is deferred, so the deferred queue stays
// empty and every replay or flush has nothing to do.

#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

bool PrimitiveRenderer::enter_effect_scope(uint8_t, const ir::AmbientOcclusionFrame*, uint8_t) { return true; }

bool PrimitiveRenderer::compose_gtao(const ir::AmbientOcclusionFrame&, float, const float*, uint32_t, uint32_t) {
  return false;
}

bool PrimitiveRenderer::replay_deferred_effects(uint8_t, const char*) { return true; }

bool PrimitiveRenderer::flush_deferred_effects_for_image(const std::shared_ptr<ImageResource>&, const char*) {
  return true;
}

bool PrimitiveRenderer::gtao_draw_deferrable(const Constants&, const DrawStateA&,
                                             const std::optional<PixelStage>&) const {
  return false;
}

bool PrimitiveRenderer::gtao_deferral_active() const { return false; }

bool PrimitiveRenderer::check_gtao_draw_ordering(const Constants&, const DrawStateA&,
                                                 const std::optional<PixelStage>&) {
  return true;
}

// The replay variant of a legacy pixel program is compiled by the effect;
// without it only fixed draws have a replay module.
VkShaderModule PrimitiveRenderer::compile_deferred_pixel_variant(const std::optional<PixelStage>& pixel) {
  return pixel ? VK_NULL_HANDLE : effect_fragment_;
}

void PrimitiveRenderer::enable_gtao_sampled_depth(ImageDescription&) const {}

}  // namespace vorla::vk

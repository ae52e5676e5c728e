// The renderer members of the worker and program effects. No effect object
// is installed in this system yet: the metadata is kept for the effect that
// will read it, and the snapshot and the program draw answer false.

#include "runtime/ir/effect_command.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

void PrimitiveRenderer::set_worker_effect_metadata(const ir::EffectMetadata& metadata) {
  if (!worker_effect_metadata_) worker_effect_metadata_ = std::make_shared<ir::EffectMetadata>();
  *worker_effect_metadata_ = metadata;
}

bool PrimitiveRenderer::snapshot_worker_sun_depth(uint64_t) { return false; }

bool PrimitiveRenderer::draw_program_effect(const Shader23DrawRequest&, const ir::EffectMetadata&) { return false; }

}  // namespace vorla::vk

/*
 * Saves the attachment binding and target size on construction and writes them back once, by an
 * explicit call or in the destructor.
 */
#include "runtime/effects/sun/sun_target_restore.h"

namespace vorla::vk {

PrimitiveRenderer::SunTargetRestore::SunTargetRestore(PrimitiveRenderer& renderer)
    : renderer_(renderer),
      binding_(renderer.current_binding_),
      width_(renderer.target_width_),
      height_(renderer.target_height_) {}

PrimitiveRenderer::SunTargetRestore::~SunTargetRestore() {
  if (!restored_) restore();
}

void PrimitiveRenderer::SunTargetRestore::restore() {
  // The pass still open belongs to the sun target, so it ends before the binding changes.
  renderer_.end_render_pass();
  renderer_.current_binding_ = binding_;
  renderer_.target_width_ = width_;
  renderer_.target_height_ = height_;
  renderer_.active_frame().dynamic_state = DynamicStateCache{};
  restored_ = true;
}

}  // namespace vorla::vk

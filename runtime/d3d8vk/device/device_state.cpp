// The device's fixed-function state: defaults and Reset's share.

#include <windows.h>

#include "runtime/d3d8vk/device/primitive_device_object.h"

namespace vorla::vk {

void PrimitiveDevice::release_fixed_bindings() {
  for (StreamBinding& stream : streams_) stream = StreamBinding{};
  indices_ = IndexBinding{};
  for (InternalRef<TextureResource>& texture : textures_) texture.reset();
}

void PrimitiveDevice::reset_fixed_state() {
  release_fixed_bindings();
  draw_state_ = default_draw_state(present_params_.EnableAutoDepthStencil != FALSE);
  fixed_states_ = FixedRenderStates{};
  fixed_states_.software_vertex_processing =
      (creation_params_.BehaviorFlags & D3DCREATE_SOFTWARE_VERTEXPROCESSING) != 0 ? 1 : 0;
  lighting_ = LightingState{};
  fog_ = FogStates{};
  clip_planes_ = {};
  viewport_ = D3DVIEWPORT8{0, 0, target_width_, target_height_, 0.0f, 1.0f};
  world_ = view_ = projection_ = identity_matrix();
  texture_matrices_.fill(identity_matrix());
  stage_states_ = default_stage_states();
}

}  // namespace vorla::vk

// Sampler keys.

#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

void PrimitiveRenderer::init_sampler_keys(SamplerKey* keys, size_t count) {
  for (size_t i = 0; i < count; ++i) keys[i] = SamplerKey{};
}

}  // namespace vorla::vk

// Pixel programs of the fixed-function fragment template.

#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// Until the fixed pixel programs are built every fixed draw uses the
// renderer's stored fixed fragment module, so no variant program is made.
std::shared_ptr<PrimitiveRenderer::PixelProgram> PrimitiveRenderer::create_fixed_pixel_program(uint8_t, uint8_t,
                                                                                              uint8_t) {
  return {};
}

}  // namespace vorla::vk

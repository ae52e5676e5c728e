// Frame slots.

#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// Member initialisers give the slot's defaults: empty buffers and caches,
// the last uploaded constant blocks at their defaults with no offset, and
// the eight residency records at geometry (1, 1, 0, 0).
PrimitiveRenderer::FrameContext::FrameContext() = default;

}  // namespace vorla::vk

// The untyped effect context retention of the sun-shadow subsystem.
//
// The sun maps, the receiver surface, forward sun, the model shadow and the
// live pass are built elsewhere; contexts are retained only through the
// typed overload, so the untyped one answers as a renderer whose sun
// shadows are off.

#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

bool PrimitiveRenderer::retain_effect_context(const std::shared_ptr<void>&) { return false; }

}  // namespace vorla::vk

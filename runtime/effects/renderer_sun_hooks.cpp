// The renderer members owned by the sun-shadow subsystem.
//
// The sun maps, the receiver surface, forward sun and the model shadow are
// built elsewhere; the live pass is not made yet, so its hooks answer as a
// renderer whose sun shadows are off.

#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

bool PrimitiveRenderer::retain_effect_context(const std::shared_ptr<void>&) { return false; }

bool PrimitiveRenderer::run_sun_live_with_maps(const SunLiveRequest&) { return false; }

bool PrimitiveRenderer::run_sun_live_on_receiver(const SunLiveRequest&) { return false; }

bool PrimitiveRenderer::run_sun_live_pass_local(const SunLiveRequest&) { return false; }

}  // namespace vorla::vk

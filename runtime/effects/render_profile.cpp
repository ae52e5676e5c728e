// Until ambient occlusion is part of the runtime there is no render profile:
// the Vulkan device then runs without the pass.

#include "runtime/effects/render_profile.h"

namespace vorla::games::mp2 {

std::unique_ptr<vk::RenderProfile> make_render_profile() { return nullptr; }

}  // namespace vorla::games::mp2

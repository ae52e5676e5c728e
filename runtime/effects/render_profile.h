#pragma once
// The game's render profile, which the Vulkan device consults around every
// draw, clear, target change, EndScene and Present to drive ambient
// occlusion; the startup description carries its factory.

#include <memory>

#include "runtime/effects/render_profile_interface.h"

namespace vorla::games::mp2 {

// A new render profile; null when it cannot be allocated, and the device
// then runs without ambient occlusion.
std::unique_ptr<vk::RenderProfile> make_render_profile();

}  // namespace vorla::games::mp2

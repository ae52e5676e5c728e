#pragma once
// The game's render profile, which the Vulkan device uses for the ambient
// occlusion pass; the startup description carries its factory.
//
// A placeholder for now: no profile is made (see render_profile.cpp).

#include <memory>

#include "runtime/effects/render_profile_interface.h"

namespace vorla::games::mp2 {

// A new render profile; null when none can be made.
std::unique_ptr<vk::RenderProfile> make_render_profile();

}  // namespace vorla::games::mp2

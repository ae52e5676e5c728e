#pragma once
// The game's render profile, which the Vulkan device uses for the ambient
// occlusion pass; the startup description carries its factory.
//
// A placeholder for now: no profile is made (see render_profile.cpp).

#include <memory>

namespace vorla::games::mp2 {

class Profile;

// A new render profile; null when none can be made.
std::shared_ptr<Profile> make_render_profile();

}  // namespace vorla::games::mp2

/*
 * Allocates the concrete Profile with the non-throwing new, so a failed allocation yields null.
 */
#include "runtime/effects/render_profile.h"

#include <new>

#include "runtime/effects/mp2_profile.h"

namespace vorla::games::mp2 {

std::unique_ptr<vk::RenderProfile> make_render_profile() {
  return std::unique_ptr<vk::RenderProfile>(new (std::nothrow) Profile());
}

}  // namespace vorla::games::mp2

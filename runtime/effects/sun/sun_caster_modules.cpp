/*
 * Embeds the caster vertex and fragment shaders as SPIR-V words and exposes each as a read-only,
 * non-owning view.
 */
#include "runtime/effects/sun/sun_caster_modules.h"

namespace vorla::vk::sun {
namespace {
#include "sun_caster_vertex.spv.inc"
#include "sun_caster_fragment.spv.inc"
}  // namespace

std::span<const uint32_t> sun_caster_vertex_words() { return k_sun_caster_vertex; }
std::span<const uint32_t> sun_caster_fragment_words() { return k_sun_caster_fragment; }

}  // namespace vorla::vk::sun

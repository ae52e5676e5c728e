#pragma once
// The sun caster's SPIR-V 1.0 modules, compiled from resources/shaders when
// the runtime is built.

#include <cstdint>
#include <span>

namespace vorla::vk::sun {

std::span<const uint32_t> sun_caster_vertex_words();
std::span<const uint32_t> sun_caster_fragment_words();

}  // namespace vorla::vk::sun

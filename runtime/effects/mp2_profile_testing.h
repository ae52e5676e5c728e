#pragma once
// Test seams: let tests hand the render profile tables of shaders and
// textures they made, in place of the game's. Compiled into test builds only.

#include <cstddef>

#include "runtime/effects/mp2_profile.h"

namespace vorla::games::mp2 {

// The rows must outlive their use; null restores the game's table. At most
// 32 crosshair rows.
void set_vertex_shader_digests_for_testing(const VertexShaderDigest* rows, size_t count);
void set_crosshair_digests_for_testing(const CrosshairDigest* rows, size_t count);

}  // namespace vorla::games::mp2

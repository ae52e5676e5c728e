#pragma once
// What a Vulkan device asks of its renderer: the largest images, the
// framebuffer, the formats and the sample counts the game's presentation
// parameters and the device's reported capabilities imply.

#include <d3d8.h>

#include "runtime/d3d8vk/bridge/bridge_records.h"

namespace vorla::startup {

// Fills `out` (in the layout of the renderer's capabilities) and returns it.
vk::irbridge::RendererCapabilities& make_renderer_requirement(vk::irbridge::RendererCapabilities& out,
                                                              const D3DCAPS8& caps,
                                                              const D3DPRESENT_PARAMETERS& parameters);

}  // namespace vorla::startup

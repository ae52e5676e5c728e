#pragma once
// What one presentation step achieved, as the renderer acts on it.

#include <cstdint>

namespace vorla {

enum class PresentStatus : int32_t {
  Presented = 0,    // or, from swapchain preparation: the generation is ready
  Retry = 1,        // nothing presented this time; try again next frame
  Rebuild = 2,      // the swapchain must be rebuilt
  SurfaceLost = 3,  // also: the window's client area cannot be read
  DeviceLost = 4,
  Failed = 5,
};

}  // namespace vorla

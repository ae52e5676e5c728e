#pragma once
// The size rule of the scene depth winner's R8 target: plain arithmetic,
// built and tested on the host too.

#include <cstdint>

namespace vorla::vk {

// Pixels (and bytes: one a pixel) a winner target may hold.
inline constexpr uint64_t kDepthWinnerPixelBudget = 0x4000000;

// Whether a winner target of width x height may be made on a device whose
// R8 images reach max_width x max_height: non-empty, within the device's
// extent and within the pixel budget.
bool depth_winner_extent_allowed(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height);

}  // namespace vorla::vk

/*
 * Checks a winner target's size, multiplying in 64 bits so that large extents cannot wrap past the
 * budget.
 */
#include "runtime/vk/depth_winner_rules.h"

namespace vorla::vk {

bool depth_winner_extent_allowed(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height) {
  return width != 0 && height != 0 && width <= max_width && height <= max_height &&
         uint64_t{width} * height <= kDepthWinnerPixelBudget;
}

}  // namespace vorla::vk

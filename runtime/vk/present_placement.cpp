/*
 * Computes where a render image sits in the output, tests whether bars remain, and swaps channel
 * order in captured pixels. The functions keep no state.
 */
#include "runtime/vk/present_placement.h"

#include <algorithm>
#include <utility>

namespace vorla::vk {

PlacementRect place_render_image(uint32_t render_width, uint32_t render_height, uint32_t output_width,
                                 uint32_t output_height, bool preserve_aspect) {
  PlacementRect rect{0, 0, output_width, output_height};
  if (!preserve_aspect || output_width == 0 || output_height == 0 || render_width == 0 || render_height == 0) {
    return rect;
  }
  // Both products fit 64 bits; the quotient never exceeds the output side it
  // is compared against, so it fits 32 bits again.
  const uint64_t wide = uint64_t{output_width} * render_height;
  const uint64_t tall = uint64_t{output_height} * render_width;
  // Cross-multiplying compares aspects without rounding. For 1920x1080 into 1280x1024, 1382400 is
  // below 1966080, so the width fills 1280, the height is 1382400 / 1920 = 720 and y is 152.
  if (wide >= tall) {
    rect.height = output_height;
    // An extremely narrow image would otherwise round to zero width.
    rect.width = static_cast<uint32_t>(std::max<uint64_t>(1, tall / render_height));
  } else {
    rect.width = output_width;
    rect.height = static_cast<uint32_t>(std::max<uint64_t>(1, wide / render_width));
  }
  rect.x = static_cast<int32_t>((output_width - rect.width) / 2);
  rect.y = static_cast<int32_t>((output_height - rect.height) / 2);
  return rect;
}

bool covers_output(const PlacementRect& rect, uint32_t output_width, uint32_t output_height) {
  // Widened to 64 bits so that offset plus size cannot wrap.
  return rect.x <= 0 && rect.y <= 0 && int64_t{rect.x} + rect.width >= output_width &&
         int64_t{rect.y} + rect.height >= output_height;
}

void swap_red_blue(uint8_t* pixels, size_t bytes) {
  // Trailing bytes short of a whole pixel stay untouched.
  for (size_t at = 0; at + 4 <= bytes; at += 4) std::swap(pixels[at], pixels[at + 2]);
}

}  // namespace vorla::vk

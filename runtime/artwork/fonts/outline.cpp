/*
 * Turns a glyph's coverage plane into a coloured raster with a black rim. One step lists weighted
 * neighbour offsets for a rim width; the other takes that list and derives each pixel's alpha from
 * its strongest weighted neighbour and its colour from its own coverage. No state is kept between
 * calls.
 */
#include "runtime/artwork/fonts/outline.h"

#include <algorithm>
#include <cmath>

namespace vorla::artwork {

int32_t outline_radius(float width) { return static_cast<int32_t>(std::ceil(width)); }

std::vector<OutlineTap> outline_kernel(float width) {
  const int32_t radius = outline_radius(width);
  std::vector<OutlineTap> kernel;
  for (int32_t dy = -radius; dy <= radius; ++dy) {
    for (int32_t dx = -radius; dx <= radius; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const float distance = std::sqrt(static_cast<float>(dx * dx + dy * dy));
      // At width 1.5 the offset (1, 0) has full weight, (2, 0) gets 1.5 + 1 - 2 = 0.5, and (2, 2)
      // at distance 2.83 falls to 0.
      const float weight = std::clamp(width + 1.0f - distance, 0.0f, 1.0f);
      if (weight > 0.0f) kernel.push_back(OutlineTap{dx, dy, weight});
    }
  }
  return kernel;
}

std::vector<uint32_t> composite_outline(const std::vector<uint8_t>& coverage, uint32_t width,
                                        uint32_t height, const std::vector<OutlineTap>& kernel,
                                        uint32_t fill_rgb) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 0);
  const auto at = [&](int64_t x, int64_t y) -> float {
    // A tap left of column 0 or above row 0 wraps in unsigned arithmetic to a huge index, which
    // the upper bounds turn into 0.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0.0f;
    return coverage[static_cast<size_t>(y) * width + static_cast<size_t>(x)];
  };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const float z = at(x, y);
      float d = z;
      for (const OutlineTap& tap : kernel) d = std::max(d, z + (at(x + tap.dx, y + tap.dy) - z) * tap.weight);
      const uint32_t alpha = static_cast<uint32_t>(std::lround(d));
      if (alpha == 0) continue;
      // The body keeps the fill colour in proportion to its own coverage;
      // what the outline adds beyond it is black.
      uint32_t pixel = alpha << 24;
      // A white fill with z 100 and d 255 gives 255 * 100 / 255 = 100 per channel. A nonzero alpha
      // means d is at least 0.5, so the division is defined.
      for (int shift = 0; shift <= 16; shift += 8) {
        const float fill = static_cast<float>((fill_rgb >> shift) & 0xFF);
        pixel |= std::min<uint32_t>(255, static_cast<uint32_t>(std::lround(fill * z / d))) << shift;
      }
      pixels[static_cast<size_t>(y) * width + x] = pixel;
    }
  }
  return pixels;
}

}  // namespace vorla::artwork

#pragma once
// Straight-alpha artwork (text layers, glyph rasters) as it shows over an
// opaque backdrop, for comparison with a reference picture.

#include <cstdint>
#include <span>

#include "samples/common/image.h"

namespace vorla::artwork::test {

// A `width` x `height` picture of `backdrop` with the `source_width`-wide
// pixels placed at (x, y), each blended by its own alpha.
inline demo::Image shown_over(std::span<const uint32_t> pixels, uint32_t source_width, uint32_t x, uint32_t y,
                              uint32_t width, uint32_t height, uint32_t backdrop) {
  demo::Image picture{width, height, std::vector<uint32_t>(static_cast<size_t>(width) * height, backdrop)};
  if (source_width == 0) return picture;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t px = x + static_cast<uint32_t>(i % source_width);
    const uint32_t py = y + static_cast<uint32_t>(i / source_width);
    if (px >= width || py >= height) continue;
    uint32_t& out = picture.pixels[static_cast<size_t>(py) * width + px];
    const uint32_t alpha = pixels[i] >> 24;
    uint32_t blended = 0xFF000000u;
    for (const int shift : {0, 8, 16}) {
      const uint32_t over = (pixels[i] >> shift) & 0xFF;
      const uint32_t under = (out >> shift) & 0xFF;
      blended |= ((over * alpha + under * (255 - alpha) + 127) / 255) << shift;
    }
    out = blended;
  }
  return picture;
}

}  // namespace vorla::artwork::test

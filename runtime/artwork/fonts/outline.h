#pragma once
// The black outline drawn around every glyph of a set: the kernel of
// weighted offsets and the composite of a coverage plane with it. Free of
// platform headers.

#include <cstdint>
#include <vector>

namespace vorla::artwork {

struct OutlineTap {
  int32_t dx;
  int32_t dy;
  float weight;  // in (0, 1]
};

// R = ceil(width); every offset within the (2R+1)^2 square, rows outer,
// weighted (width + 1 - distance) clamped to 0..1; zero weights and the
// centre dropped. Empty for width 0.
std::vector<OutlineTap> outline_kernel(float width);

// The outline radius R for a width.
int32_t outline_radius(float width);

// 0xAARRGGBB pixels of a `width` x `height` coverage plane: the glyph body
// in `fill_rgb` (0x00RRGGBB), the outline black, straight alpha.
std::vector<uint32_t> composite_outline(const std::vector<uint8_t>& coverage, uint32_t width,
                                        uint32_t height, const std::vector<OutlineTap>& kernel,
                                        uint32_t fill_rgb);

}  // namespace vorla::artwork

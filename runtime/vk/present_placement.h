#pragma once
// Where the render image lands in a swapchain image, and the byte order of a
// captured frame. Plain arithmetic, free of Vulkan and Windows types.

#include <cstddef>
#include <cstdint>

namespace vorla::vk {

struct PlacementRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PlacementRect&) const = default;
};

// The whole output, or with `preserve_aspect` the largest rectangle of the
// render image's aspect that fits, centred (offsets rounded down). Render
// width and height must be non-zero; a zero output yields the whole (empty) output.
PlacementRect place_render_image(uint32_t render_width, uint32_t render_height, uint32_t output_width,
                                 uint32_t output_height, bool preserve_aspect);

// True when the rectangle leaves no bar of the output uncovered.
bool covers_output(const PlacementRect& rect, uint32_t output_width, uint32_t output_height);

// Exchanges the first and third byte of every whole 4-byte pixel, turning
// red-green-blue-alpha into blue-green-red-alpha and back.
void swap_red_blue(uint8_t* pixels, size_t bytes);

}  // namespace vorla::vk

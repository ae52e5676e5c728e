#pragma once
// A frame as read back: rows top to bottom, each pixel 0xAARRGGBB (in memory
// the bytes B, G, R, A), alpha always opaque.

#include <cstdint>
#include <vector>

namespace vorla::demo {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

}  // namespace vorla::demo

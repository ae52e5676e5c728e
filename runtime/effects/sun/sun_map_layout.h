#pragma once
// How the depth maps of one to four sun cascades are placed in images: one
// atlas of two columns when it fits the size and byte limits, otherwise one
// image per cascade.

#include <cstdint>

namespace vorla::vk::sun {

inline constexpr uint32_t kMaxSunMapSize = 4096;

struct SunMapPlacement {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t resolution = 0;
};

struct SunMapLayout {
  bool atlas = false;
  uint32_t width = 0;  // the atlas size; 0 for separate images
  uint32_t height = 0;
  uint32_t count = 0;
  uint64_t bytes = 0;  // at 4 bytes per texel
  SunMapPlacement placements[4] = {};
};

// Layout modes: 0 atlas when it fits, 1 separate images, 2 atlas required.
enum SunMapLayoutMode : uint8_t { kSunAtlasWhenFits = 0, kSunSeparateMaps = 1, kSunAtlasRequired = 2 };

// Fills `layout` for `count` maps of the given sizes (1 to 4096 each);
// false, with `layout` cleared, when no layout fits the mode and budget.
bool plan_sun_map_layout(const uint32_t* sizes, uint32_t count, uint8_t mode, uint64_t budget, SunMapLayout& layout);

// Whether a storage made for `made` serves `wanted`: same placement shape
// and the same size for every cascade.
bool sun_map_layout_matches(const SunMapLayout& made, const SunMapLayout& wanted);

}  // namespace vorla::vk::sun

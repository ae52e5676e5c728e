/*
 * Chooses between one atlas and separate images for a set of cascade maps, and tells whether
 * images made for one plan can serve another. The pool plans first, then compares the plan with
 * the storages it holds.
 */
#include "runtime/effects/sun/sun_map_layout.h"

#include <algorithm>

namespace vorla::vk::sun {

bool plan_sun_map_layout(const uint32_t* sizes, uint32_t count, uint8_t mode, uint64_t budget, SunMapLayout& layout) {
  layout = SunMapLayout{};
  if (sizes == nullptr || count < 1 || count > 4) return false;
  uint32_t largest = 0;
  uint64_t separate = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (sizes[i] < 1 || sizes[i] > kMaxSunMapSize) return false;
    largest = std::max(largest, sizes[i]);
    separate += uint64_t{sizes[i]} * sizes[i] * 4;
  }
  // Sizes 2048, 1024 and 1024 give two columns and two rows of 2048 cells: a 4096x4096 atlas of
  // 67,108,864 bytes, against 25,165,824 for separate maps.
  const uint32_t columns = count == 1 ? 1 : 2;
  const uint32_t rows = (count + columns - 1) / columns;
  const uint64_t width = uint64_t{columns} * largest;
  const uint64_t height = uint64_t{rows} * largest;
  const uint64_t atlas_bytes = width * height * 4;
  const bool fits = width <= kMaxSunMapSize && height <= kMaxSunMapSize && atlas_bytes <= budget;
  bool atlas = false;
  if (mode == kSunAtlasRequired) {
    if (!fits) return false;
    atlas = true;
  } else if (mode != kSunSeparateMaps) {
    atlas = fits;
  }
  const uint64_t bytes = atlas ? atlas_bytes : separate;
  // Separate maps must meet the budget as well; the atlas already has.
  if (bytes > budget) return false;
  layout.atlas = atlas;
  layout.count = count;
  layout.bytes = bytes;
  if (atlas) {
    layout.width = static_cast<uint32_t>(width);
    layout.height = static_cast<uint32_t>(height);
  }
  for (uint32_t i = 0; i < count; ++i) {
    layout.placements[i].resolution = sizes[i];
    if (atlas) {
      // Cells are as large as the largest map, so smaller maps leave part of theirs unused.
      layout.placements[i].x = (i % columns) * largest;
      layout.placements[i].y = (i / columns) * largest;
    }
  }
  return true;
}

bool sun_map_layout_matches(const SunMapLayout& made, const SunMapLayout& wanted) {
  if (made.atlas != wanted.atlas || made.width != wanted.width || made.height != wanted.height ||
      made.count != wanted.count)
    return false;
  for (uint32_t i = 0; i < made.count && i < 4; ++i) {
    // Offsets need no check, since they follow from the count and sizes.
    if (made.placements[i].resolution != wanted.placements[i].resolution) return false;
  }
  return true;
}

}  // namespace vorla::vk::sun

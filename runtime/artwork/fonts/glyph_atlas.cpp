/*
 * Builds one square image with the native bitmap in its top-left corner and two glyph sets packed
 * below it, along with the glyph metrics in native units. build_glyph_atlas tries sides from 512
 * upwards by doubling, pack_glyphs lays out the glyphs for each, and the first side that fits is
 * filled in. Texture coordinates are fractions of the native bitmap, not of the atlas, so glyphs
 * have v above 1 and need a texture matrix that scales them down.
 */
#include "runtime/artwork/fonts/glyph_set.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorla::artwork {
namespace {

constexpr uint32_t kFirstAtlasSize = 512;
// The literal 2s and 4s in pack_glyphs and the size test are this same padding, once and on both
// sides, and must change with it.
constexpr uint32_t kPadding = 2;  // around the native bitmap and each glyph

struct Placement {
  uint32_t x = 0;
  uint32_t y = 0;
  bool placed = false;
};

using SetPlacements = std::array<std::array<Placement, kGlyphSetSize>, 2>;

// Shelf packing of both sets in code order, the cursor continuing from set
// 0 into set 1; false when a glyph does not fit a square of `size`.
bool pack_glyphs(const std::array<const GlyphSet*, 2>& sets, uint32_t native_height, uint32_t size,
                 SetPlacements& placements) {
  // 64-bit positions keep the sums below from wrapping for any 32-bit glyph size.
  uint64_t x = kPadding;
  uint64_t y = static_cast<uint64_t>(native_height) + kPadding;
  uint64_t shelf = 0;
  for (size_t style = 0; style < 2; ++style) {
    for (uint32_t code = 0; code < kGlyphSetSize; ++code) {
      const GlyphRaster& glyph = (*sets[style])[code];
      placements[style][code] = Placement{};
      if (glyph.width == 0 || glyph.height == 0) continue;
      // Such a glyph would not fit even on a fresh shelf, and the wrap below would place it past
      // the edge.
      if (glyph.width + 4ull > size || glyph.height + 4ull > size) return false;
      // With side 512 and x = 480, a glyph 31 wide needs 513 pixels and so starts a new shelf. If
      // the tallest glyph on the old shelf was 20 high, y moves down by 24.
      if (x + glyph.width + 2 > size) {
        y += shelf + 4;
        x = kPadding;
        shelf = 0;
      }
      if (y + glyph.height + 2 > size) return false;
      placements[style][code] = Placement{static_cast<uint32_t>(x), static_cast<uint32_t>(y), true};
      x += glyph.width + 4ull;
      shelf = std::max<uint64_t>(shelf, glyph.height);
    }
  }
  return true;
}

// Checks no bounds; the rectangle must lie inside the target.
void copy_rows(const uint32_t* source, uint32_t width, uint32_t height, std::vector<uint32_t>& target,
               uint32_t target_width, uint32_t x, uint32_t y) {
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(target.data() + static_cast<size_t>(y + row) * target_width + x,
                source + static_cast<size_t>(row) * width, width * sizeof(uint32_t));
}

}  // namespace

bool build_glyph_atlas(const std::vector<uint32_t>& native_pixels, uint32_t native_width,
                       uint32_t native_height, const GlyphSet& style0, const GlyphSet& style1,
                       float pixel_scale, float baseline, uint32_t max_size, FontAtlas& atlas) {
  if (native_width == 0 || native_height == 0 ||
      native_pixels.size() != static_cast<size_t>(native_width) * native_height ||
      !std::isfinite(pixel_scale) || !(pixel_scale > 0) || !std::isfinite(baseline) ||
      max_size < kFirstAtlasSize)
    return false;
  const std::array<const GlyphSet*, 2> sets = {&style0, &style1};
  // The 64-bit counter cannot wrap while doubling, whatever max_size is.
  for (uint64_t size = kFirstAtlasSize; size <= max_size; size *= 2) {
    // A 512-pixel bitmap needs 514 with its padding, so it goes to side 1024.
    if (size < native_width + 2ull || size < native_height + 2ull) continue;
    const uint32_t side = static_cast<uint32_t>(size);
    SetPlacements placements;
    if (!pack_glyphs(sets, native_height, side, placements)) continue;

    FontAtlas built;
    built.width = side;
    built.height = side;
    built.native_width = native_width;
    built.native_height = native_height;
    for (size_t style = 0; style < 2; ++style) {
      const GlyphSet& set = *sets[style];
      bool kerned = false;
      for (uint32_t code = 0; code < kGlyphSetSize; ++code) {
        // Atlas pixels back to native units: an advance of 18 at scale 1.5 becomes 12.
        built.advances[style][code] = set[code].advance / pixel_scale;
        kerned = kerned || !set[code].kerning.empty();
      }
      // The table, with the left character as row and the right as column, exists only if the set
      // has kerning. Rows shorter than the full set leave the rest at 0.
      if (kerned) {
        built.kerning[style].assign(kGlyphSetSize * kGlyphSetSize, 0.0f);
        for (uint32_t left = 0; left < kGlyphSetSize; ++left)
          for (size_t right = 0; right < set[left].kerning.size(); ++right)
            built.kerning[style][left * kGlyphSetSize + right] = set[left].kerning[right] / pixel_scale;
      }
    }
    built.pixels.assign(static_cast<size_t>(side) * side, 0);
    copy_rows(native_pixels.data(), native_width, native_height, built.pixels, side, 0, 0);
    for (size_t style = 0; style < 2; ++style) {
      for (uint32_t code = 0; code < kGlyphSetSize; ++code) {
        const Placement& at = placements[style][code];
        if (!at.placed) continue;
        const GlyphRaster& raster = (*sets[style])[code];
        AtlasGlyph& glyph = built.glyphs[style][code];
        glyph.left = static_cast<float>(raster.left) / pixel_scale;
        // Moves the origin from the baseline to the cell's top: a raster top of -24 at scale 2
        // with baseline 14 gives 2.
        glyph.top = static_cast<float>(raster.top) / pixel_scale + baseline;
        // Summed as signed 64-bit, because a negative left added to an unsigned width would wrap.
        glyph.right = static_cast<float>(raster.left + static_cast<int64_t>(raster.width)) / pixel_scale;
        glyph.bottom = static_cast<float>(raster.top + static_cast<int64_t>(raster.height)) / pixel_scale + baseline;
        // The half pixel aims at pixel centres: x = 2 gives 2.5 / 256 for a 256-pixel bitmap,
        // which the matrix turns into 2.5 / 1024 in a 1024-pixel atlas.
        glyph.u_min = (static_cast<float>(at.x) + 0.5f) / static_cast<float>(native_width);
        glyph.v_min = (static_cast<float>(at.y) + 0.5f) / static_cast<float>(native_height);
        glyph.u_max = (static_cast<float>(at.x + raster.width) + 0.5f) / static_cast<float>(native_width);
        glyph.v_max = (static_cast<float>(at.y + raster.height) + 0.5f) / static_cast<float>(native_height);
        glyph.present = true;
        // The pixel position the texture coordinates name.
        const uint32_t x = static_cast<uint32_t>(std::floor(static_cast<float>(native_width) * glyph.u_min));
        // Flooring removes the half pixel again, 2.5 becoming 2, and that half also absorbs
        // rounding from the division.
        const uint32_t y = static_cast<uint32_t>(std::floor(static_cast<float>(native_height) * glyph.v_min));
        if (raster.pixels.size() == static_cast<size_t>(raster.width) * raster.height)
          copy_rows(raster.pixels.data(), raster.width, raster.height, built.pixels, side, x, y);
      }
    }
    built.ttf_metrics = true;
    // Assigned only once complete, so a failed call leaves the caller's atlas as it was.
    atlas = std::move(built);
    return true;
  }
  return false;
}

}  // namespace vorla::artwork

#pragma once
// Glyph rasters of 256 character codes and the square atlas that holds two
// such sets beside a game font's own bitmap. Free of platform headers.

#include <array>
#include <cstdint>
#include <vector>

namespace vorla::artwork {

inline constexpr uint32_t kGlyphSetSize = 256;

// One character of a set: a straight-alpha 0xAARRGGBB raster placed
// relative to the pen position on the baseline, outline padding included.
struct GlyphRaster {
  int32_t left = 0;
  int32_t top = 0;  // negative above the baseline
  uint32_t width = 0;
  uint32_t height = 0;  // both 0 without ink
  float advance = 0.0f;  // 0 for a character not in the set
  std::vector<float> kerning;  // empty, or 256 adjustments by the next code
  std::vector<uint32_t> pixels;  // width x height, top row first

  bool has_raster() const { return width != 0 && height != 0 && !pixels.empty(); }
};

// Indexed by the character's code in the request's code page.
using GlyphSet = std::array<GlyphRaster, kGlyphSetSize>;

// One character in an atlas: its quad in native font units (horizontally
// from the pen, vertically from the top of the native cell) and its texture
// coordinates normalised to the native bitmap's size.
struct AtlasGlyph {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
  float u_min = 0.0f;
  float v_min = 0.0f;
  float u_max = 0.0f;
  float v_max = 0.0f;
  bool present = false;
};

struct FontAtlas {
  uint32_t width = 0;  // square
  uint32_t height = 0;
  uint32_t native_width = 0;  // the game's bitmap, in the top-left corner
  uint32_t native_height = 0;
  std::vector<uint32_t> pixels;
  std::array<std::array<AtlasGlyph, kGlyphSetSize>, 2> glyphs{};  // style 0 and style 1
  std::array<std::array<float, kGlyphSetSize>, 2> advances{};     // native units
  std::array<std::vector<float>, 2> kerning;  // empty or left * 256 + right, native units
  bool ttf_metrics = false;
};

// Packs the two sets (rasterised at `pixel_scale` atlas pixels per native
// unit) under the native bitmap into the smallest square of 512, 1024, ...
// up to `max_size` that holds them. False when the inputs are unusable or
// nothing fits; `atlas` is then unchanged.
bool build_glyph_atlas(const std::vector<uint32_t>& native_pixels, uint32_t native_width,
                       uint32_t native_height, const GlyphSet& style0, const GlyphSet& style1,
                       float pixel_scale, float baseline, uint32_t max_size, FontAtlas& atlas);

}  // namespace vorla::artwork

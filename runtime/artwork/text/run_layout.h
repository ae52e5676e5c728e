#pragma once
// One run of baked artwork text laid out from a rasterised glyph set: lines
// break only at line feeds, kerning follows the set. Free of platform
// headers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/artwork/fonts/glyph_set.h"

namespace vorla::artwork {

struct PositionedGlyph {
  uint32_t code;
  uint32_t line;
  float pen_x;
  float line_y;
};

struct RunLine {
  float min_x = 0.0f;
  float max_x = 0.0f;
  bool has_ink = false;
};

// In raster pixels at the cap height the set was made for.
struct ArtworkRunLayout {
  std::vector<PositionedGlyph> glyphs;
  std::vector<RunLine> lines;
  float widest_line = 0.0f;
  float ink_top = 0.0f;
  float ink_bottom = 0.0f;
  bool has_ink = false;
};

// Lays out `text` (bytes of the set's code page); false with `error` set
// when a character is missing or the ink bounds are unusable.
bool layout_artwork_run_lines(std::string_view text, const GlyphSet& glyphs, float cap_height,
                              ArtworkRunLayout& layout, std::string& error);

}  // namespace vorla::artwork

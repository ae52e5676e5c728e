#pragma once
// The transparent layer of an artwork entry's baked text: each prepared run
// fitted into its rectangle on the nominal canvas mapped onto the output,
// its outline or drop shadow drawn under it, its glyphs composited in the
// run's colour. Free of platform headers: the glyph sets come from a source
// the caller gives.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/artwork/fonts/glyph_set.h"
#include "runtime/artwork/pack/artwork_manifest.h"

namespace vorla::artwork {

// Straight-alpha 0xAARRGGBB pixels covering a rectangle of the output image.
struct ArtworkTextLayer {
  uint32_t origin_x = 0;
  uint32_t origin_y = 0;
  uint32_t width = 0;  // 0 with no pixels: nothing was drawn
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

struct PreparedArtworkRun {
  const ArtworkTextRun* run;
  std::string text;  // validated, in the run's code page
};

// The glyph set of run `index` rasterised at `cap_height` with the run's
// text as filter; false with the reason.
using GlyphSetSource =
    std::function<bool(size_t index, float cap_height, GlyphSet& glyphs, std::string& error)>;

// Lays out and draws the prepared runs; false with "run <index>: <reason>"
// when one fails. A layer without any ink is empty and a success.
bool compose_artwork_text(const std::vector<PreparedArtworkRun>& runs, uint32_t output_width,
                          uint32_t output_height, const GlyphSetSource& glyph_sets,
                          ArtworkTextLayer& layer, std::string& error);

}  // namespace vorla::artwork

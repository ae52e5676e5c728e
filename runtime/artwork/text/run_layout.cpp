/*
 * Places the glyphs of one run with a pen that moves along each line, and measures the ink as it
 * goes. The line pitch is fixed first from the whole text, so all lines are evenly spaced. Widths
 * are kept per line, the top and bottom for the whole run. After a failure the layout may hold
 * part of the run and must not be used.
 */
#include "runtime/artwork/text/run_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorla::artwork {
namespace {

constexpr char kLineFeed = '\n';
constexpr char kSpace = ' ';
constexpr float kLineSpacing = 1.2f;
constexpr float kLineGap = 0.2f;

// Goes through uint8_t because char may be signed: byte 0xE9 must index glyph 233, not a huge
// value.
uint32_t code_of(char c) { return static_cast<uint8_t>(c); }

// The line pitch: 1.2 cap heights, or the text's own ink height plus a gap
// when its glyphs reach further.
float line_height(std::string_view text, const GlyphSet& glyphs, float cap_height) {
  float highest = std::numeric_limits<float>::infinity();
  float lowest = -std::numeric_limits<float>::infinity();
  for (const char c : text) {
    if (c == kLineFeed || c == kSpace) continue;
    const GlyphRaster& glyph = glyphs[code_of(c)];
    if (!glyph.has_raster()) continue;
    highest = std::min(highest, static_cast<float>(glyph.top));
    lowest = std::max(lowest, static_cast<float>(glyph.top) + static_cast<float>(glyph.height));
  }
  // At cap height 20, ink from -18 to 8 gives 26 + 4 = 30, which beats 1.2 * 20 = 24. Text without
  // ink leaves `highest` infinite and falls back to 24.
  const float inked = std::isfinite(highest) ? lowest - highest + kLineGap * cap_height : 0.0f;
  return std::max(kLineSpacing * cap_height, inked);
}

}  // namespace

bool layout_artwork_run_lines(std::string_view text, const GlyphSet& glyphs, float cap_height,
                              ArtworkRunLayout& layout, std::string& error) {
  layout = ArtworkRunLayout{};
  // There is always a first line, so back() is valid below; empty text yields one line without
  // ink.
  layout.lines.emplace_back();
  const float pitch = line_height(text, glyphs, cap_height);
  float pen = 0.0f;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kLineFeed) {
      layout.lines.emplace_back();
      pen = 0.0f;
      continue;
    }
    const GlyphRaster& glyph = glyphs[code_of(text[i])];
    if (!std::isfinite(glyph.advance) || !(glyph.advance > 0)) {
      error = "requested character is missing from embedded face";
      return false;
    }
    // Only a space may lack a raster; it then moves the pen without adding a glyph.
    if (text[i] != kSpace && !glyph.has_raster()) {
      error = "requested character has no raster glyph";
      return false;
    }
    const uint32_t line = static_cast<uint32_t>(layout.lines.size() - 1);
    if (glyph.has_raster()) {
      RunLine& extent = layout.lines.back();
      const float left = pen + static_cast<float>(glyph.left);
      const float right = left + static_cast<float>(glyph.width);
      // The first ink sets the bounds directly; taking the minimum with the initial 0 would count
      // an empty left margin as ink.
      extent.min_x = extent.has_ink ? std::min(extent.min_x, left) : left;
      extent.max_x = extent.has_ink ? std::max(extent.max_x, right) : right;
      extent.has_ink = true;
      const float line_y = static_cast<float>(line) * pitch;
      const float top = line_y + static_cast<float>(glyph.top);
      const float bottom = top + static_cast<float>(glyph.height);
      layout.ink_top = layout.has_ink ? std::min(layout.ink_top, top) : top;
      layout.ink_bottom = layout.has_ink ? std::max(layout.ink_bottom, bottom) : bottom;
      layout.has_ink = true;
      layout.glyphs.push_back(PositionedGlyph{code_of(text[i]), line, pen, line_y});
    }
    pen += glyph.advance;
    // Kerning applies only between neighbours on the same line, and only when the glyph has a full
    // table.
    if (i + 1 < text.size() && text[i + 1] != kLineFeed && glyph.kerning.size() == kGlyphSetSize)
      pen += glyph.kerning[code_of(text[i + 1])];
  }
  // Blank text is a success with no glyphs and zero extents, so it must leave before the bounds
  // check.
  if (!layout.has_ink) return true;
  for (const RunLine& line : layout.lines)
    if (line.has_ink) layout.widest_line = std::max(layout.widest_line, line.max_x - line.min_x);
  if (!(layout.widest_line > 0) || !(layout.ink_top < layout.ink_bottom)) {
    error = "font produced invalid ink bounds";
    return false;
  }
  return true;
}

}  // namespace vorla::artwork

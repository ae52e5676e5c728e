#pragma once
// The overlay's built-in 5x7 bitmap font: no texture and no font file.

#include <array>
#include <cstdint>

namespace vorla {

inline constexpr int kOverlayGlyphColumns = 5;
inline constexpr int kOverlayGlyphRows = 7;

// Seven rows, top first; bit 4 of a row is its leftmost column. Lower-case
// letters are drawn as capitals, anything the font lacks as "?".
using OverlayGlyph = std::array<uint8_t, kOverlayGlyphRows>;
OverlayGlyph overlay_glyph_bits(char character);

}  // namespace vorla

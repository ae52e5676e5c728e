#pragma once
// The rules by which the game's bitmap fonts get outlined atlases: which
// fonts are replaced, the atlas scale for a back buffer, the configuration
// values, the measurement of the font's 'H' cell that sizes the TrueType
// glyphs, and the fixed cells console fonts keep. Free of platform headers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/artwork/fonts/glyph_set.h"

namespace vorla::artwork {

// The game's Univers fonts (case-sensitive part of the asset name) and its
// two console fonts (whole names, any case).
bool is_replaced_font_asset(const char* asset_name);
bool is_console_font_asset(const char* asset_name);

// Atlas pixels per native font unit for a back buffer of this size.
float font_pixel_scale(uint32_t width, uint32_t height);

inline constexpr float kDefaultConsoleScale = 0.5f;

// A console scale value: the whole text a finite decimal number from 0.25
// to 1.5; none otherwise.
std::optional<float> parse_console_scale(std::wstring_view text);

// A font override value of the configuration file: used unchanged with a
// drive ("C:...") or a network start ("\\..."), else taken relative to the
// folder of `settings_path`. Empty for an empty value.
std::wstring resolve_font_override_path(std::wstring_view value, std::wstring_view settings_path);

// The texture coordinates of one character cell: (u, v) of its four
// corners, the top-left first and the bottom-right third.
using CellCorners = std::array<float, 8>;

// What the game's 'H' cell tells about a font, in native units.
struct ReferenceGlyph {
  float cap = 0.0f;       // height of the ink
  float baseline = 0.0f;  // from the cell's top to the ink's bottom
  uint32_t colour = 0xFFFFFF;  // RGB of the brightest ink pixel
};

// Measures the cell in the font's pixels (0xAARRGGBB, `width` x `height`):
// ink is alpha 0x80 or more with red + green + blue above 150. None when the
// corners are not finite within 0 to 1.001, the cell is empty or holds no ink.
std::optional<ReferenceGlyph> measure_reference_glyph(const std::vector<uint32_t>& pixels, uint32_t width,
                                                      uint32_t height, const CellCorners& cell,
                                                      uint32_t nominal_height);

// Console fonts keep the game's fixed cells: TrueType metrics and kerning
// go, every advance is the native cell width, a glyph of a zero-width cell
// goes, and every other glyph is narrowed to fit its cell and centred in it.
void apply_console_cells(FontAtlas& atlas, const std::array<uint32_t, kGlyphSetSize>& cell_widths);

}  // namespace vorla::artwork

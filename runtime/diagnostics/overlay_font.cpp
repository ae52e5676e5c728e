/*
 * Holds a small bitmap font as readable strings of zeros and ones and converts it, during
 * compilation, into a table with one entry for each of the 256 byte values. The strings are
 * checked first, then parsed into row bits, and the finished table answers overlay_glyph_bits with
 * a plain index. Lower-case letters share the capitals' shapes, and a character without a drawing
 * shows as a question mark, so every byte has a glyph.
 */
#include "runtime/diagnostics/overlay_font.h"

#include <string_view>

namespace vorla {
namespace {

struct GlyphRow {
  char character;
  std::string_view rows;  // seven groups of five '0'/'1', separated by spaces
};

// Kept as drawn so that a wrong pixel is visible in review.
constexpr GlyphRow kGlyphs[] = {
    {' ', "00000 00000 00000 00000 00000 00000 00000"},
    {'!', "00100 00100 00100 00100 00100 00000 00100"},
    {'#', "01010 01010 11111 01010 11111 01010 01010"},
    {'%', "11001 11001 00010 00100 01000 10011 10011"},
    {'(', "00010 00100 01000 01000 01000 00100 00010"},
    {')', "01000 00100 00010 00010 00010 00100 01000"},
    {'+', "00000 00100 00100 11111 00100 00100 00000"},
    {',', "00000 00000 00000 00000 00110 00100 01000"},
    {'-', "00000 00000 00000 11111 00000 00000 00000"},
    {'.', "00000 00000 00000 00000 00000 00110 00110"},
    {'/', "00001 00010 00010 00100 01000 01000 10000"},
    {'0', "01110 10001 10011 10101 11001 10001 01110"},
    {'1', "00100 01100 00100 00100 00100 00100 01110"},
    {'2', "01110 10001 00001 00010 00100 01000 11111"},
    {'3', "11110 00001 00001 01110 00001 00001 11110"},
    {'4', "00010 00110 01010 10010 11111 00010 00010"},
    {'5', "11111 10000 10000 11110 00001 00001 11110"},
    {'6', "01110 10000 10000 11110 10001 10001 01110"},
    {'7', "11111 00001 00010 00100 01000 01000 01000"},
    {'8', "01110 10001 10001 01110 10001 10001 01110"},
    {'9', "01110 10001 10001 01111 00001 00001 01110"},
    {':', "00000 00110 00110 00000 00110 00110 00000"},
    {'<', "00001 00010 00100 01000 00100 00010 00001"},
    {'=', "00000 00000 11111 00000 11111 00000 00000"},
    {'>', "10000 01000 00100 00010 00100 01000 10000"},
    {'?', "01110 10001 00001 00010 00100 00000 00100"},
    {'A', "01110 10001 10001 11111 10001 10001 10001"},
    {'B', "11110 10001 10001 11110 10001 10001 11110"},
    {'C', "01110 10001 10000 10000 10000 10001 01110"},
    {'D', "11110 10001 10001 10001 10001 10001 11110"},
    {'E', "11111 10000 10000 11110 10000 10000 11111"},
    {'F', "11111 10000 10000 11110 10000 10000 10000"},
    {'G', "01110 10001 10000 10111 10001 10001 01111"},
    {'H', "10001 10001 10001 11111 10001 10001 10001"},
    {'I', "01110 00100 00100 00100 00100 00100 01110"},
    {'J', "00111 00010 00010 00010 10010 10010 01100"},
    {'K', "10001 10010 10100 11000 10100 10010 10001"},
    {'L', "10000 10000 10000 10000 10000 10000 11111"},
    {'M', "10001 11011 10101 10101 10001 10001 10001"},
    {'N', "10001 11001 10101 10011 10001 10001 10001"},
    {'O', "01110 10001 10001 10001 10001 10001 01110"},
    {'P', "11110 10001 10001 11110 10000 10000 10000"},
    {'Q', "01110 10001 10001 10001 10101 10010 01101"},
    {'R', "11110 10001 10001 11110 10100 10010 10001"},
    {'S', "01111 10000 10000 01110 00001 00001 11110"},
    {'T', "11111 00100 00100 00100 00100 00100 00100"},
    {'U', "10001 10001 10001 10001 10001 10001 01110"},
    {'V', "10001 10001 10001 10001 10001 01010 00100"},
    {'W', "10001 10001 10001 10101 10101 11011 10001"},
    {'X', "10001 10001 01010 00100 01010 10001 10001"},
    {'Y', "10001 10001 01010 00100 00100 00100 00100"},
    {'Z', "11111 00001 00010 00100 01000 10000 11111"},
    {'[', "01110 01000 01000 01000 01000 01000 01110"},
    {'\\', "10000 01000 01000 00100 00010 00010 00001"},
    {']', "01110 00010 00010 00010 00010 00010 01110"},
    {'_', "00000 00000 00000 00000 00000 00000 11111"},
};

// Seven groups of five with six separators make 41 characters, and the spaces must sit at
// positions 5, 11, 17 and so on up to 35.
constexpr bool well_formed(std::string_view rows) {
  if (rows.size() != kOverlayGlyphRows * (kOverlayGlyphColumns + 1) - 1) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool separator = (i % (kOverlayGlyphColumns + 1)) == kOverlayGlyphColumns;
    if (separator ? rows[i] != ' ' : (rows[i] != '0' && rows[i] != '1')) return false;
  }
  return true;
}

constexpr bool all_well_formed() {
  for (const GlyphRow& glyph : kGlyphs) {
    if (!well_formed(glyph.rows)) return false;
  }
  return true;
}
// Parsing relies on this check: parse does not look at the separators and takes anything other
// than '1' as an unlit pixel, so a misplaced character would otherwise only distort the glyph.
static_assert(all_well_formed(), "every glyph is seven rows of five bits");
// Adding or removing a glyph means changing this number as well. It does not notice duplicates; of
// two rows for one character, the later one wins in build_index.
static_assert(std::size(kGlyphs) == 56, "the font has 56 glyphs");

// The first character of a group becomes the highest of the five bits, so "01110" gives 0x0E and
// the leftmost pixel is 0x10, the order append_glyph tests. The step of six skips the separator:
// row 3 starts at position 18.
constexpr OverlayGlyph parse(std::string_view rows) {
  OverlayGlyph glyph{};
  for (int row = 0; row < kOverlayGlyphRows; ++row) {
    uint8_t bits = 0;
    for (int column = 0; column < kOverlayGlyphColumns; ++column) {
      bits = static_cast<uint8_t>((bits << 1) |
                                  (rows[row * (kOverlayGlyphColumns + 1) + column] == '1'));
    }
    glyph[row] = bits;
  }
  return glyph;
}

// Indexed by byte value; built once at compile time so a lookup is one load.
struct GlyphIndex {
  std::array<OverlayGlyph, 256> glyphs{};
};

// The order matters: the question mark is looked up first, then copied into all 256 entries, and
// only then do the drawn glyphs overwrite their own. Filling later would erase them.
constexpr GlyphIndex build_index() {
  GlyphIndex index;
  OverlayGlyph unknown{};
  for (const GlyphRow& glyph : kGlyphs) {
    if (glyph.character == '?') unknown = parse(glyph.rows);
  }
  for (OverlayGlyph& glyph : index.glyphs) glyph = unknown;
  for (const GlyphRow& glyph : kGlyphs) {
    const OverlayGlyph bits = parse(glyph.rows);
    const auto code = static_cast<unsigned char>(glyph.character);
    index.glyphs[code] = bits;
    // Gives 'a' the same bits as 'A', so mixed-case log texts need no conversion before drawing.
    if (glyph.character >= 'A' && glyph.character <= 'Z') index.glyphs[code - 'A' + 'a'] = bits;
  }
  return index;
}

constexpr GlyphIndex kIndex = build_index();

}  // namespace

// The cast matters where char is signed: byte 0xE9 would otherwise be the index -23. With it,
// every value falls within the 256 entries, and bytes above the ASCII range give the question
// mark.
OverlayGlyph overlay_glyph_bits(char character) {
  return kIndex.glyphs[static_cast<unsigned char>(character)];
}

}  // namespace vorla

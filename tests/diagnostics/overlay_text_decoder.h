#pragma once
// Reads an overlay's triangles back as text: the panel rectangle, then for
// every character cell the pixel rows its rectangles cover, matched against
// the font. Lets the tests state the lines and colours a layout draws.

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/diagnostics/overlay_font.h"
#include "runtime/diagnostics/overlay_types.h"

namespace vorla::testing {

struct DecodedRect {
  float x, y, width, height;
  uint32_t color;
};

struct DecodedLine {
  std::string text;
  uint32_t color = 0;  // the colour of its first pixel run; 0 for a blank line
};

struct DecodedOverlay {
  bool well_formed = false;  // six vertices per rectangle, each a proper pair
  DecodedRect panel{};
  int scale = 0;
  std::vector<DecodedLine> lines;
};

// The rectangles, or an empty list when a pair of triangles is not the
// (x0,y0) (x1,y0) (x1,y1) / (x0,y0) (x1,y1) (x0,y1) shape.
inline std::vector<DecodedRect> decode_rects(const std::vector<OverlayVertex>& vertices,
                                             bool& well_formed) {
  std::vector<DecodedRect> rects;
  well_formed = vertices.size() % 6 == 0;
  for (size_t i = 0; well_formed && i < vertices.size(); i += 6) {
    const OverlayVertex* v = &vertices[i];
    const bool shape = v[0].x == v[3].x && v[0].y == v[3].y && v[1].y == v[0].y &&
                       v[1].x == v[2].x && v[2].x == v[4].x && v[2].y == v[4].y &&
                       v[5].x == v[0].x && v[5].y == v[2].y;
    bool plain = true;
    for (int k = 0; k < 6; ++k) {
      plain = plain && v[k].z == 0.0f && v[k].rhw == 1.0f && v[k].color == v[0].color;
    }
    if (!shape || !plain) {
      well_formed = false;
      break;
    }
    rects.push_back({v[0].x + 0.5f, v[0].y + 0.5f, v[2].x - v[0].x, v[2].y - v[0].y,
                     v[0].color});
  }
  return rects;
}

inline char glyph_character(const OverlayGlyph& bits) {
  static const std::map<OverlayGlyph, char> characters = [] {
    std::map<OverlayGlyph, char> map;
    for (int c = 126; c >= 32; --c) {
      if (c >= 'a' && c <= 'z') continue;
      map[overlay_glyph_bits(static_cast<char>(c))] = static_cast<char>(c);
    }
    map[overlay_glyph_bits('?')] = '?';
    return map;
  }();
  const auto found = characters.find(bits);
  return found == characters.end() ? '~' : found->second;
}

inline DecodedOverlay decode_overlay(const std::vector<OverlayVertex>& vertices) {
  DecodedOverlay decoded;
  const std::vector<DecodedRect> rects = decode_rects(vertices, decoded.well_formed);
  if (!decoded.well_formed || rects.empty()) return decoded;
  decoded.panel = rects[0];
  const int s = static_cast<int>(std::lround(decoded.panel.x / 4.0f));
  decoded.scale = s;
  if (s <= 0) return decoded;
  const int columns = static_cast<int>(std::lround((decoded.panel.width - 8 * s) / (6 * s)));
  const int rows = static_cast<int>(std::lround((decoded.panel.height - 8 * s) / (9 * s)));
  std::vector<std::vector<OverlayGlyph>> cells(rows, std::vector<OverlayGlyph>(columns));
  decoded.lines.resize(rows);
  for (size_t r = 1; r < rects.size(); ++r) {
    const DecodedRect& rect = rects[r];
    const int px = static_cast<int>(std::lround(rect.x)) - 8 * s;
    const int py = static_cast<int>(std::lround(rect.y)) - 8 * s;
    const int column = px / (6 * s);
    const int line = py / (9 * s);
    if (line < 0 || line >= rows || column < 0 || column >= columns) {
      decoded.well_formed = false;
      continue;
    }
    const int bit = (px - column * 6 * s) / s;
    const int glyph_row = (py - line * 9 * s) / s;
    const int run = static_cast<int>(std::lround(rect.width)) / s;
    if (glyph_row >= kOverlayGlyphRows || bit + run > kOverlayGlyphColumns ||
        std::lround(rect.height) != s) {
      decoded.well_formed = false;
      continue;
    }
    for (int k = 0; k < run; ++k) {
      cells[line][column][glyph_row] |= static_cast<uint8_t>(0x10 >> (bit + k));
    }
    if (decoded.lines[line].color == 0) decoded.lines[line].color = rect.color;
  }
  for (int line = 0; line < rows; ++line) {
    std::string text;
    for (const OverlayGlyph& glyph : cells[line]) text += glyph_character(glyph);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    decoded.lines[line].text = text;
  }
  return decoded;
}

}  // namespace vorla::testing

/*
 * Holds the decisions about replacing the game's fonts: which assets are replaced, how settings
 * text becomes a scale or a path, how large the original glyphs were, and how new glyphs fit the
 * console's fixed cells. The functions keep no state and work on their arguments alone. Unusable
 * settings or measurements come back as an empty optional, while apply_console_cells changes the
 * atlas it is given in place.
 */
#include "runtime/artwork/fonts/game_font_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace vorla::artwork {
namespace {

constexpr char kUniversFragment[] = "\\sharedtextures\\font_univers";
constexpr const char* kConsoleFonts[] = {"Font: \\data\\sharedtextures\\font_console8pt.pcx w/alpha",
                                         "Font: \\data\\sharedtextures\\font_tahoma.pcx w/alpha"};

constexpr float kLeastConsoleScale = 0.25f;
constexpr float kLargestConsoleScale = 1.5f;
constexpr float kLargestCorner = 1.001f;
// Least alpha for a pixel to count as ink in measure_reference_glyph.
constexpr uint32_t kInkAlpha = 0x80;
// Compared with the sum of the three channels, which runs from 0 to 765, so opaque but dark pixels
// do not count as ink.
constexpr uint32_t kInkBrightness = 150;
constexpr float kLeastConsoleGlyph = 0.5f;

bool same_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(*a) != lower(*b)) return false;
  }
  // True only if both strings ended together; a mere prefix does not match.
  return *a == *b;
}

uint32_t brightness(uint32_t pixel) { return ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF); }

}  // namespace

bool is_console_font_asset(const char* asset_name) {
  if (!asset_name) return false;
  return std::any_of(std::begin(kConsoleFonts), std::end(kConsoleFonts),
                     [&](const char* name) { return same_ignoring_case(asset_name, name); });
}

bool is_replaced_font_asset(const char* asset_name) {
  // The fragment may stand anywhere in the name but must match in case, whereas console names must
  // match whole in any case.
  return asset_name && (std::strstr(asset_name, kUniversFragment) || is_console_font_asset(asset_name));
}

float font_pixel_scale(uint32_t width, uint32_t height) {
  // The smaller ratio wins, so text fits both ways: 1920 by 1080 gives min(2.25, 3) = 2.25.
  return std::min(static_cast<float>(height) / 480.0f, static_cast<float>(width) / 640.0f);
}

std::optional<float> parse_console_scale(std::wstring_view text) {
  if (text.empty()) return std::nullopt;
  // wcstod needs a terminated string, which a view does not promise.
  const std::wstring terminated(text);
  wchar_t* end = nullptr;
  const double value = std::wcstod(terminated.c_str(), &end);
  // Demands that the number use up the entire text, so \"1.0x\" is refused.
  if (end != terminated.c_str() + terminated.size() || !std::isfinite(value) || value < kLeastConsoleScale ||
      value > kLargestConsoleScale)
    return std::nullopt;
  return static_cast<float>(value);
}

std::wstring resolve_font_override_path(std::wstring_view value, std::wstring_view settings_path) {
  if (value.empty()) return {};
  // Drive and network paths are taken as they stand; anything else is placed in the settings
  // file's folder.
  if (value.size() > 2 && (value[1] == L':' || (value[0] == L'\\' && value[1] == L'\\'))) return std::wstring(value);
  const size_t separator = settings_path.find_last_of(L"\\/");
  // Keeps the trailing separator, so the value can be appended directly. Without a separator the
  // folder is empty and the value stays as given.
  const std::wstring_view folder =
      separator == std::wstring_view::npos ? std::wstring_view{} : settings_path.substr(0, separator + 1);
  return std::wstring(folder) + std::wstring(value);
}

std::optional<ReferenceGlyph> measure_reference_glyph(const std::vector<uint32_t>& pixels, uint32_t width,
                                                      uint32_t height, const CellCorners& cell,
                                                      uint32_t nominal_height) {
  if (pixels.size() != size_t{width} * height) return std::nullopt;
  for (float corner : cell)
    if (!std::isfinite(corner) || corner < 0.0f || corner > kLargestCorner) return std::nullopt;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const int64_t x0 = static_cast<int64_t>(std::floor(w * cell[0]));
  const int64_t y0 = static_cast<int64_t>(std::floor(h * cell[1]));
  // The size is rounded from the corner difference, then clipped to the texture, since corners
  // slightly above 1 are accepted.
  const int64_t x1 = std::min<int64_t>(x0 + std::lround((cell[4] - cell[0]) * w), width);
  const int64_t y1 = std::min<int64_t>(y0 + std::lround((cell[5] - cell[1]) * h), height);
  if (y1 <= y0) return std::nullopt;

  int64_t top = -1;
  int64_t bottom = -1;
  uint32_t brightest = 0;
  ReferenceGlyph glyph;
  bool any_ink = false;
  for (int64_t y = std::max<int64_t>(y0, 0); y < y1; ++y) {
    for (int64_t x = std::max<int64_t>(x0, 0); x < x1; ++x) {
      const uint32_t pixel = pixels[static_cast<size_t>(y) * width + static_cast<size_t>(x)];
      // Measures the bright, sufficiently opaque pixels alone, so a dark outline does not enlarge
      // the measured capital.
      if ((pixel >> 24) < kInkAlpha || brightness(pixel) <= kInkBrightness) continue;
      if (top < 0) top = y;
      // One past the last ink row, so bottom - top is the height in rows.
      bottom = y + 1;
      if (!any_ink || brightness(pixel) > brightest) {
        brightest = brightness(pixel);
        glyph.colour = pixel & 0xFFFFFF;
        any_ink = true;
      }
    }
  }
  if (!any_ink) return std::nullopt;
  // Converts texture rows to nominal units. In a 64-row cell with nominal height 32 the ratio is
  // 0.5, so ink from row 10 up to row 50 gives a cap of 20 and a baseline of 25.
  const float ratio = static_cast<float>(nominal_height) / static_cast<float>(y1 - y0);
  glyph.cap = static_cast<float>(bottom - top) * ratio;
  glyph.baseline = static_cast<float>(bottom - y0) * ratio;
  return glyph;
}

void apply_console_cells(FontAtlas& atlas, const std::array<uint32_t, kGlyphSetSize>& cell_widths) {
  atlas.ttf_metrics = false;
  for (size_t style = 0; style < atlas.glyphs.size(); ++style) {
    // Pair adjustments would move characters off the fixed cells.
    atlas.kerning[style].clear();
    for (uint32_t code = 0; code < kGlyphSetSize; ++code) {
      const float cell = static_cast<float>(cell_widths[code]);
      atlas.advances[style][code] = cell;
      AtlasGlyph& glyph = atlas.glyphs[style][code];
      if (!glyph.present) continue;
      // A cell of width 0 hides the glyph, and its advance is already 0.
      if (cell_widths[code] == 0) {
        glyph.present = false;
        continue;
      }
      // Wide glyphs are squeezed and narrow ones keep their width; both are then centred. In a
      // cell of 8, a glyph 10 wide becomes 7.5 and spans 0.25 to 7.75, while one 5 wide spans 1.5
      // to 6.5.
      const float width = std::min(glyph.right - glyph.left, std::max(cell - 0.5f, kLeastConsoleGlyph));
      glyph.left = (cell - width) * 0.5f;
      glyph.right = glyph.left + width;
    }
  }
}

}  // namespace vorla::artwork

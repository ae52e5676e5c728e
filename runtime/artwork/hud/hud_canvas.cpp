/*
 * Works out where HUD elements go on a screen that is not 4:3, staying in the game's 640 by 480
 * logical units. make_hud_canvas turns the output size and a safe-area aspect into scales and side
 * edges, and the mapping functions apply them to points and rectangles. The remaining functions
 * recognise particular sprites and texts by asset name, position and size, so that groups which
 * belong together can be treated alike. Nothing here keeps state or touches the device.
 */
#include "runtime/artwork/hud/hud_canvas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace vorla::artwork {

namespace {

constexpr float kLogicalWidth = 640.0f;
constexpr float kLogicalHeight = 480.0f;

struct SafeArea {
  std::wstring_view text;
  float aspect;
};
constexpr std::array<SafeArea, 3> kSafeAreas{{
    {L"16:9", 1.7777778f},
    {L"21:9", 2.3333333f},
    {L"32:9", 3.5555556f},
}};
static_assert(kSafeAreas.size() == 3);

constexpr std::string_view kBitmapsPrefix = "x_as: \\data\\hud\\bitmaps\\";
constexpr std::string_view kAlphaSuffix = " w\\alpha";

char fold(char c) {
  if (c == '/') return '\\';
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name with '/' as '\' and in lower case, cut where the alpha suffix
// begins.
std::string asset_stem(std::string_view name) {
  std::string folded(name.size(), '\0');
  std::transform(name.begin(), name.end(), folded.begin(), fold);
  // Cuts at the first match, so "X_AS: /data/hud/bitmaps/painkiller.dds w/alpha" yields
  // "painkiller.dds" once hud_bitmap removes the prefix.
  const size_t suffix = folded.find(kAlphaSuffix);
  if (suffix != std::string::npos) folded.resize(suffix);
  return folded;
}

// The bitmap's file name when the asset is one of the HUD bitmaps.
std::optional<std::string> hud_bitmap(std::string_view name) {
  std::string stem = asset_stem(name);
  if (!stem.starts_with(kBitmapsPrefix)) return std::nullopt;
  return stem.substr(kBitmapsPrefix.size());
}

bool one_of(const std::optional<std::string>& bitmap, std::initializer_list<std::string_view> names) {
  return bitmap && std::find(names.begin(), names.end(), *bitmap) != names.end();
}

}  // namespace

std::optional<float> hud_safe_area_aspect(std::wstring_view text) {
  for (const SafeArea& area : kSafeAreas)
    if (area.text == text) return area.aspect;
  return std::nullopt;
}

HudCanvas make_hud_canvas(uint32_t width, uint32_t height, float aspect) {
  HudCanvas canvas;
  if (width == 0 || height == 0) return canvas;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float fit = std::min(h / kLogicalHeight, w / kLogicalWidth);
  canvas.scale_x = fit * kLogicalWidth / w;
  canvas.scale_y = fit * kLogicalHeight / h;
  canvas.left = (w - std::min(aspect * h, w)) * 0.5f * kLogicalWidth / w;
  canvas.right = kLogicalWidth - canvas.left;
  canvas.width = width;
  canvas.height = height;
  canvas.ready = true;
  return canvas;
}

// Left, right and middle zones scale about their own anchors. With scale_x 0.75 and left 0, x =
// 100 becomes 75, 600 becomes 610 and 320 stays put.
float map_hud_x(const HudCanvas& canvas, float x) {
  if (x <= 128.0f) return x * canvas.scale_x + canvas.left;
  if (x >= 512.0f) return (x - kLogicalWidth) * canvas.scale_x + canvas.right;
  return (x - kLogicalWidth * 0.5f) * canvas.scale_x + kLogicalWidth * 0.5f;
}

float map_hud_y(const HudCanvas& canvas, float y) {
  return (y - kLogicalHeight * 0.5f) * canvas.scale_y + kLogicalHeight * 0.5f;
}

// The offset is added before mapping, so it can move a rectangle into another zone. The left edge
// alone picks the zone; the width is just scaled.
HudRect layout_hud_rect(const HudCanvas& canvas, const HudRect& rect, float group_offset) {
  return {map_hud_x(canvas, rect.x + group_offset), map_hud_y(canvas, rect.y), rect.width * canvas.scale_x,
          rect.height * canvas.scale_y};
}

// Scales about the bottom left corner: x = 0 and y = 480 stay fixed at any console_scale.
HudRect layout_console_rect(const HudCanvas& canvas, const HudRect& rect, float console_scale) {
  return {rect.x * canvas.scale_x * console_scale,
          (rect.y - kLogicalHeight) * canvas.scale_y * console_scale + kLogicalHeight,
          rect.width * canvas.scale_x * console_scale, rect.height * canvas.scale_y * console_scale};
}

// The limits are 95% of the logical width and height.
bool is_full_screen_fill(float width, float height) { return width >= 608.0f && height >= 456.0f; }

bool is_offset_group_sprite(std::string_view asset_name, float x, float y) {
  if (!(x <= 128.0f && y >= 380.0f)) return false;
  return one_of(hud_bitmap(asset_name), {"bullettime_foreground.dds", "bullettime_background.dds",
                                         "bullettime_background_2.dds", "painkiller.dds"});
}

bool is_offset_group_text(float x, float y, uint32_t alignment) {
  return x == 69.0f && y == 467.5f && alignment == 1;
}

bool is_subtitle_line_shape(float x, float size_x, float size_y, uint32_t alignment) {
  return x == 100.0f && size_x == 0.75f && size_y == 0.75f && alignment == 0;
}

bool is_cutscene_subtitle_y(float y) { return y == 470.0f || y == 452.25f; }

bool is_fixed_subtitle_line(float x, float y, float size_x, float size_y, uint32_t alignment) {
  return is_subtitle_line_shape(x, size_x, size_y, alignment) && is_cutscene_subtitle_y(y);
}

// Accepts the lines in either order. 470 and 452.25 differ by exactly 17.75 and pass; the
// tolerance absorbs rounding at other heights.
bool is_subtitle_line_pair(float y, float other_y) {
  if (!std::isfinite(y) || !std::isfinite(other_y)) return false;
  const float larger = std::max(y, other_y);
  const float smaller = std::min(y, other_y);
  return larger >= 230.0f && larger <= 470.0f && std::fabs(larger - smaller - 17.75f) < 0.001f;
}

// The lift of 20 is in logical units and is applied before scaling: with scale_y 1, 470 becomes
// 450.
float subtitle_y(const HudCanvas& canvas, float y) { return map_hud_y(canvas, y - 20.0f); }

// Returns 1 or 2, the values health_group_anchor branches on, or 0 for no match. The height has
// just an upper limit while the width must match exactly, so a figure cut short vertically still
// counts.
uint32_t classify_health_icon(std::string_view asset_name, float x, float y, float width, float height,
                              uint32_t kind) {
  if (asset_name.empty() || kind != kHealthFigureKind || !std::isfinite(y) || !std::isfinite(height) ||
      height < 0.0f || y < 366.5f || y > 478.0f)
    return 0;
  const std::optional<std::string> bitmap = hud_bitmap(asset_name);
  if (x == 85.0f && width == 45.0f && height <= 90.0f &&
      one_of(bitmap, {"health_max_foreground.dds", "health_max_background.dds", "health_mona_foreground.dds",
                      "health_mona_background.dds"}))
    return 1;
  if ((x == 85.0f || x == 100.0f) && width == 63.25f && height <= 111.5f &&
      one_of(bitmap, {"health_vinnie_foreground.dds", "health_vinnie_background.dds"}))
    return 2;
  return 0;
}

float health_group_anchor(uint32_t bits, uint32_t kind) {
  if (kind == 1) return 104.0f;
  // With bit 0 set this gives 134.5 + 31.625 = 166.125; without it the lower bound 88.1875 wins
  // over 81.5 and gives 119.8125. 31.625 is half the 63.25 width required for kind 2.
  if (kind == 2) return std::max(81.5f + ((bits & 1) ? 53.0f : 0.0f), 88.1875f) + 31.625f;
  return 0.0f;
}

}  // namespace vorla::artwork

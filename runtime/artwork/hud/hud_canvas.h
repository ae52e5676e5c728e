#pragma once
// The HUD's safe canvas: the game lays its HUD out on a logical 640 x 480
// screen stretched over the whole output; on a wider output every element
// keeps its 4:3 proportions, left-anchored elements move to the left bound
// of the configured safe area, right-anchored ones to its right bound and
// centred ones stay centred. Plain arithmetic over logical units, and the
// rules that single out the elements placed by a rule of their own
// (subtitles, the companion health figures, the bullet-time group).

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorla::artwork {

struct HudCanvas {
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  float left = 0.0f;     // logical units of the 640-wide screen
  float right = 640.0f;
  uint32_t width = 0;    // the output it was made for
  uint32_t height = 0;
  bool ready = false;
};

// The safe area's aspect for the setting's text ("16:9", "21:9", "32:9");
// nothing for any other text.
std::optional<float> hud_safe_area_aspect(std::wstring_view text);

// The canvas of a W x H output with a safe area of `aspect`.
HudCanvas make_hud_canvas(uint32_t width, uint32_t height, float aspect);

// Where a logical x lands: by the left bound up to 128, by the right bound
// from 512 on, about the centre between them.
float map_hud_x(const HudCanvas& canvas, float x);
// Logical y about the screen's middle.
float map_hud_y(const HudCanvas& canvas, float y);

struct HudRect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

// A HUD element's place and size on the canvas, moved `group_offset` units
// further right before the mapping.
HudRect layout_hud_rect(const HudCanvas& canvas, const HudRect& rect, float group_offset);

// Console text keeps its bottom-left corner and shrinks by `console_scale`.
HudRect layout_console_rect(const HudCanvas& canvas, const HudRect& rect, float console_scale);

// A full-screen fill is never moved.
bool is_full_screen_fill(float width, float height);

// The extra move of the bullet-time bars and the painkiller icon, and of
// the painkiller count text, in the bottom-left corner.
inline constexpr float kHudGroupOffset = 12.0f;
bool is_offset_group_sprite(std::string_view asset_name, float x, float y);
bool is_offset_group_text(float x, float y, uint32_t alignment);

// Subtitle lines: the game's line at (100, 470 or 452.25), and a second
// line 17.75 above or below another one of the same kind.
bool is_subtitle_line_shape(float x, float size_x, float size_y, uint32_t alignment);
bool is_fixed_subtitle_line(float x, float y, float size_x, float size_y, uint32_t alignment);
bool is_subtitle_line_pair(float y, float other_y);
bool is_cutscene_subtitle_y(float y);
// Centred at 320 and raised by 20 units.
inline constexpr float kSubtitleCentre = 320.0f;
inline constexpr uint32_t kCentredAlignment = 7;
float subtitle_y(const HudCanvas& canvas, float y);

// Companion health figures: 1 for Max or Mona, 2 for Vinnie, 0 otherwise.
inline constexpr uint32_t kHealthFigureKind = 7;
uint32_t classify_health_icon(std::string_view asset_name, float x, float y, float width, float height,
                              uint32_t kind);
// The logical centre of a figure of `kind` in a group whose figures'
// kinds, ORed together, are `bits`.
float health_group_anchor(uint32_t bits, uint32_t kind);

}  // namespace vorla::artwork

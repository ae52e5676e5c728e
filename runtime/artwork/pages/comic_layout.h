#pragma once
// The arithmetic of the comic and menu pages on a 16:9 canvas: the page
// layout measured from the page mesh, the layout of the page controls, the
// moves of the game's 2D objects for each draw and the inverse mapping of
// the mouse point onto the controls. Single precision throughout, as the
// game computes; free of platform headers.

#include <cstdint>
#include <optional>

namespace vorla::artwork {

// Applied to the comic projection: _11 *= scale_x, _22 *= scale_y,
// _31 = _31 * scale_x + offset_x, _32 = _32 * scale_y + offset_y. The page
// bottom is in 480-line logical units.
struct ComicPageLayout {
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
  float bottom = 480.0f;
  uint8_t valid = 0;
};

// Where the page controls go under the page (logical units).
struct ComicControlsLayout {
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  float centre_x = 320.0f;
  float centre_y = 440.0f;
  float target_y = 440.0f;
  uint8_t valid = 0;
};

struct Vector3f {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// A world matrix as the engine keeps it: three axes and a translation.
struct WorldFrame {
  Vector3f x_axis;
  Vector3f y_axis;
  Vector3f z_axis;
  Vector3f translation;
};
static_assert(sizeof(WorldFrame) == 48);

// Whether a page texture of this level-0 size can be measured.
bool page_texture_usable(uint32_t width, uint32_t height);

// The projected extent of the page mesh and its texture coordinates.
class PageExtent {
 public:
  // `field_of_view` is the camera's horizontal one in radians.
  PageExtent(const WorldFrame& node, const WorldFrame& camera, float field_of_view);

  // Adds one vertex (model position, texture coordinates); false when it
  // lies at or behind the camera's near limit or is not finite.
  bool add_vertex(const Vector3f& position, float u, float v);

  // The layout that fits the page, at its texture's aspect, into the canvas
  // above the controls; invalid when the extent or the texture does not
  // describe one page.
  ComicPageLayout layout(uint32_t texture_width, uint32_t texture_height) const;

 private:
  WorldFrame node_;
  WorldFrame camera_;
  float fx_;
  float fy_;
  float min_sx_ = 1e20f, max_sx_ = -1e20f;
  float min_sy_ = 1e20f, max_sy_ = -1e20f;
  float min_u_ = 1e20f, max_u_ = -1e20f;
  float min_v_ = 1e20f, max_v_ = -1e20f;
};

// A game object's logical place (pixels of the 640 x 480 screen).
struct LogicalRect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

// The bounds of the page controls, grown one control at a time.
class ControlBounds {
 public:
  // False (and nothing added) for a control that is not a usable rectangle
  // on the 800 x 600 control plane.
  bool add(const LogicalRect& control);
  // The controls' layout under a page whose bottom is `page_bottom`; none
  // when the bounds or the bottom leave no room.
  std::optional<ComicControlsLayout> layout(float page_bottom) const;

 private:
  float min_x_ = 640.0f, max_x_ = 0.0f;
  float min_y_ = 480.0f, max_y_ = 0.0f;
};

// Whether a camera is the game's menu camera (exact values, the field of
// view within 0.00001 of 70 degrees).
bool is_menu_camera(float near_plane, float far_plane, float viewport_right, float viewport_bottom,
                    float field_of_view);

// The menu layer: none for a full-page sprite (left alone); text in the
// bottom-left corner narrows towards the left edge; everything else moves
// down and narrows.
std::optional<LogicalRect> menu_layer_rect(const LogicalRect& rect, bool text);

// What an object is on a comic page.
enum class ComicObject { ControlsBackground, WideSprite, Control, Text };

// The comic layer: the object's own move, then the page transform (the
// controls background only gets zero area).
LogicalRect comic_layer_rect(const LogicalRect& rect, ComicObject kind, const ComicControlsLayout& controls,
                             const ComicPageLayout& page);

// The point where the game finds a control that is drawn moved by the
// controls layout.
void map_control_point(const ComicControlsLayout& controls, float& x, float& y);

}  // namespace vorla::artwork

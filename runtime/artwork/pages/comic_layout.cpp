/*
 * Turns a page mesh, its texture size and the control rectangles into scales and offsets, then
 * applies them to rectangles and points. Vertices added to PageExtent give the page layout, whose
 * bottom is the limit ControlBounds::layout works from; comic_layer_rect takes both layouts, and
 * map_control_point undoes the controls part. State lives only in the two accumulating classes, so
 * add every vertex or control before asking for a layout.
 */
#include "runtime/artwork/pages/comic_layout.h"

#include <algorithm>
#include <cmath>

namespace vorla::artwork {
namespace {

constexpr float kNearLimit = 0.001f;
constexpr float kLeastSpan = 0.25f;
constexpr float kLargestSpan = 1.01f;
constexpr float kLeastExtent = 0.01f;
constexpr float kLeastAspect = 0.25f;
constexpr float kLargestAspect = 8.0f;
// The page spans +-kHalfWidth of a 16:9 canvas at most, and at most
// kLargestHalfHeight of its height, from kPageTop down.
constexpr float kHalfWidth = 0.98125f;
constexpr float kHalfHeightAtAspectOne = 1.7444445f;  // kHalfWidth * 16 / 9
constexpr float kLargestHalfHeight = 0.8833333f;
constexpr float kPageTop = 0.96666664f;
constexpr uint32_t kLeastTextureWidth = 256;
constexpr uint32_t kLeastTextureHeight = 128;

// The control plane and the room the controls get under the page.
constexpr float kControlPlaneWidth = 800.0f;
constexpr float kControlPlaneHeight = 600.0f;
constexpr float kControlsFloor = 458.0f;
constexpr float kControlsTargetBase = 466.0f;
constexpr float kLargestControlsWidth = 600.0f;

// The 4:3 screen narrowed onto a 16:9 canvas.
constexpr float kNarrow = 0.75f;
constexpr float kScreenCentreX = 320.0f;
constexpr float kScreenHalfHeight = 240.0f;
constexpr float kMenuDrop = 13.333335f;
constexpr float kFullPageWidth = 608.0f;
constexpr float kFullPageHeight = 456.0f;
constexpr float kCornerRight = 16.0f;
constexpr float kCornerTop = 460.0f;

constexpr float kMenuFieldOfView = 1.2217306f;  // 70 degrees
constexpr float kFieldOfViewTolerance = 0.00001f;

float dot(const Vector3f& a, const Vector3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

bool bottom_left_text(const LogicalRect& rect) { return rect.x <= kCornerRight && rect.y >= kCornerTop; }

}  // namespace

bool page_texture_usable(uint32_t width, uint32_t height) {
  return width >= kLeastTextureWidth && height >= kLeastTextureHeight;
}

// The vertical factor is the horizontal one times 4/3, the projection of a 4:3 screen; the 16:9
// shape enters only through the target sizes in layout().
PageExtent::PageExtent(const WorldFrame& node, const WorldFrame& camera, float field_of_view)
    : node_(node), camera_(camera), fx_(1.0f / std::tan(field_of_view / 2.0f)), fy_(fx_ * 4.0f / 3.0f) {}

bool PageExtent::add_vertex(const Vector3f& p, float u, float v) {
  const Vector3f world{
      p.x * node_.x_axis.x + p.y * node_.y_axis.x + p.z * node_.z_axis.x + node_.translation.x,
      p.x * node_.x_axis.y + p.y * node_.y_axis.y + p.z * node_.z_axis.y + node_.translation.y,
      p.x * node_.x_axis.z + p.y * node_.y_axis.z + p.z * node_.z_axis.z + node_.translation.z};
  const Vector3f d{world.x - camera_.translation.x, world.y - camera_.translation.y,
                   world.z - camera_.translation.z};
  const Vector3f view{dot(d, camera_.x_axis), dot(d, camera_.y_axis), dot(d, camera_.z_axis)};
  // Tested before any extent changes, so a refused vertex leaves no trace. The negated comparison
  // also refuses NaN, and one non-finite term makes the whole sum non-finite.
  if (!(view.z > kNearLimit) || !std::isfinite(view.x + view.y + view.z + u + v)) return false;
  const float sx = view.x * fx_ / view.z;
  const float sy = view.y * fy_ / view.z;
  min_sx_ = std::min(min_sx_, sx);
  max_sx_ = std::max(max_sx_, sx);
  min_sy_ = std::min(min_sy_, sy);
  max_sy_ = std::max(max_sy_, sy);
  min_u_ = std::min(min_u_, u);
  max_u_ = std::max(max_u_, u);
  min_v_ = std::min(min_v_, v);
  max_v_ = std::max(max_v_, v);
  return true;
}

ComicPageLayout PageExtent::layout(uint32_t texture_width, uint32_t texture_height) const {
  const float du = max_u_ - min_u_;
  const float dv = max_v_ - min_v_;
  // With no vertex added the spans are hugely negative and fail here, which gives the identity
  // layout with valid 0.
  if (!page_texture_usable(texture_width, texture_height) || !(du >= kLeastSpan && du <= kLargestSpan) ||
      !(dv >= kLeastSpan && dv <= kLargestSpan))
    return {};
  // Screen units per whole texture: a mesh 0.9 wide showing u from 0.25 to 0.75 gives kx = 1.8, so
  // the full page starts 0.45 left of the mesh.
  const float kx = (max_sx_ - min_sx_) / du;
  const float ky = (max_sy_ - min_sy_) / dv;
  // The texture's whole [0, 1] square, wherever the mesh's part of it lies.
  const float left = min_sx_ - (min_u_ - std::floor(min_u_)) * kx;
  const float right = left + kx;
  // v grows downwards while sy grows upwards, so the strip above the mesh is added to the largest
  // sy.
  const float top = max_sy_ + (min_v_ - std::floor(min_v_)) * ky;
  const float bottom_edge = top - ky;
  const float aspect = static_cast<float>(texture_width) / static_cast<float>(texture_height);
  if (!std::isfinite(left + right + bottom_edge + top + aspect) || !(right - left >= kLeastExtent) ||
      !(top - bottom_edge >= kLeastExtent) || !(aspect >= kLeastAspect && aspect <= kLargestAspect))
    return {};

  // Full width is tried first, and both sizes shrink together when the height is too large. A 1024
  // x 1024 texture gives h = 1.744, so h becomes 0.8833 and w 0.98125 * 0.8833 / 1.7444 = 0.497.
  float h = kHalfHeightAtAspectOne / aspect;
  float w = kHalfWidth;
  if (h > kLargestHalfHeight) {
    w = kHalfWidth * kLargestHalfHeight / h;
    h = kLargestHalfHeight;
  }
  ComicPageLayout layout;
  layout.scale_x = 2.0f * w / (right - left);
  layout.scale_y = 2.0f * h / (top - bottom_edge);
  layout.offset_x = -(left + right) / 2.0f * layout.scale_x;
  layout.offset_y = kPageTop - layout.scale_y * top;
  layout.bottom = 480.0f * h + 8.0f;
  layout.valid = 1;
  return layout;
}

bool ControlBounds::add(const LogicalRect& c) {
  if (!std::isfinite(c.x + c.y + c.width + c.height) || !(c.width > 0.0f) || !(c.height > 0.0f) ||
      !(c.x >= 0.0f) || !(c.y >= 0.0f) || !(c.x + c.width <= kControlPlaneWidth) ||
      !(c.y + c.height <= kControlPlaneHeight))
    return false;
  min_x_ = std::min(min_x_, c.x);
  max_x_ = std::max(max_x_, c.x + c.width);
  min_y_ = std::min(min_y_, c.y);
  max_y_ = std::max(max_y_, c.y + c.height);
  return true;
}

std::optional<ComicControlsLayout> ControlBounds::layout(float page_bottom) const {
  // With no control added the minima exceed the maxima and no layout results. The same tests keep
  // the divisors below positive.
  if (!std::isfinite(min_x_ + min_y_ + max_x_ + max_y_ + page_bottom) || !(min_x_ < max_x_) ||
      !(min_y_ < max_y_) || !(page_bottom < kControlsFloor))
    return std::nullopt;
  // The controls shrink when needed but are not enlarged. Controls 640 x 40 under a page ending at
  // 432 get min(1, 26 / 40, 600 / 480) = 0.65; centred on target_y = 449 they cover 436 to 462, 4
  // lines clear of the page.
  const float s = std::min({1.0f, (kControlsFloor - page_bottom) / (max_y_ - min_y_),
                            kLargestControlsWidth / ((max_x_ - min_x_) * kNarrow)});
  ComicControlsLayout layout;
  layout.scale_x = kNarrow * s;
  layout.scale_y = s;
  layout.centre_x = (min_x_ + max_x_) / 2.0f;
  layout.centre_y = (min_y_ + max_y_) / 2.0f;
  layout.target_y = (page_bottom + kControlsTargetBase) / 2.0f;
  layout.valid = 1;
  return layout;
}

bool is_menu_camera(float near_plane, float far_plane, float viewport_right, float viewport_bottom,
                    float field_of_view) {
  return near_plane == 1.0f && far_plane == 5.0f && viewport_right == 640.0f && viewport_bottom == 480.0f &&
         std::fabs(field_of_view - kMenuFieldOfView) <= kFieldOfViewTolerance;
}

std::optional<LogicalRect> menu_layer_rect(const LogicalRect& rect, bool text) {
  if (!text && rect.width >= kFullPageWidth && rect.height >= kFullPageHeight) return std::nullopt;
  LogicalRect moved = rect;
  // Corner text has its x scaled and keeps its y; everything else keeps its x and moves down.
  if (text && bottom_left_text(rect)) {
    moved.x *= kNarrow;
  } else {
    moved.y += kMenuDrop;
  }
  moved.width *= kNarrow;
  return moved;
}

LogicalRect comic_layer_rect(const LogicalRect& rect, ComicObject kind, const ComicControlsLayout& controls,
                             const ComicPageLayout& page) {
  LogicalRect r = rect;
  switch (kind) {
    case ComicObject::ControlsBackground:
      return {};
    case ComicObject::WideSprite:
      r.width *= kNarrow;
      break;
    case ComicObject::Control:
      r.x = (r.x - controls.centre_x) * controls.scale_x + kScreenCentreX;
      r.y = (r.y - controls.centre_y) * controls.scale_y + controls.target_y;
      r.width *= controls.scale_x;
      r.height *= controls.scale_y;
      break;
    case ComicObject::Text:
      // Text outside the corner closes in on the screen centre: x = 160 becomes 200 and x = 480
      // becomes 440.
      r.x = bottom_left_text(rect) ? r.x * kNarrow : (r.x - kScreenCentreX) * kNarrow + kScreenCentreX;
      r.width *= kNarrow;
      break;
  }
  // Applies the inverse of the page transform, so that the page's scale and offset bring the
  // object back to the place chosen above. With scale_x 2 and offset_x 0.1, x = 320 becomes 304,
  // and (304 / 320 - 1) * 2 + 0.1 is 0, the middle again. The page scales must not be 0.
  r.x = ((r.x / kScreenCentreX - 1.0f - page.offset_x) / page.scale_x + 1.0f) * kScreenCentreX;
  r.y = (1.0f - (1.0f - r.y / kScreenHalfHeight - page.offset_y) / page.scale_y) * kScreenHalfHeight;
  r.width /= page.scale_x;
  r.height /= page.scale_y;
  return r;
}

// Inverse of the Control case in comic_layer_rect without its page step; change the two together.
// With scale_y 0.65, centre_y 440 and target_y 449, y = 462 maps back to 460.
void map_control_point(const ComicControlsLayout& controls, float& x, float& y) {
  x = (x - kScreenCentreX) / controls.scale_x + controls.centre_x;
  y = (y - controls.target_y) / controls.scale_y + controls.centre_y;
}

}  // namespace vorla::artwork

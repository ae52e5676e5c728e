// The arithmetic of comic and menu pages on a 16:9 canvas: the page layout
// measured from the page mesh, the controls layout, the moves of the game's
// 2D objects and the inverse mapping of the mouse point.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/artwork/pages/comic_layout.h"

namespace vorla::artwork {
namespace {

// Pins the layout arithmetic with numbers worked out by hand, without a game process or hooks.
// Mesh vertices go through PageExtent to a ComicPageLayout; control rectangles go through
// ControlBounds, together with that page's bottom, to a ComicControlsLayout. comic_layer_rect then
// applies both to an object, controls first and page second, while map_control_point undoes the
// controls part for the mouse. Menu objects take a separate path through menu_layer_rect, which
// needs neither layout.
constexpr float kTolerance = 1e-4f;
constexpr float kQuarterTurn = 1.5707964f;  // a 90-degree field of view: fx = 1, fy = 4/3

const WorldFrame kIdentityAt{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};

// The rotation stays the identity, and measure keeps the camera at the origin, so the translation
// given here is also the node's position in view space, with positive z in front.
WorldFrame frame_at(float x, float y, float z) {
  WorldFrame frame = kIdentityAt;
  frame.translation = {x, y, z};
  return frame;
}

struct Vertex {
  Vector3f position;
  float u, v;
};

// A quad 2 wide and 1 high, its texture's whole square on it: in front of
// the camera at distance 2 it spans sx -0.5..0.5 and sy -1/3..1/3.
const std::vector<Vertex> kPageQuad{
    {{-1, -0.5f, 0}, 0, 1}, {{1, -0.5f, 0}, 1, 1}, {{1, 0.5f, 0}, 1, 0}, {{-1, 0.5f, 0}, 0, 0}};

// Follows the order PageExtent needs: all vertices first, then the layout. A refused vertex ends
// the measurement with a default layout, which is the identity and not valid.
ComicPageLayout measure(const std::vector<Vertex>& vertices, uint32_t width, uint32_t height,
                        const WorldFrame& node = frame_at(0, 0, 2)) {
  PageExtent extent(node, kIdentityAt, kQuarterTurn);
  for (const Vertex& vertex : vertices) {
    if (!extent.add_vertex(vertex.position, vertex.u, vertex.v)) return {};
  }
  return extent.layout(width, height);
}

// The bottom is in logical pixels, in the hundreds, where a float is coarser than near 1, so it
// gets a wider tolerance than the scales and offsets.
void expect_layout(const ComicPageLayout& layout, float scale_x, float scale_y, float offset_x, float offset_y,
                   float bottom) {
  EXPECT_TRUE(layout.valid);
  EXPECT_NEAR(layout.scale_x, scale_x, kTolerance);
  EXPECT_NEAR(layout.scale_y, scale_y, kTolerance);
  EXPECT_NEAR(layout.offset_x, offset_x, kTolerance);
  EXPECT_NEAR(layout.offset_y, offset_y, kTolerance);
  EXPECT_NEAR(layout.bottom, bottom, 1e-3f);
}

TEST(ComicPageLayout, WidePageFillsTheCanvasWidthAtItsAspect) {
  // Aspect 2: half height 1.7444445 / 2 = 0.8722222 (under the cap), half
  // width 0.98125; the page spans 1 x 2/3 of the projection.
  const float h = 0.87222224f;
  // The quad is 1 wide in projection units and must become 2 * 0.98125, which gives the x scale;
  // its height of 2/3 must become 2h, which gives 3h. The top edge is offset + h = 0.96666664, or
  // y = 8, so the bottom lies at 480h + 8 = 426.67.
  expect_layout(measure(kPageQuad, 512, 256), 2 * 0.98125f, 3 * h, 0, 0.96666664f - h, 480 * h + 8);
}

TEST(ComicPageLayout, SquarePageIsCappedInHeightAndNarrowed) {
  // At aspect 1 the full width would ask for a half height of 1.7444445, so the cap of 0.8833333
  // applies. The width shrinks by the same ratio, to a half width of about 0.4969, which keeps the
  // page square; its bottom is 432.
  const float h = 0.8833333f;
  const float w = 0.98125f * h / 1.7444445f;
  expect_layout(measure(kPageQuad, 256, 256), 2 * w, 3 * h, 0, 0.96666664f - h, 480 * h + 8);
}

TEST(ComicPageLayout, OffCentreMeshPlacesTheTexturesWholeSquare) {
  // The mesh covers the right half of the texture only (u 0.5..1), moved
  // right by 1: the texture's square starts half a span left of the mesh.
  std::vector<Vertex> half{{{0, -0.5f, 0}, 0.5f, 1}, {{1, -0.5f, 0}, 1, 1}, {{1, 0.5f, 0}, 1, 0},
                           {{0, 0.5f, 0}, 0.5f, 0}};
  // sx 0..0.5 over du 0.5: kx 1, left = 0 - 0.5 = -0.5, right 0.5: as the whole quad.
  const float h = 0.87222224f;
  expect_layout(measure(half, 512, 256), 2 * 0.98125f, 3 * h, 0, 0.96666664f - h, 480 * h + 8);
}

// Sizes, spans and depths just past a limit must produce no partial result: the caller gets scale
// 1 and bottom 480, the untouched 480-line plane.
TEST(ComicPageLayout, UnusablePagesGiveTheIdentity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Vertex> narrow_span = kPageQuad;
  // u runs from 0 to 1 in the quad, so this leaves a span of 0.2. Extending so small a part to the
  // whole texture square would magnify errors in the mesh.
  for (Vertex& vertex : narrow_span) vertex.u *= 0.2f;
  std::vector<Vertex> wide_span = kPageQuad;
  for (Vertex& vertex : wide_span) vertex.v *= 1.02f;
  std::vector<Vertex> not_finite = kPageQuad;
  not_finite[2].u = nan;
  struct Case {
    const char* what;
    std::vector<Vertex> vertices;
    uint32_t width, height;
    WorldFrame node;
  };
  const Case cases[] = {
      {"texture 255 wide", kPageQuad, 255, 128, frame_at(0, 0, 2)},
      {"texture 127 high", kPageQuad, 256, 127, frame_at(0, 0, 2)},
      {"aspect above 8", kPageQuad, 4096, 256, frame_at(0, 0, 2)},
      {"u span 0.2", narrow_span, 512, 256, frame_at(0, 0, 2)},
      {"v span 1.02", wide_span, 512, 256, frame_at(0, 0, 2)},
      {"behind the camera", kPageQuad, 512, 256, frame_at(0, 0, -2)},
      {"at view z 0.001", kPageQuad, 512, 256, frame_at(0, 0, 0.001f)},
      {"texture coordinate not finite", not_finite, 512, 256, frame_at(0, 0, 2)},
      {"no vertex", {}, 512, 256, frame_at(0, 0, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ComicPageLayout layout = measure(c.vertices, c.width, c.height, c.node);
    EXPECT_FALSE(layout.valid);
    EXPECT_EQ(layout.scale_x, 1.0f);
    EXPECT_EQ(layout.bottom, 480.0f);
  }
  // Together with the refused 255 and 127 above, this fixes both minimum sizes as inclusive.
  EXPECT_TRUE(measure(kPageQuad, 256, 128).valid) << "the least texture";
}

TEST(ComicControls, ThreeControlsAreScaledUnderThePage) {
  ControlBounds bounds;
  ASSERT_TRUE(bounds.add({100, 400, 80, 30}));
  ASSERT_TRUE(bounds.add({280, 400, 80, 30}));
  ASSERT_TRUE(bounds.add({460, 410, 80, 30}));
  // Bounds 100..540 x 400..440; room under a page bottom of 426.6667 is
  // 458 - 426.6667 over a height of 40.
  const std::optional<ComicControlsLayout> layout = bounds.layout(426.66667f);
  ASSERT_TRUE(layout.has_value());
  // 31.3333 / 40 gives 0.78333 vertically. The x scale is 0.75 times that, 0.5875, because a 4:3
  // plane stretched over 16:9 widens everything by 4/3.
  const float s = (458.0f - 426.66667f) / 40.0f;
  EXPECT_NEAR(layout->scale_x, 0.75f * s, kTolerance);
  EXPECT_NEAR(layout->scale_y, s, kTolerance);
  EXPECT_EQ(layout->centre_x, 320.0f);
  EXPECT_EQ(layout->centre_y, 420.0f);
  EXPECT_NEAR(layout->target_y, (426.66667f + 466.0f) / 2, kTolerance);
  EXPECT_TRUE(layout->valid);

  // Plenty of room: never enlarged.
  EXPECT_EQ(bounds.layout(300.0f)->scale_y, 1.0f);
}

// A rectangle is refused if it leaves the 800 x 600 plane, has no area or is not finite. Touching
// the edge is allowed, as 720 + 80 = 800 shows.
TEST(ComicControls, RefusesControlsOffThePlaneAndPagesWithoutRoom) {
  const float inf = std::numeric_limits<float>::infinity();
  const LogicalRect refused[] = {
      {721, 400, 80, 30},  // reaches 801
      {100, 571, 80, 30},  // reaches 601
      {-1, 400, 80, 30},   {100, -1, 80, 30}, {100, 400, 0, 30}, {100, 400, 80, 0}, {inf, 400, 80, 30},
  };
  for (const LogicalRect& rect : refused) {
    SCOPED_TRACE(rect.x);
    ControlBounds bounds;
    EXPECT_FALSE(bounds.add(rect));
  }
  ControlBounds edge;
  EXPECT_TRUE(edge.add({720, 570, 80, 30})) << "reaching 800 x 600 exactly";

  ControlBounds bounds;
  ASSERT_TRUE(bounds.add({100, 400, 80, 30}));
  // A page bottom of 458 leaves 458 - 458 = 0 for the controls, which would scale them to nothing,
  // so no layout is returned.
  EXPECT_FALSE(bounds.layout(458.0f).has_value());
  EXPECT_FALSE(bounds.layout(std::numeric_limits<float>::quiet_NaN()).has_value());
  EXPECT_FALSE(ControlBounds{}.layout(300.0f).has_value()) << "no control";
}

// Ordinary objects move down by 13.3333 and shrink to 0.75 of their width, keeping x. Only a
// sprite at least 608 x 456 is exempt, and both dimensions count. Text starting at x 16 or less,
// low on the screen, scales its x instead (16 becomes 12) and keeps its y.
TEST(MenuLayer, MovesAndNarrowsAllButFullPagesAndTheCornerText) {
  struct Case {
    const char* what;
    LogicalRect rect;
    bool text;
    std::optional<LogicalRect> expected;
  };
  const Case cases[] = {
      {"sprite", {100, 200, 40, 20}, false, LogicalRect{100, 213.333335f, 30, 20}},
      {"text", {100, 200, 40, 20}, true, LogicalRect{100, 213.333335f, 30, 20}},
      {"full-page sprite", {0, 0, 608, 456}, false, std::nullopt},
      {"wide but short sprite", {0, 0, 608, 455}, false, LogicalRect{0, 13.333335f, 456, 455}},
      {"full-page text", {0, 0, 608, 456}, true, LogicalRect{0, 13.333335f, 456, 456}},
      {"corner text", {16, 460, 40, 12}, true, LogicalRect{12, 460, 30, 12}},
      {"text right of the corner", {16.5f, 460, 40, 12}, true, LogicalRect{16.5f, 473.333335f, 30, 12}},
      {"corner sprite", {16, 460, 40, 12}, false, LogicalRect{16, 473.333335f, 30, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<LogicalRect> moved = menu_layer_rect(c.rect, c.text);
    // A missing result means "leave the object alone", so it must be missing in exactly the cases
    // that expect it; only then can the comparison be skipped.
    ASSERT_EQ(moved.has_value(), c.expected.has_value());
    if (!moved) continue;
    EXPECT_NEAR(moved->x, c.expected->x, kTolerance);
    EXPECT_NEAR(moved->y, c.expected->y, kTolerance);
    EXPECT_NEAR(moved->width, c.expected->width, kTolerance);
    EXPECT_NEAR(moved->height, c.expected->height, kTolerance);
  }
}

TEST(MenuLayer, KnowsTheMenuCameraExactly) {
  const float fov = 1.2217306f;
  EXPECT_TRUE(is_menu_camera(1, 5, 640, 480, fov));
  // Only the field of view has slack, about 0.00001 to absorb rounding; the other four values must
  // match exactly, so even 1.0001 is refused.
  EXPECT_TRUE(is_menu_camera(1, 5, 640, 480, fov + 0.000009f));
  EXPECT_FALSE(is_menu_camera(1, 5, 640, 480, fov + 0.00002f));
  EXPECT_FALSE(is_menu_camera(1.0001f, 5, 640, 480, fov));
  EXPECT_FALSE(is_menu_camera(1, 6, 640, 480, fov));
  EXPECT_FALSE(is_menu_camera(1, 5, 800, 480, fov));
  EXPECT_FALSE(is_menu_camera(1, 5, 640, 600, fov));
}

TEST(ComicLayer, ObjectsFollowTheirLayoutThenThePage) {
  // A page layout that halves and shifts: scale 2, offset (0.5, -0.25).
  ComicPageLayout page{2.0f, 2.0f, 0.5f, -0.25f, 400.0f, 1};
  // centre_x is deliberately not 320 here: the control case expects 320 as its horizontal target,
  // so a group centred at 300 ends up in the middle of the screen.
  ComicControlsLayout controls{0.5f, 0.75f, 300.0f, 420.0f, 440.0f, 1};
  // The page transform: x' = ((x/320 - 1 - 0.5)/2 + 1) * 320, y' = (1 - (1 - y/240 + 0.25)/2) * 240.
  const auto page_x = [](float x) { return ((x / 320 - 1 - 0.5f) / 2 + 1) * 320; };
  const auto page_y = [](float y) { return (1 - (1 - y / 240 + 0.25f) / 2) * 240; };
  struct Case {
    const char* what;
    ComicObject kind;
    LogicalRect rect;
    LogicalRect expected;
  };
  // Widths shrink by 0.75, except for controls, whose own scale already includes it, and then by
  // the page scale: 80 * 0.75 / 2 = 30 for text. The text's x of 380 is (400 - 320) * 0.75 + 320,
  // while corner text is scaled from the left edge, 8 * 0.75 = 6.
  const Case cases[] = {
      {"controls background", ComicObject::ControlsBackground, {0, 400, 640, 80}, {0, 0, 0, 0}},
      {"wide sprite", ComicObject::WideSprite, {0, 0, 640, 40}, {page_x(0), page_y(0), 240, 20}},
      {"control", ComicObject::Control, {280, 400, 80, 40},
       {page_x((280 - 300) * 0.5f + 320), page_y((400 - 420) * 0.75f + 440), 20, 15}},
      {"text", ComicObject::Text, {400, 100, 80, 20}, {page_x(380), page_y(100), 30, 10}},
      {"corner text", ComicObject::Text, {8, 470, 80, 20}, {page_x(6), page_y(470), 30, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogicalRect moved = comic_layer_rect(c.rect, c.kind, controls, page);
    EXPECT_NEAR(moved.x, c.expected.x, kTolerance);
    EXPECT_NEAR(moved.y, c.expected.y, kTolerance);
    EXPECT_NEAR(moved.width, c.expected.width, kTolerance);
    EXPECT_NEAR(moved.height, c.expected.height, kTolerance);
  }
}

TEST(ComicLayer, MappedPointOfAMovedControlIsItsNativePoint) {
  ComicControlsLayout controls{0.5875f, 0.78333f, 320.0f, 420.0f, 446.33333f, 1};
  const LogicalRect native{100, 400, 80, 30};
  // A default page layout is the identity, so the rectangle carries the controls layout alone,
  // which is the part map_control_point undoes.
  const LogicalRect drawn = comic_layer_rect(native, ComicObject::Control, controls, ComicPageLayout{});
  // The third point uses different fractions in x and y, so swapping the axes or mapping only the
  // corners correctly would show.
  constexpr std::pair<float, float> kCorners[] = {{0.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, 0.25f}};
  for (const auto& [dx, dy] : kCorners) {
    float x = drawn.x + dx * drawn.width;
    float y = drawn.y + dy * drawn.height;
    map_control_point(controls, x, y);
    EXPECT_NEAR(x, native.x + dx * native.width, 1e-3f);
    EXPECT_NEAR(y, native.y + dy * native.height, 1e-3f);
  }
}

}  // namespace
}  // namespace vorla::artwork

// The HUD's safe canvas arithmetic and the rules that place subtitles, the
// companion health figures and the bullet-time group.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "runtime/artwork/hud/hud_canvas.h"

namespace vorla::artwork {
namespace {

// Checks the HUD arithmetic on a 640 x 480 logical layout. An output size and a safe-area aspect
// become a canvas of two scales and two horizontal bounds, and the mapping functions place points
// and rectangles through it. The classifiers need no canvas: they take native names, places and
// sizes and decide which elements get the group offset, the subtitle placement or a health anchor.
// Many cases sit just on either side of a limit, so moving a limit means changing neighbouring
// rows together.
constexpr float kTolerance = 1e-3f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

TEST(HudCanvas, SafeAreaTextsAndTheirAspects) {
  EXPECT_FLOAT_EQ(*hud_safe_area_aspect(L"16:9"), 1.7777778f);
  EXPECT_FLOAT_EQ(*hud_safe_area_aspect(L"21:9"), 2.3333333f);
  EXPECT_FLOAT_EQ(*hud_safe_area_aspect(L"32:9"), 3.5555556f);
  // The match is exact: a trailing space, a reversed ratio or an unlisted one such as 16:10 gives
  // no value rather than the nearest choice.
  for (const wchar_t* text : {L"9:16", L"", L"16:10", L"32:9 ", L"4:3"})
    EXPECT_FALSE(hud_safe_area_aspect(text).has_value()) << std::wstring(text).size();
}

// One output and the canvas it must give. The bounds are in the 640-wide logical space, not in
// output pixels.
struct CanvasCase {
  uint32_t width, height;
  const wchar_t* area;
  float scale_x, scale_y, left, right;
};

TEST(HudCanvas, ScalesAndBoundsFollowTheOutputAndTheSafeArea) {
  // An output wider than 4:3 shrinks x and a narrower one shrinks y. 2520 / 1080 = 2.3333, so
  // scale_x = 1.3333 / 2.3333 = 0.5714; 1280 / 1024 = 1.25, so scale_y = 1.25 / 1.3333 = 0.9375.
  const CanvasCase cases[] = {
      {2520, 1080, L"32:9", 0.571428f, 1.0f, 0.0f, 640.0f},       // 21:9, the safe area wider still
      {2520, 1080, L"16:9", 0.571428f, 1.0f, 76.190f, 563.810f},  // 21:9 held to 16:9
      {1024, 768, L"32:9", 1.0f, 1.0f, 0.0f, 640.0f},              // 4:3 keeps every place
      {1920, 1080, L"21:9", 0.75f, 1.0f, 0.0f, 640.0f},
      {1280, 1024, L"16:9", 1.0f, 0.9375f, 0.0f, 640.0f},           // 5:4: narrower than the HUD
  };
  for (const CanvasCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const HudCanvas canvas = make_hud_canvas(c.width, c.height, *hud_safe_area_aspect(c.area));
    EXPECT_TRUE(canvas.ready);
    EXPECT_EQ(canvas.width, c.width);
    EXPECT_EQ(canvas.height, c.height);
    EXPECT_NEAR(canvas.scale_x, c.scale_x, kTolerance);
    EXPECT_NEAR(canvas.scale_y, c.scale_y, kTolerance);
    // The bounds are the safe area's share of the output, centred on 320. For 16:9 on 21:9, 320 x
    // 1.7778 / 2.3333 = 243.81, which gives 76.19 and 563.81. A safe area wider than the output
    // stops at 0 and 640.
    EXPECT_NEAR(canvas.left, c.left, kTolerance);
    EXPECT_NEAR(canvas.right, c.right, kTolerance);
  }
  // A zero extent leaves no usable aspect ratio, and the canvas reports that through ready.
  EXPECT_FALSE(make_hud_canvas(0, 1080, 3.5555556f).ready);
  EXPECT_FALSE(make_hud_canvas(1920, 0, 3.5555556f).ready);
}

TEST(HudCanvas, ElementsKeepTheirAnchorOnAWideOutput) {
  const HudCanvas wide = make_hud_canvas(2520, 1080, 3.5555556f);  // bounds 0 and 640
  const HudCanvas safe = make_hud_canvas(2520, 1080, 1.7777778f);
  struct Case {
    // Rows refer to the canvases above instead of copying them, so those must outlive the table.
    const HudCanvas& canvas;
    float x, expected;
  };
  // The left zone ends at 128 and keeps its distance from the left bound, the right zone starts at
  // 512 and keeps its distance from the right bound, and the middle scales about 320: 400 becomes
  // 320 + 80 x 0.5714 = 365.714. The safe rows show that the anchors follow the bounds, not the
  // output's edges.
  const Case cases[] = {
      {wide, 600.0f, 617.143f},  // right-anchored: (600 - 640) x 0.5714 + 640
      {wide, 512.0f, 566.857f},  // the first right-anchored x
      {wide, 128.0f, 73.143f},   // the last left-anchored x
      {wide, 320.0f, 320.0f},    // the centre stays
      {wide, 400.0f, 365.714f},
      {safe, 0.0f, 76.190f},
      {safe, 640.0f, 563.810f},
  };
  for (const Case& c : cases) EXPECT_NEAR(map_hud_x(c.canvas, c.x), c.expected, kTolerance) << c.x;

  // At 4:3 both scales are 1 and the bounds are 0 and 640, so every zone must reduce to the
  // identity.
  const HudCanvas square = make_hud_canvas(640, 480, 3.5555556f);
  for (float x : {0.0f, 69.0f, 128.0f, 300.0f, 512.0f, 600.0f}) EXPECT_FLOAT_EQ(map_hud_x(square, x), x);
  for (float y : {0.0f, 240.0f, 467.5f}) EXPECT_FLOAT_EQ(map_hud_y(square, y), y);
}

TEST(HudCanvas, RectsScaleAndTheGroupOffsetMovesBeforeTheMapping) {
  const HudCanvas canvas = make_hud_canvas(1920, 1080, 3.5555556f);  // scale x 0.75, bounds 0 and 640
  const HudRect moved = layout_hud_rect(canvas, {10.0f, 400.0f, 40.0f, 20.0f}, kHudGroupOffset);
  // The offset is added in logical units and then scaled: (10 + 12) x 0.75 = 16.5. Added after the
  // mapping it would give 7.5 + 12 = 19.5.
  EXPECT_FLOAT_EQ(moved.x, 22.0f * 0.75f);
  EXPECT_FLOAT_EQ(moved.y, 400.0f);
  EXPECT_FLOAT_EQ(moved.width, 30.0f);
  EXPECT_FLOAT_EQ(moved.height, 20.0f);
  EXPECT_FLOAT_EQ(layout_hud_rect(canvas, {10.0f, 400.0f, 40.0f, 20.0f}, 0.0f).x, 7.5f);

  const HudCanvas tall = make_hud_canvas(1280, 1024, 1.7777778f);  // scale y 0.9375
  // y scales about the middle line at 240, so the top edge lands at 240 - 225 = 15.
  EXPECT_FLOAT_EQ(layout_hud_rect(tall, {0.0f, 0.0f, 1.0f, 16.0f}, 0.0f).y, 240.0f - 240.0f * 0.9375f);
}

TEST(HudCanvas, ConsoleTextKeepsItsBottomLeftCorner) {
  const HudCanvas canvas = make_hud_canvas(1920, 1080, 3.5555556f);
  const HudRect rect{0.0f, 480.0f, 1.0f, 1.0f};
  // The text scale multiplies the canvas scale, 0.75 x 0.5 = 0.375 in x, and works from the corner
  // at (0, 480), which therefore stays put.
  const HudRect scaled = layout_console_rect(canvas, rect, 0.5f);
  EXPECT_FLOAT_EQ(scaled.x, 0.0f);
  EXPECT_FLOAT_EQ(scaled.y, 480.0f);
  EXPECT_FLOAT_EQ(scaled.width, 0.375f);
  EXPECT_FLOAT_EQ(scaled.height, 0.5f);
  const HudRect line = layout_console_rect(canvas, {8.0f, 460.0f, 1.0f, 1.0f}, 0.5f);
  EXPECT_FLOAT_EQ(line.x, 3.0f);
  // 20 units above the bottom become 10 at half scale.
  EXPECT_FLOAT_EQ(line.y, 470.0f);
}

TEST(HudCanvas, FullScreenFills) {
  EXPECT_TRUE(is_full_screen_fill(640.0f, 480.0f));
  // 608 x 456 is 95% of 640 x 480. The limit is inclusive, and both extents have to reach it.
  EXPECT_TRUE(is_full_screen_fill(608.0f, 456.0f));
  EXPECT_FALSE(is_full_screen_fill(607.9f, 480.0f));
  EXPECT_FALSE(is_full_screen_fill(640.0f, 455.9f));
}

TEST(HudGroupOffset, BulletTimeAndPainkillerInTheBottomLeftCorner) {
  struct Case {
    const char* name;
    float x, y;
    bool offset;
  };
  // A name needs the X_AS: prefix, the hud/bitmaps folder and a known file; case and slash
  // direction don't matter, and an alpha suffix is allowed. The corner reaches up to x = 128 and
  // starts at y = 380, both inclusive.
  const Case cases[] = {
      {"X_AS: \\data\\hud\\bitmaps\\BulletTime_Foreground.dds", 20.0f, 400.0f, true},
      {"x_as: /data/hud/bitmaps/bullettime_background.dds w/alpha", 128.0f, 380.0f, true},
      {"X_AS: \\DATA\\HUD\\BITMAPS\\BulletTime_Background_2.dds w\\alpha", 0.0f, 470.0f, true},
      {"X_AS: \\data\\hud\\bitmaps\\Painkiller.dds", 60.0f, 440.0f, true},
      {"X_AS: \\data\\hud\\bitmaps\\Painkiller.dds", 128.5f, 440.0f, false},  // not in the corner
      {"X_AS: \\data\\hud\\bitmaps\\Painkiller.dds", 60.0f, 379.0f, false},
      {"X_AS: \\data\\hud\\bitmaps\\Painkiller2.dds", 60.0f, 440.0f, false},
      {"X_AS: \\data\\hud\\Painkiller.dds", 60.0f, 440.0f, false},
      {"\\data\\hud\\bitmaps\\Painkiller.dds", 60.0f, 440.0f, false},
      {"", 60.0f, 440.0f, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_offset_group_sprite(c.name, c.x, c.y), c.offset) << c.name;

  // Text has no name to go by, so its exact place and a last argument of 1 identify it; half a
  // unit away is refused.
  EXPECT_TRUE(is_offset_group_text(69.0f, 467.5f, 1));
  EXPECT_FALSE(is_offset_group_text(69.0f, 467.5f, 0));
  EXPECT_FALSE(is_offset_group_text(69.5f, 467.5f, 1));
  EXPECT_FALSE(is_offset_group_text(69.0f, 467.0f, 1));
}

TEST(HudSubtitles, LinesAndPairs) {
  EXPECT_TRUE(is_fixed_subtitle_line(100.0f, 470.0f, 0.75f, 0.75f, 0));
  EXPECT_TRUE(is_fixed_subtitle_line(100.0f, 452.25f, 0.75f, 0.75f, 0));
  EXPECT_FALSE(is_fixed_subtitle_line(100.0f, 452.0f, 0.75f, 0.75f, 0));
  EXPECT_FALSE(is_fixed_subtitle_line(100.0f, 470.0f, 0.75f, 0.75f, 1));
  EXPECT_FALSE(is_fixed_subtitle_line(100.0f, 470.0f, 0.75f, 0.8f, 0));
  EXPECT_FALSE(is_fixed_subtitle_line(101.0f, 470.0f, 0.75f, 0.75f, 0));

  struct Pair {
    float a, b;
    bool pair;
  };
  const Pair pairs[] = {
      {470.0f, 452.25f, true},   {452.25f, 470.0f, true},   {247.75f, 230.0f, true},
      {229.0f, 211.25f, false},  // the larger below 230
      {487.75f, 470.0f, false},  // the larger above 470
      {470.0f, 452.0f, false},   {470.0f, 470.0f, false},   {kNaN, 452.25f, false},
      {470.0f, -kInfinity, false},
  };
  for (const Pair& p : pairs) EXPECT_EQ(is_subtitle_line_pair(p.a, p.b), p.pair) << p.a << " " << p.b;

  const HudCanvas canvas = make_hud_canvas(1920, 1080, 3.5555556f);
  // The line is raised 20 logical units before the vertical scale: 470 - 20 = 450, and on the 5:4
  // canvas 240 + 210 x 0.9375 = 436.875.
  EXPECT_FLOAT_EQ(subtitle_y(canvas, 470.0f), 450.0f);
  const HudCanvas tall = make_hud_canvas(1280, 1024, 1.7777778f);
  EXPECT_FLOAT_EQ(subtitle_y(tall, 470.0f), 210.0f * 0.9375f + 240.0f);
}

TEST(HudHealthFigures, ClassificationByNamePlaceAndSize) {
  const std::string max = "X_AS: \\data\\hud\\bitmaps\\Health_Max_Foreground.dds";
  const std::string vinnie = "X_AS: \\data\\hud\\bitmaps\\Health_Vinnie_Background.dds";
  struct Case {
    std::string name;
    float x, y, width, height;
    uint32_t kind, expected;
  };
  // Result 1 goes with a Max or Mona name, x = 85, width 45 and a height from 0 to 90. Result 2
  // goes with a Vinnie name, x = 85 or 100, width 63.25 and a height up to 111.5. NaN has its own
  // rows because ordered comparisons with it are false, so a range check written as a rejection
  // would let it through.
  const Case cases[] = {
      {max, 85.0f, 400.0f, 45.0f, 90.0f, 7, 1},
      {"x_as: /data/hud/bitmaps/health_mona_background.dds w/alpha", 85.0f, 366.5f, 45.0f, 0.0f, 7, 1},
      {max + " w\\alpha", 85.0f, 478.0f, 45.0f, 10.0f, 7, 1},
      {vinnie, 85.0f, 400.0f, 63.25f, 111.5f, 7, 2},
      {"X_AS: \\data\\hud\\bitmaps\\Health_Vinnie_Foreground.dds", 100.0f, 400.0f, 63.25f, 50.0f, 7, 2},
      {max, 85.0f, 400.0f, 45.0f, 90.0f, 6, 0},          // another kind
      {max, 85.0f, 366.0f, 45.0f, 90.0f, 7, 0},          // above the band
      {max, 85.0f, 478.5f, 45.0f, 90.0f, 7, 0},          // below it
      {max, 85.0f, 400.0f, 45.0f, 90.5f, 7, 0},          // too tall
      {max, 85.0f, 400.0f, 45.0f, -1.0f, 7, 0},
      {max, 85.0f, kNaN, 45.0f, 10.0f, 7, 0},
      {max, 85.0f, 400.0f, 45.0f, kNaN, 7, 0},
      {max, 100.0f, 400.0f, 45.0f, 90.0f, 7, 0},         // Max only at 85
      {max, 85.0f, 400.0f, 63.25f, 90.0f, 7, 0},         // Max's size only
      {vinnie, 85.0f, 400.0f, 45.0f, 90.0f, 7, 0},       // Vinnie's size only
      {vinnie, 100.0f, 400.0f, 63.25f, 112.0f, 7, 0},
      {"", 85.0f, 400.0f, 45.0f, 90.0f, 7, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_health_icon(c.name, c.x, c.y, c.width, c.height, c.kind), c.expected)
        << c.name << " at " << c.x << "," << c.y << " " << c.width << "x" << c.height;
}

TEST(HudHealthFigures, GroupAnchors) {
  EXPECT_FLOAT_EQ(health_group_anchor(1, 1), 104.0f);
  EXPECT_FLOAT_EQ(health_group_anchor(3, 1), 104.0f);
  // With the first argument at 3 instead of 2, figure 2 moves right by 46.3125, from 119.8125 to
  // 166.125, while figure 1 stays at 104 with 1 or 3.
  EXPECT_FLOAT_EQ(health_group_anchor(3, 2), 166.125f);
  EXPECT_FLOAT_EQ(health_group_anchor(2, 2), 119.8125f);
  EXPECT_FLOAT_EQ(health_group_anchor(3, 0), 0.0f);
  EXPECT_FLOAT_EQ(health_group_anchor(3, 3), 0.0f);
}

}  // namespace
}  // namespace vorla::artwork

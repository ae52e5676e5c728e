// The comic page hooks at work in a process where they are installed into a
// fixture game: the page layout measured through the engine stand-ins, its
// cache, the control collection, the native geometry layers and the mapping
// of the mouse point onto moved controls.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "runtime/artwork/pages/comic_hooks.h"
#include "runtime/artwork/pages/comic_hooks_testing.h"
#include "tests/artwork/scratch_log.h"
#include "tests/artwork/pages/page_world.h"

namespace vorla::artwork::test {
namespace {

constexpr char kUnavailable[] = "Comic page unavailable or transition mask: retaining ";
constexpr char kCommitted[] = "Comic stable layout committed: ";
constexpr float kTolerance = 1e-4f;

// What a page render saw.
std::function<void()> g_during_render;
ComicPageLayout g_seen_layout;
// The layout is current only while a page renders, so it must be copied from inside the call. The
// value 0x5A lets render() check that the hook passes the game's return value through.
uint32_t VORLA_GAME_THISCALL render_stand_in(void*) {
  g_seen_layout = current_comic_layout();
  if (g_during_render) g_during_render();
  return 0x5A;
}

// The game's hit test, recording the point it is asked about.
float g_hit_point[2] = {};
void* g_hit_control = nullptr;
// Replaces the game's function behind the hook. It copies the coordinates, so tests can compare
// what the game would receive with what the mouse reported.
uint8_t VORLA_GAME_THISCALL hit_stand_in(void* control, const float* point) {
  g_hit_control = control;
  g_hit_point[0] = point[0];
  g_hit_point[1] = point[1];
  return 1;
}

// The static initialisers run once, in this order: the world must exist before the hooks can be
// installed into it. The jump opcode at the site, rather than a log line, decides whether that
// worked.
PageWorld& installed_world() {
  static PageWorld world;
  static const bool installed = [] {
    if (!world.ok()) return false;
    install_comic_hooks(1920, 1080, true);
    return world.site_bytes()[0] == 0xE9;
  }();
  EXPECT_TRUE(installed) << "the hooks did not install into the fixture game";
  return world;
}

// Public: the case tables arrange the fixture through it.
class ComicPageTest : public ::testing::Test {
 public:
  // Also called by hand for each case of a table, so it must start from any state a previous case
  // left. Resetting the layouts drops the cached page and lifts a suspension.
  void SetUp() override {
    world_ = &installed_world();
    ASSERT_TRUE(world_->ok());
    // Replacing the whole log also clears its vertices and the planned fault, so the quad has to
    // be put back after it.
    engine_log() = {};
    engine_log().vertices = page_quad();
    world_->reset_scene();
    reset_comic_page_layout();
    // The hooks are already in place by now; this call restores the 16:9 canvas and the HUD flag,
    // which one of the tests changes.
    install_comic_hooks(1920, 1080, true);
    set_comic_hit_test_for_testing(hit_stand_in);
    g_during_render = nullptr;
    g_seen_layout = {};
  }
  void TearDown() override {
    set_comic_hit_test_for_testing(nullptr);
    // A test's callback may capture its local variables by reference, so it must not survive into
    // a later render.
    g_during_render = nullptr;
    reset_comic_page_layout();
  }

  PageScene& scene() { return world_->scene(); }
  // One page render through the callback the hooks registered.
  ComicPageLayout render() {
    EXPECT_EQ(render_comic_page(scene().mode, render_stand_in), 0x5Au);
    return g_seen_layout;
  }
  // The page index is part of what identifies a page. Changing it forces a new measurement, but an
  // earlier layout remains available as a fallback.
  void show_page(uint32_t index) { put_word(scene().mode, 276, index); }
  void set_vertex_count(uint32_t count) { put_word(scene().source, 4, count); }

  ScratchLog log_;
  PageWorld* world_ = nullptr;
};

// h and w are half the page's height and width in projection units. The x scale is 2w because the
// quad is 1 unit wide.
void expect_layout(const ComicPageLayout& layout, float h, float w) {
  EXPECT_TRUE(layout.valid);
  EXPECT_NEAR(layout.scale_x, 2 * w, kTolerance);
  EXPECT_NEAR(layout.scale_y, 3 * h, kTolerance);  // the quad spans 2/3 of the projection's height
  EXPECT_NEAR(layout.offset_x, 0, kTolerance);
  EXPECT_NEAR(layout.offset_y, 0.96666664f - h, kTolerance);
  EXPECT_NEAR(layout.bottom, 480 * h + 8, 1e-3f);
}

TEST_F(ComicPageTest, WidePageIsMeasuredThroughTheEngineDuringItsRender) {
  expect_layout(render(), 0.87222224f, 0.98125f);
  EXPECT_EQ(engine_log().holder_calls, 1);
  EXPECT_GE(engine_log().updates, 1) << "the node's matrix was stale";
  EXPECT_EQ(engine_log().locks, 1);
  EXPECT_EQ(engine_log().unlocks, 1);
  EXPECT_EQ(log_.count(std::string("[INFO] ") + kCommitted), 1u) << log_.text();
  // 3 * 0.87222 = 2.6167 and 0.96667 - 0.87222 = 0.0944. Splitting the match after the bracket
  // lets an x offset printed as -0.0000 pass as well.
  EXPECT_EQ(log_.count("scale=[1.9625 2.6167] offset=["), 1u) << log_.text();
  EXPECT_EQ(log_.count("0.0000 0.0944] bottom=426.67; cached until page changes"), 1u) << log_.text();
  EXPECT_FALSE(current_comic_layout().valid) << "no page renders now";
}

TEST_F(ComicPageTest, SquarePageIsCappedInHeight) {
  // Replaces the scene's texture only; the mesh stays the same quad, so the different result comes
  // from the texture's aspect.
  world_->reset_scene(world_->texture(256, 256));
  expect_layout(render(), 0.8833333f, 0.98125f * 0.8833333f / 1.7444445f);
}

TEST_F(ComicPageTest, AnUnmeasurablePageKeepsTheLastVerifiedLayout) {
  struct Case {
    const char* what;
    std::function<void(ComicPageTest&)> spoil;
  };
  const Case cases[] = {
      {"texture 255 x 128", [](ComicPageTest& t) { t.world_->reset_scene(t.world_->texture(255, 128)); }},
      {"texture 256 x 127", [](ComicPageTest& t) { t.world_->reset_scene(t.world_->texture(256, 127)); }},
      {"2 vertices", [](ComicPageTest& t) { t.set_vertex_count(2); }},
      {"4099 vertices", [](ComicPageTest& t) { t.set_vertex_count(4099); }},
      {"a vertex at view z 0.0005", [](ComicPageTest&) { engine_log().vertices[2].z = -1.9995f; }},
      {"texture span 0.2",
       [](ComicPageTest&) {
         for (PageVertex& vertex : engine_log().vertices) vertex.u *= 0.2f;
       }},
      {"another vertex source", [](ComicPageTest& t) { put_word(t.scene().source, 0, word_of(t.scene().holder)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The log lives as long as the test and collects lines from earlier cases, so each case
    // compares against the count at its start.
    const size_t lines = log_.count(std::string(kUnavailable) + "last verified layout");
    const ComicPageLayout verified = render();
    ASSERT_TRUE(verified.valid);
    c.spoil(*this);
    // Without a new page index the render would use the cached layout and never reach the spoiled
    // data.
    show_page(1);
    const ComicPageLayout kept = render();
    EXPECT_TRUE(kept.valid);
    EXPECT_EQ(kept.scale_x, verified.scale_x);
    EXPECT_EQ(kept.bottom, verified.bottom);
    EXPECT_EQ(log_.count(std::string(kUnavailable) + "last verified layout"), lines + 1) << log_.text();
    // Some cases fail before the vertices are locked and others after, so equality is checked
    // instead of a fixed number.
    EXPECT_EQ(engine_log().locks, engine_log().unlocks);
    TearDown();
  }
}

// Failure is not cached: the second render tries again and locks again, but the same page is
// reported only once. The fault strikes while the vertices are locked, so the unlock has to happen
// on that path too.
TEST_F(ComicPageTest, AFaultInTheScratchLogsOncePerPageAndUnlocksTheHolder) {
  engine_log().fault_at_vertex = 1;
  EXPECT_FALSE(render().valid);
  EXPECT_FALSE(render().valid);
  EXPECT_EQ(engine_log().locks, 2);
  EXPECT_EQ(engine_log().unlocks, 2) << "the holder stays locked after the fault";
  EXPECT_EQ(log_.count(std::string(kUnavailable) + "native initial layout"), 1u) << log_.text();

  // A page list in unmapped memory is a fault too; the key changed with it.
  put_word(scene().mode, 292, 0x10);
  EXPECT_FALSE(render().valid);
  EXPECT_EQ(log_.count(kUnavailable), 2u) << log_.text();
}

// The holder count tells a cached layout from a fresh measurement that happens to give equal
// numbers. The first commit is logged at INFO, and the one for the next page at DEBUG.
TEST_F(ComicPageTest, APageIsMeasuredOnceAndANewPageReplacesItsLayoutAtDebug) {
  const ComicPageLayout first = render();
  ASSERT_TRUE(first.valid);
  const std::string after_first = log_.text();
  expect_layout(render(), 0.87222224f, 0.98125f);
  EXPECT_EQ(engine_log().holder_calls, 1) << "the same page was measured again";
  EXPECT_EQ(log_.text(), after_first);

  show_page(1);
  EXPECT_TRUE(render().valid);
  EXPECT_EQ(engine_log().holder_calls, 2);
  EXPECT_EQ(log_.count(std::string("[DEBUG] ") + kCommitted), 1u) << log_.text();
}

TEST_F(ComicPageTest, ANewPageKeyResetsBothLayouts) {
  ASSERT_TRUE(render().valid);
  // Another scene, whose page cannot be measured: nothing of the old one stays.
  put_word(scene().mode, 198, 0x5CE0F000);
  set_vertex_count(2);
  EXPECT_FALSE(render().valid);
  EXPECT_EQ(log_.count(std::string(kUnavailable) + "native initial layout"), 1u) << log_.text();
  // 190.75 is where the old layout drew the left edge of the first control: (100 - 320) * 0.5875 +
  // 320. Had that layout survived, the game would receive 100 instead.
  float point[2] = {190.75f, 430.0f};
  map_comic_control_point(scene().controls[0], point);
  EXPECT_EQ(g_hit_point[0], 190.75f) << "the controls layout of the old page is gone";
}

TEST_F(ComicPageTest, PageCamerasOnlyHaveTheirViewportExactly) {
  // Half a pixel off the viewport height is enough for the camera not to count as a page. The hook
  // then leaves the engine alone and logs nothing, unlike a page that fails to measure.
  put_float(scene().camera, 476, 479.5f);
  EXPECT_FALSE(render().valid);
  EXPECT_EQ(engine_log().holder_calls, 0);
  EXPECT_EQ(log_.count(kUnavailable), 0u) << "not a page: nothing to report";
}

TEST_F(ComicPageTest, ThreeControlsAreCollectedUnderThePage) {
  ComicControls working;
  // 426.66667 is the bottom of the wide page, so the expected layout is the one the pure
  // arithmetic gives for controls at the same places.
  ASSERT_TRUE(collect_comic_controls(scene().mode, 426.66667f, working));
  const float s = (458.0f - 426.66667f) / 40.0f;
  EXPECT_NEAR(working.layout.scale_x, 0.75f * s, kTolerance);
  EXPECT_NEAR(working.layout.scale_y, s, kTolerance);
  EXPECT_EQ(working.layout.centre_x, 320.0f);
  EXPECT_EQ(working.layout.centre_y, 420.0f);
  EXPECT_NEAR(working.layout.target_y, (426.66667f + 466.0f) / 2, kTolerance);
  ASSERT_EQ(working.count, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(working.controls[i], word_of(scene().controls[i]));
}

// A single unusable control fails the whole collection, since a layout built from the rest would
// move the controls without accounting for that one.
TEST_F(ComicPageTest, UnusableControlsFailTheCollection) {
  struct Case {
    const char* what;
    std::function<void(PageScene&)> spoil;
  };
  const Case cases[] = {
      {"17 controls",
       [](PageScene& s) {
         for (uint32_t i = 3; i < 17; ++i) put_word(s.controls_list, 4 * i, word_of(s.controls[0]));
         // This word is the end pointer of the control list. The count is the distance from the
         // list's start in 4-byte entries, so 17 entries put it at start + 68, and an end equal to
         // the start means no control.
         put_word(s.mode, 170, word_of(s.controls_list + 4 * 17));
       }},
      {"a control of kind 3", [](PageScene& s) { put_word(s.controls[1], 376, 3); }},
      {"a control reaching 801", [](PageScene& s) { put_float(s.controls[2], 416, 721); }},
      {"a null control", [](PageScene& s) { put_word(s.controls_list, 4, 0); }},
      {"no control", [](PageScene& s) { put_word(s.mode, 170, word_of(s.controls_list)); }},
      {"a control in unmapped memory", [](PageScene& s) { put_word(s.controls_list, 8, 0x20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_->reset_scene();
    c.spoil(scene());
    ComicControls working;
    // The leftover count checks that a failed collection clears its output instead of leaving old
    // entries for the hit test to use.
    working.count = 7;
    EXPECT_FALSE(collect_comic_controls(scene().mode, 426.66667f, working));
    EXPECT_EQ(working.count, 0u);
    EXPECT_FALSE(working.layout.valid);
  }
  world_->reset_scene();
  ComicControls working;
  EXPECT_FALSE(collect_comic_controls(scene().mode, 458.0f, working)) << "no room under the page";
  // Sixteen is the most.
  for (uint32_t i = 3; i < 16; ++i) put_word(scene().controls_list, 4 * i, word_of(scene().controls[0]));
  put_word(scene().mode, 170, word_of(scene().controls_list + 4 * 16));
  EXPECT_TRUE(collect_comic_controls(scene().mode, 426.66667f, working));
  // A page whose controls fail keeps no layout.
  world_->reset_scene();
  put_word(scene().controls[1], 376, 3);
  // The page itself can be measured here, but moving it without its controls would let the two
  // overlap, so the render gets no layout at all.
  EXPECT_FALSE(render().valid);
}

struct Geometry {
  float x, y, width, height;
};
// Sprites keep their size at 348 and 352, ahead of their position at 416 and 420; text has all
// four values in a row from 400.
Geometry sprite_geometry(const uint8_t* sprite) {
  return {get_float(sprite, 416), get_float(sprite, 420), get_float(sprite, 348), get_float(sprite, 352)};
}
Geometry text_geometry(const uint8_t* text) {
  return {get_float(text, 400), get_float(text, 404), get_float(text, 408), get_float(text, 412)};
}
void expect_geometry(const Geometry& actual, const Geometry& expected) {
  EXPECT_NEAR(actual.x, expected.x, kTolerance);
  EXPECT_NEAR(actual.y, expected.y, kTolerance);
  EXPECT_NEAR(actual.width, expected.width, kTolerance);
  EXPECT_NEAR(actual.height, expected.height, kTolerance);
}

TEST_F(ComicPageTest, MenuObjectsMoveForTheirDrawAndComeBackExactly) {
  struct Case {
    const char* what;
    bool text;
    Geometry place;
    bool applies;
    Geometry moved;
  };
  const Case cases[] = {
      {"sprite", false, {100, 200, 40, 20}, true, {100, 213.333335f, 30, 20}},
      {"text", true, {100.1f, 200.3f, 40.7f, 20}, true, {100.1f, 213.633335f, 30.525f, 20}},
      {"full-page sprite", false, {16, 12, 608, 456}, false, {16, 12, 608, 456}},
      {"corner text", true, {16, 460, 40, 12}, true, {12, 460, 30, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* object = c.text ? scene().menu_text : scene().menu_sprite;
    const uint32_t base = c.text ? 400 : 416;
    put_float(object, base, c.place.x);
    put_float(object, base + 4, c.place.y);
    put_float(object, c.text ? 408 : 348, c.place.width);
    put_float(object, c.text ? 412 : 352, c.place.height);
    std::vector<uint8_t> before(object, object + 0x1A0);
    NativeGeometrySave save;
    EXPECT_EQ(apply_native_geometry_layer(object, c.text, save), c.applies);
    expect_geometry(c.text ? text_geometry(object) : sprite_geometry(object), c.moved);
    // Called even when nothing was applied, because a draw hook has to be able to pair every apply
    // with a restore.
    restore_native_geometry_layer(object, c.text, save);
    EXPECT_EQ(std::vector<uint8_t>(object, object + 0x1A0), before) << "not restored exactly";
  }
  EXPECT_EQ(log_.count("Artwork native geometry active: layer=menu object=sprite;"), 1u) << log_.text();
  // Two text cases were moved but one line is expected: the message appears once per layer and
  // object type, not once per draw.
  EXPECT_EQ(log_.count("Artwork native geometry active: layer=menu object=text;"), 1u) << log_.text();
}

// An object is moved only if its floats are finite, the checked fields hold their expected values
// and its owner leads to the menu camera. Null and unmapped owners must come back as a plain
// refusal, not a crash.
TEST_F(ComicPageTest, ObjectsThatDoNotQualifyAreLeftAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    bool text;
    std::function<void(PageScene&)> spoil;
  };
  const Case cases[] = {
      {"sprite with a float at 356", false, [](PageScene& s) { put_float(s.menu_sprite, 356, 0.5f); }},
      {"text with a float at 344", true, [](PageScene& s) { put_float(s.menu_text, 344, -1.0f); }},
      {"sprite with a NaN width", false, [=](PageScene& s) { put_float(s.menu_sprite, 348, nan); }},
      {"text with an infinite y", true,
       [](PageScene& s) { put_float(s.menu_text, 404, std::numeric_limits<float>::infinity()); }},
      {"sprite without an owner", false, [](PageScene& s) { put_word(s.menu_sprite, 244, 0); }},
      {"sprite whose owner is unmapped", false, [](PageScene& s) { put_word(s.menu_sprite, 244, 0x30); }},
      {"a camera that is not the menu's", false, [](PageScene& s) { put_float(s.menu_camera, 484, 6); }},
      {"a comic sprite outside a page render", false, [](PageScene&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_->reset_scene();
    c.spoil(scene());
    // The word "comic" in the case's description selects the comic control instead of a menu
    // sprite, so rewording a description can change what is tested.
    uint8_t* object = c.text ? scene().menu_text : (std::string(c.what).find("comic") != std::string::npos
                                                        ? scene().controls[0]
                                                        : scene().menu_sprite);
    std::vector<uint8_t> before(object, object + 0x1A0);
    NativeGeometrySave save;
    EXPECT_FALSE(apply_native_geometry_layer(object, c.text, save));
    EXPECT_FALSE(save.applied);
    // Restoring from a save that was never applied must write nothing; otherwise its unset values
    // would overwrite the object.
    restore_native_geometry_layer(object, c.text, save);
    EXPECT_EQ(std::vector<uint8_t>(object, object + 0x1A0), before);
  }
}

TEST_F(ComicPageTest, ComicObjectsFollowTheControlsAndThePageDuringItsRender) {
  ComicPageLayout page;
  ComicControls controls;
  struct Drawn {
    Geometry control, background, wide, text;
    bool applied[4];
  } drawn{};
  std::vector<uint8_t> before[4];
  uint8_t* objects[4] = {scene().controls[0], scene().background, scene().wide_sprite, scene().page_text};
  // Sprites need 0x1B0 bytes to include their position at 416 and 420; the text fields end at 416,
  // which is 0x1A0.
  for (int i = 0; i < 4; ++i) before[i].assign(objects[i], objects[i] + 0x1B0 - (i == 3 ? 0x10 : 0));
  // The checks run inside the render because the comic layer exists only then. The lambda stores
  // what it sees in locals, and the comparisons follow once the objects should be back in their
  // native state.
  g_during_render = [&] {
    page = current_comic_layout();
    // A failed ASSERT leaves only this lambda. The applied flags then stay false, and the loop
    // after the render reports them.
    ASSERT_TRUE(collect_comic_controls(scene().mode, page.bottom, controls));
    NativeGeometrySave saves[4];
    for (int i = 0; i < 4; ++i) {
      const bool text = i == 3;
      drawn.applied[i] = apply_native_geometry_layer(objects[i], text, saves[i]);
      // The geometry must be read between apply and restore, as the native values are back right
      // afterwards.
      const Geometry g = text ? text_geometry(objects[i]) : sprite_geometry(objects[i]);
      (i == 0 ? drawn.control : i == 1 ? drawn.background : i == 2 ? drawn.wide : drawn.text) = g;
      // A second draw of the same kinds logs nothing more.
      NativeGeometrySave again;
      restore_native_geometry_layer(objects[i], text, saves[i]);
      apply_native_geometry_layer(objects[i], text, again);
      restore_native_geometry_layer(objects[i], text, again);
    }
  };
  ASSERT_TRUE(render().valid);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(drawn.applied[i]) << i;
    EXPECT_EQ(std::vector<uint8_t>(objects[i], objects[i] + before[i].size()), before[i]) << i;
  }
  const auto expected = [&](Geometry g, ComicObject kind) {
    const LogicalRect r = comic_layer_rect({g.x, g.y, g.width, g.height}, kind, controls.layout, page);
    return Geometry{r.x, r.y, r.width, r.height};
  };
  expect_geometry(drawn.control, expected({100, 400, 80, 30}, ComicObject::Control));
  // The background is not skipped but drawn with no area, so the game's own draw still runs while
  // nothing appears behind the moved controls.
  expect_geometry(drawn.background, {0, 0, 0, 0});
  expect_geometry(drawn.wide, expected({0, 0, 640, 40}, ComicObject::WideSprite));
  expect_geometry(drawn.text, expected({400, 100, 80, 20}, ComicObject::Text));
  // The page transform of the measured page: x' = ((x / 320 - 1) / 1.9625 + 1) * 320.
  EXPECT_NEAR(drawn.wide.x, (-1.0f / 1.9625f + 1) * 320, 1e-3f);
  EXPECT_NEAR(drawn.wide.width, 480 / 1.9625f, 1e-3f);
  EXPECT_EQ(log_.count("Artwork native geometry active: layer=comic object=sprite;"), 1u) << log_.text();
  EXPECT_EQ(log_.count("Artwork native geometry active: layer=comic object=text;"), 1u) << log_.text();
  EXPECT_EQ(log_.count("Comic controls background hidden: native backdrop executes with zero area"), 1u);

  // After the render the comic layer is gone with it.
  NativeGeometrySave save;
  EXPECT_FALSE(apply_native_geometry_layer(scene().controls[0], false, save));
}

TEST_F(ComicPageTest, APointOverAMovedControlReachesTheGameAtItsNativePlace) {
  ASSERT_TRUE(render().valid);
  ComicControls controls;
  // No page is rendering here, so the layout is not valid and 426.66667 is passed, the bottom of
  // the page just rendered. A layout still valid at this point would pass 0 and change the
  // expected scale.
  ASSERT_TRUE(collect_comic_controls(scene().mode, current_comic_layout().valid ? 0 : 426.66667f, controls));
  // Where the first control is drawn, before the page transform.
  const LogicalRect drawn =
      comic_layer_rect({100, 400, 80, 30}, ComicObject::Control, controls.layout, ComicPageLayout{});
  // The centre of the drawn control is about (214.25, 442.42). Undoing the layout gives (214.25 -
  // 320) / 0.5875 + 320 = 140 and, likewise, 415 for y: the centre of the native rectangle.
  const float point[2] = {drawn.x + drawn.width / 2, drawn.y + drawn.height / 2};
  EXPECT_EQ(map_comic_control_point(scene().controls[0], point), 1);
  EXPECT_EQ(g_hit_control, scene().controls[0]);
  EXPECT_NEAR(g_hit_point[0], 140.0f, 1e-3f);
  EXPECT_NEAR(g_hit_point[1], 415.0f, 1e-3f);

  // Any object outside the collected list gets the point unchanged.
  map_comic_control_point(scene().background, point);
  EXPECT_EQ(g_hit_point[0], point[0]);
  EXPECT_EQ(g_hit_point[1], point[1]);

  // Suspended: unchanged too.
  suspend_comic_layout();
  map_comic_control_point(scene().controls[0], point);
  EXPECT_EQ(g_hit_point[0], point[0]);
}

TEST_F(ComicPageTest, TheLayoutIsActiveOnlyWideOnTheGameThreadAndUnsuspended) {
  EXPECT_TRUE(comic_layout_active());
  bool elsewhere = true;
  // Joined at once, so the write to the captured variable is finished before it is read.
  std::thread([&] { elsewhere = comic_layout_active(); }).join();
  EXPECT_FALSE(elsewhere);

  // 16:9 less 0.001 is 1.77678, so 1776 x 1000 falls just below the limit and 1777 x 1000 just
  // above it. Calling install again only updates the canvas here, which is how a change of
  // resolution takes effect.
  install_comic_hooks(1776, 1000, true);
  EXPECT_FALSE(comic_layout_active()) << "1.776 is below 16:9 - 0.001";
  EXPECT_EQ(render_comic_page(scene().mode, render_stand_in), 0x5Au) << "the game's render still runs";
  EXPECT_FALSE(g_seen_layout.valid);
  EXPECT_EQ(engine_log().holder_calls, 0);
  install_comic_hooks(1777, 1000, true);
  EXPECT_TRUE(comic_layout_active());
  install_comic_hooks(1920, 1080, false);
  EXPECT_FALSE(comic_layout_active()) << "without the HUD aspect hooks";
  install_comic_hooks(1920, 1080, true);

  ASSERT_TRUE(render().valid);
  suspend_comic_layout();
  EXPECT_FALSE(comic_layout_active());
  // The page was measured a moment ago, so this also shows that a suspension hides a layout that
  // is already cached.
  EXPECT_FALSE(render().valid);
  reset_comic_page_layout();
  EXPECT_TRUE(comic_layout_active());
  // The reset dropped the layouts: the page is measured again.
  EXPECT_TRUE(render().valid);
  // One measurement before the suspension and one after the reset; the suspended render in between
  // made none.
  EXPECT_EQ(engine_log().holder_calls, 2);
}

}  // namespace
}  // namespace vorla::artwork::test

// The HUD aspect hooks at work: HUD scenes of i686-shaped nodes below 4 GiB,
// the hooked slots called as the engine calls them, what the engine's
// stand-in functions saw during the call, and every field read back as the
// game set it afterwards. One installation serves the whole suite (it is
// final for the process).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/artwork/fonts/game_fonts.h"
#include "runtime/artwork/fonts/game_fonts_testing.h"
#include "runtime/artwork/hud/hud_artwork.h"
#include "runtime/artwork/hud/hud_hooks.h"
#include "runtime/artwork/hud/hud_weapon_rows.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/artwork/pack/source_identity.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_word.h"
#include "tests/artwork/fonts/engine_mesh_fixture.h"
#include "tests/artwork/fonts/weapon_texture.h"
#include "tests/artwork/forced_crc.h"
#include "tests/artwork/hud/hud_world.h"
#include "tests/artwork/refusing_device.h"
#include "tests/artwork/scratch_log.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::artwork::test {
namespace {

// Canvas units. The expected positions below are written to three decimals (617.143 for
// 617.142857, 76.190 for 76.190476), so a much tighter tolerance would reject correct results for
// the rounding alone.
constexpr float kTolerance = 1e-3f;
// The 4:3 canvas on a 21:9 output: 1080 * 4 / 3 = 1440 pixels of 2520 is 0.5714286. The vertical
// scale is 1 at this size, so heights and most y values are expected to reach the engine
// unchanged.
constexpr float kScaleX = 0.5714286f;  // 2520 x 1080 (21:9)
constexpr char kBitmaps[] = "X_AS: \\data\\hud\\bitmaps\\";
// The comic page layers stay out of these scenes.
constexpr char kSettings[] = "[Visuals]\r\nArtworkAspect=0\r\n";

using Dispatch = uint8_t (*)(void*);
using testing::Com;

class HudScene : public ::testing::Test {
 protected:
  // The world the hooks were installed into lives as long as the process
  // (the installation does too); the scope's suite shares it.
  static void SetUpTestSuite() {
    // The derived suites inherit this function, so it runs once for each of them. Only the first
    // run may install, because the hooks cannot be put into a second world.
    if (world_) return;
    // The log comes first, with its settings, as the installation reads the settings and writes
    // its lines there. The log is shared by all tests, so most of them count a line before and
    // after rather than expect a total.
    log_ = new ScratchLog;
    log_->settings(kSettings);
    world_ = new HudWorld;
    ASSERT_TRUE(world_->ok());
    world_->accept_identities();
    ASSERT_TRUE(install_hud_aspect(2520, 1080)) << log_->text();
  }
  void SetUp() override {
    world_->clear_scene();
    engine_seen() = {};
    reset_hud_state();
    camera_ = world_->camera();
    // Each test starts with an empty group. The group walks depend on it:
    // GroupWalksStopAtTheirLimit counts its nodes exactly, and the health and weapon tests expect
    // only their own nodes to be found.
    group_ = world_->group(camera_);
  }

  // The hooked slots, called as the engine calls them.
  static uint8_t call_slot(uint32_t slot_word, void* object) {
    // The slot holds a 32-bit word, turned into a pointer at each call. Reading the slot instead
    // of calling the hook by name also proves that the installation put the hook where the engine
    // looks for it.
    return reinterpret_cast<Dispatch>(fixes::game_pointer(slot_word))(object);
  }
  static uint8_t draw_sprite(void* sprite) {
    return call_slot(world_->word_at(WorldModule::Engine, kSpriteSlot), sprite);
  }
  static uint8_t draw_advanced_sprite(void* sprite) {
    // The same kind of call through the helpers module's import slot, a second way into the sprite
    // hook that needs its own check.
    return call_slot(world_->word_at(WorldModule::Helpers, kImportSlot), sprite);
  }
  static uint8_t update_text(void* text) { return call_slot(world_->word_at(WorldModule::Engine, kTextSlot), text); }

  static std::array<float, 4> sprite_fields(const uint8_t* sprite) {
    return {get_float(sprite, kX), get_float(sprite, kY), get_float(sprite, kWidth), get_float(sprite, kHeight)};
  }
  static std::array<float, 4> text_fields(const uint8_t* text) {
    return {get_float(text, kTextX), get_float(text, kTextY), get_float(text, kSizeX), get_float(text, kSizeY)};
  }
  static void expect_seen(const std::array<float, 4>& expected) {
    // Compares x, y, width and height (or the two text sizes) as they stood inside the engine
    // call. The node itself already has its native values back by the time this runs.
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(engine_seen().fields[i], expected[i], kTolerance) << "field " << i;
  }

  static ScratchLog* log_;  // both kept for the process
  static HudWorld* world_;
  uint8_t* camera_ = nullptr;
  uint8_t* group_ = nullptr;
};

ScratchLog* HudScene::log_ = nullptr;
HudWorld* HudScene::world_ = nullptr;

// The steps run in order and each depends on the size left by the one before. A canvas is computed
// anew only when the output size changes, so a changed safe area setting has no effect by itself
// until the size changes too.
TEST_F(HudScene, TheCanvasFollowsTheOutputSizeAndTheSafeAreaSetting) {
  struct Step {
    uint32_t width, height;
    const char* area;
    const char* canvas_line;  // null: no new line
    float left, right;
  };
  // Worked example for 5040x2160 with a 16:9 safe area: 16:9 within 21:9 is 0.7619 of the width,
  // 487.62 of 640 units, which leaves (640 - 487.62) / 2 = 76.19 on each side. The 9:16 step is
  // refused and falls back to the full width, though its line still names the setting. The last
  // step brings back the size the other tests count on.
  const Step steps[] = {
      {2520, 1080, "16:9", nullptr, 0.0f, 640.0f},  // same size: the canvas stays
      {5040, 2160, "16:9", "output=5040x2160 scale=[0.571429 1.000000] horizontal_bounds=[76.190 563.810]/640 "
                           "safe_area=16:9", 76.190f, 563.810f},
      {1024, 768, "32:9", "output=1024x768 scale=[1.000000 1.000000] horizontal_bounds=[0.000 640.000]/640", 0.0f,
       640.0f},
      {1920, 1080, "9:16", "output=1920x1080 scale=[0.750000 1.000000] horizontal_bounds=[0.000 640.000]/640 "
                           "safe_area=9:16", 0.0f, 640.0f},
      {2520, 1080, "32:9", "output=2520x1080 scale=[0.571429 1.000000] horizontal_bounds=[0.000 640.000]/640",
       0.0f, 640.0f},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.width << "x" << step.height << " " << step.area);
    log_->settings(std::string(kSettings) + "HUDSafeArea=" + step.area + "\r\n");
    const size_t lines = log_->count("HUD canvas: ");
    const size_t invalid = log_->count("Invalid Visuals.HUDSafeArea; using 32:9");
    // For a step without a line this is empty and the count taken from it is not used; the total
    // of "HUD canvas: " lines shows that nothing was written.
    const std::string canvas_line = step.canvas_line ? step.canvas_line : "";
    const size_t same_lines = log_->count(canvas_line);
    EXPECT_TRUE(install_hud_aspect(step.width, step.height));
    EXPECT_EQ(log_->count("HUD canvas: "), lines + (step.canvas_line ? 1 : 0));
    if (step.canvas_line) {
      EXPECT_EQ(log_->count(canvas_line), same_lines + 1) << log_->text();
    }
    EXPECT_EQ(log_->count("Invalid Visuals.HUDSafeArea; using 32:9"),
              invalid + (std::string(step.area) == "9:16" ? 1 : 0));
    EXPECT_NEAR(current_hud_canvas().left, step.left, kTolerance);
    EXPECT_NEAR(current_hud_canvas().right, step.right, kTolerance);
  }
  // The safe area setting is taken out again, so that later size changes in other tests give the
  // full-width canvas.
  log_->settings(kSettings);
}

// Covers the anchor rules one by one. Right: 640 - (640 - 600) * 0.5714 = 617.143. Centre: 320 +
// (400 - 320) * 0.5714 = 365.714. Left: 20 * 0.5714 = 11.429. The bullet-time and painkiller
// pictures and the painkiller count are moved 12 units to the right before scaling, so 20 becomes
// 32 and 60 becomes 72.
TEST_F(HudScene, SpritesAndTextsLandOnTheCanvasOnlyDuringTheEngineCall) {
  struct Case {
    const char* what;
    bool text;
    float x, y, width, height;
    uint32_t alignment;
    std::string name;
    float seen_x;
    bool moved;
  };
  const std::string bullet_time = std::string(kBitmaps) + "BulletTime_Foreground.dds w/alpha";
  // The two texts differ only in alignment: with 1 the text is taken for the painkiller count and
  // goes from 69 to 81 before scaling, with 0 it stays at 69. The fill of 640 x 480 must stay
  // whole, as scaling it would uncover the sides of the output.
  const Case cases[] = {
      {"right-anchored sprite", false, 600.0f, 400.0f, 30.0f, 20.0f, 0, "", 617.143f, true},
      {"centred sprite", false, 400.0f, 100.0f, 30.0f, 20.0f, 0, "", 365.714f, true},
      {"left-anchored sprite", false, 20.0f, 400.0f, 30.0f, 20.0f, 0, "", 11.429f, true},
      {"bullet-time bar", false, 20.0f, 400.0f, 30.0f, 20.0f, 0, bullet_time, 32.0f * kScaleX, true},
      {"painkiller", false, 60.0f, 440.0f, 30.0f, 20.0f, 0, std::string(kBitmaps) + "Painkiller.dds",
       72.0f * kScaleX, true},
      {"painkiller count", true, 69.0f, 467.5f, 0.75f, 0.75f, 1, "", 81.0f * kScaleX, true},
      {"text of another alignment", true, 69.0f, 467.5f, 0.75f, 0.75f, 0, "", 69.0f * kScaleX, true},
      {"full-screen fill", false, 0.0f, 0.0f, 640.0f, 480.0f, 0, "", 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* object = c.text ? world_->text(group_, c.x, c.y, c.width, c.height, c.alignment)
                             : world_->sprite(group_, c.x, c.y, c.width, c.height, c.name);
    // Taken before the call, as the comparison after it has to be with the values the game set,
    // bit for bit, and not with a value scaled and scaled back.
    const std::array<float, 4> native = c.text ? text_fields(object) : sprite_fields(object);
    EXPECT_EQ(c.text ? update_text(object) : draw_sprite(object), 1);
    expect_seen(c.moved ? std::array<float, 4>{c.seen_x, c.y, c.width * kScaleX, c.height} : native);
    EXPECT_EQ(c.text ? text_fields(object) : sprite_fields(object), native);
  }
  // The advanced sprites reach the same hook through the helpers' import.
  uint8_t* advanced = world_->sprite(group_, 600.0f, 400.0f, 30.0f, 20.0f);
  // The earlier calls answered 1. With 0 here, the test shows that the hook hands back the
  // engine's own answer, and the call count shows that it runs the engine once.
  engine_seen().result = 0;
  engine_seen().sprite_calls = 0;
  EXPECT_EQ(draw_advanced_sprite(advanced), 0);
  EXPECT_NEAR(engine_seen().fields[0], 617.143f, kTolerance);
  EXPECT_EQ(engine_seen().sprite_calls, 1);
}

// Each object is spoilt in one way only and otherwise equals the right-anchored sprite that the
// hook moves to 617.143. Whatever the reason for leaving it alone, the engine must still be called
// with the native fields.
TEST_F(HudScene, ObjectsOutsideTheHudOrOfUnsupportedGeometryAreUntouched) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  uint8_t* menu_group = world_->group(world_->camera(true, 5.0f, 1.2217306f));
  uint8_t* secondary_group = world_->group(world_->camera(false));
  uint8_t* narrow_group = world_->group(world_->camera(true, 10000.0f, 1.3f));
  uint8_t* nowhere = world_->sprite(group_, 600.0f, 400.0f, 30.0f, 20.0f);
  put_word(nowhere, 244, 0x10);  // an owner that cannot be read
  uint8_t* further = world_->sprite(group_, 600.0f, 400.0f, 30.0f, 20.0f);
  put_float(further, kSpriteFurther, 0.5f);
  uint8_t* sprites[] = {
      world_->sprite(menu_group, 600.0f, 400.0f, 30.0f, 20.0f),
      world_->sprite(secondary_group, 600.0f, 400.0f, 30.0f, 20.0f),
      world_->sprite(narrow_group, 600.0f, 400.0f, 30.0f, 20.0f),
      world_->sprite(group_, kNaN, 400.0f, 30.0f, 20.0f),
      world_->sprite(group_, 600.0f, 400.0f, std::numeric_limits<float>::infinity(), 20.0f),
      nowhere,
      further,
  };
  for (uint8_t* sprite : sprites) {
    const std::array<float, 4> native = sprite_fields(sprite);
    draw_sprite(sprite);
    // NaN never equals itself, so the NaN sprite needs the second half of the condition; the
    // infinite width compares equal in the first half.
    for (size_t i = 0; i < 4; ++i)
      EXPECT_TRUE(engine_seen().fields[i] == native[i] || (std::isnan(native[i]) && std::isnan(engine_seen().fields[i])));
  }
  uint8_t* text = world_->text(group_, 600.0f, 400.0f, 0.75f, 0.75f);
  put_float(text, kTextFurther, 1.0f);
  update_text(text);
  expect_seen({600.0f, 400.0f, 0.75f, 0.75f});
  // Seven sprites, seven calls: an object the hook does not understand is passed on, not dropped.
  // The text above is not counted here.
  EXPECT_EQ(engine_seen().sprite_calls, 7);
}

// The place of a health figure depends on which figures its group shows, not just on its own x.
// Vinnie's figure goes to 166.125 beside a shown Max figure and to 119.8125 when it is alone. A
// hidden Max figure counts as absent.
TEST_F(HudScene, CompanionHealthFiguresTakeTheirGroupsAnchor) {
  const std::string max = std::string(kBitmaps) + "Health_Max_Foreground.dds";
  const std::string vinnie = std::string(kBitmaps) + "Health_Vinnie_Background.dds w/alpha";
  uint8_t* max_figure = world_->sprite(group_, 85.0f, 400.0f, 45.0f, 90.0f, max);
  uint8_t* vinnie_beside = world_->sprite(group_, 100.0f, 400.0f, 63.25f, 111.5f, vinnie);
  uint8_t* alone_group = world_->group(camera_);
  uint8_t* vinnie_alone = world_->sprite(alone_group, 85.0f, 400.0f, 63.25f, 111.5f, vinnie);
  uint8_t* hidden_group = world_->group(camera_);
  uint8_t* hidden_max = world_->sprite(hidden_group, 85.0f, 400.0f, 45.0f, 90.0f, max);
  // Only the flag makes this figure different. It gets kind 7 below like the others, so when it is
  // left out of its group's kinds the reason must be that it is hidden.
  hidden_max[kFlags] = 0;
  uint8_t* vinnie_by_hidden = world_->sprite(hidden_group, 85.0f, 400.0f, 63.25f, 111.5f, vinnie);
  for (uint8_t* figure : {max_figure, vinnie_beside, vinnie_alone, vinnie_by_hidden, hidden_max})
    put_word(figure, kKind, 7);

  struct Case {
    uint8_t* figure;
    float anchor;
  };
  for (const Case& c : {Case{max_figure, 104.0f}, Case{vinnie_beside, 166.125f}, Case{vinnie_alone, 119.8125f},
                        Case{vinnie_by_hidden, 119.8125f}}) {
    const std::array<float, 4> native = sprite_fields(c.figure);
    draw_sprite(c.figure);
    EXPECT_NEAR(engine_seen().fields[0], c.anchor * kScaleX, kTolerance) << c.anchor;
    EXPECT_EQ(sprite_fields(c.figure), native);
  }
  EXPECT_EQ(log_->count("Companion HUD layout active: kind=2 center=166.125 current_scene_visibility=1"), 1u);
  // The kinds are bits: 1 for the Max figure, 2 for the Vinnie one, so 3 means both are shown. The
  // hidden group gives 2.
  EXPECT_EQ(hud_group_health_kinds(max_figure), 3u);
  EXPECT_EQ(hud_group_health_kinds(vinnie_by_hidden), 2u);

  // A node of another owner or a detached one ends the walk with nothing.
  uint8_t* stranger = world_->sprite(alone_group, 85.0f, 400.0f, 45.0f, 90.0f, max);
  // The group gave a figure before this node was damaged, so 0 means that the walk throws away
  // what it has found instead of answering with a part. The owner is put right again before the
  // second damage, so each of the two is tested alone.
  put_word(stranger, 244, word_of(group_));
  EXPECT_EQ(hud_group_health_kinds(vinnie_alone), 0u);
  put_word(stranger, 244, word_of(alone_group));
  put_word(stranger, 256, 1);
  EXPECT_EQ(hud_group_health_kinds(vinnie_alone), 0u);
}

TEST_F(HudScene, GroupWalksStopAtTheirLimit) {
  // 2048 nodes are walked; one more and the group is not trusted.
  uint8_t* figure = world_->sprite(group_, 85.0f, 400.0f, 45.0f, 90.0f, std::string(kBitmaps) + "Health_Max_Foreground.dds");
  put_word(figure, kKind, 7);
  // The loop starts at 1 because the figure is itself the first node, which makes exactly 2048.
  // The figure is still found at that length; with 2049 nodes the answer is 0 although the figure
  // is in the group.
  for (int i = 1; i < 2048; ++i) world_->sprite(group_, 0.0f, 0.0f, 1.0f, 1.0f);
  EXPECT_EQ(hud_group_health_kinds(figure), 1u);
  world_->sprite(group_, 0.0f, 0.0f, 1.0f, 1.0f);
  EXPECT_EQ(hud_group_health_kinds(figure), 0u);
}

// A subtitle line is put at the canvas centre, x 320, and raised by 20 units, 470 to 450. Its
// alignment is 7 during the engine call only. The horizontal size is scaled, but the x of 100
// plays no part in the result.
TEST_F(HudScene, SubtitleLinesAreCentredAndRaised) {
  uint8_t* line = world_->text(group_, 100.0f, 470.0f, 0.75f, 0.75f);
  EXPECT_EQ(update_text(line), 1);
  expect_seen({320.0f, 450.0f, 0.75f * kScaleX, 0.75f});
  EXPECT_EQ(engine_seen().alignment, 7u);
  EXPECT_EQ(get_word(line, kAlignment), 0u);
  EXPECT_EQ(text_fields(line), (std::array<float, 4>{100.0f, 470.0f, 0.75f, 0.75f}));
  EXPECT_EQ(log_->count("Cutscene subtitle pair centered: native_y=470.000 target_y=450.000; animated letterbox "
                        "offset retained"),
            1u)
      << log_->text();

  // Two lines 17.75 apart elsewhere are a pair; a lone line is not.
  uint8_t* upper = world_->text(group_, 100.0f, 282.25f, 0.75f, 0.75f);
  world_->text(group_, 100.0f, 300.0f, 0.75f, 0.75f);
  // This text stands 17.75 above `upper`, the distance of a pair, so only its different font keeps
  // it from being one. It is then placed as an ordinary left-anchored text at 100 * 0.5714 =
  // 57.14, with its alignment left at 0.
  uint8_t* other_font = world_->text(group_, 100.0f, 264.5f, 0.75f, 0.75f, 0, 0x9999);
  update_text(upper);
  EXPECT_FLOAT_EQ(engine_seen().fields[0], 320.0f);
  // Again raised by 20 units, 282.25 to 262.25, though this line is far from the usual height and
  // was taken for a subtitle by its neighbour at 300.
  EXPECT_FLOAT_EQ(engine_seen().fields[1], 262.25f);
  update_text(other_font);
  EXPECT_NEAR(engine_seen().fields[0], 100.0f * kScaleX, kTolerance);
  EXPECT_EQ(engine_seen().alignment, 0u);
  EXPECT_EQ(log_->count("Subtitles: independent centered lines; lower safe-canvas band; native timing/wrapping "
                        "retained"),
            1u);
}

// The hooks must put the fields back while an exception passes through them, not only on a normal
// return. A field left behind would be scaled a second time at the next draw. The throw is armed
// anew for each of the two calls.
TEST_F(HudScene, FieldsReadBackWhenTheEngineCallThrows) {
  uint8_t* sprite = world_->sprite(group_, 600.0f, 400.0f, 30.0f, 20.0f);
  uint8_t* line = world_->text(group_, 100.0f, 470.0f, 0.75f, 0.75f);
  engine_seen().throw_next = true;
  EXPECT_THROW(draw_sprite(sprite), std::runtime_error);
  EXPECT_NEAR(engine_seen().fields[0], 617.143f, kTolerance);
  EXPECT_EQ(sprite_fields(sprite), (std::array<float, 4>{600.0f, 400.0f, 30.0f, 20.0f}));
  engine_seen().throw_next = true;
  EXPECT_THROW(update_text(line), std::runtime_error);
  EXPECT_EQ(engine_seen().alignment, 7u);
  EXPECT_EQ(get_word(line, kAlignment), 0u);
  EXPECT_EQ(text_fields(line), (std::array<float, 4>{100.0f, 470.0f, 0.75f, 0.75f}));
}

// Names are read through pointers in game memory. A short and a long name both come back whole,
// while a sprite without a name or with an unreadable material gives null.
TEST_F(HudScene, AssetNamesAndCamerasThatCannotBeReadAnswerNothing) {
  char name[kHudAssetNameChars];
  uint8_t* named = world_->sprite(group_, 0.0f, 0.0f, 1.0f, 1.0f, "short.dds");
  EXPECT_NE(hud_asset_name(named, name), nullptr);
  EXPECT_STREQ(name, "short.dds");
  uint8_t* long_name = world_->sprite(group_, 0.0f, 0.0f, 1.0f, 1.0f, std::string(kBitmaps) + "Painkiller.dds");
  EXPECT_NE(hud_asset_name(long_name, name), nullptr);
  EXPECT_EQ(std::string(name), std::string(kBitmaps) + "Painkiller.dds");
  EXPECT_EQ(hud_asset_name(world_->sprite(group_, 0.0f, 0.0f, 1.0f, 1.0f), name), nullptr);
  put_word(named, 412, 0x10);  // a material that cannot be read
  EXPECT_EQ(hud_asset_name(named, name), nullptr);
  // The buffer still held the Painkiller name from the read above. It must be emptied on failure,
  // or a caller that looks at the text would see the name of another sprite.
  EXPECT_STREQ(name, "");
  // The camera is reached through the group, so the broken material does not matter here. The
  // answer changes only when the group's own camera word, at offset 68, is made unreadable.
  EXPECT_TRUE(hud_camera_kind(named, false, false));
  put_word(group_, 68, 0x10);
  EXPECT_FALSE(hud_camera_kind(named, false, false));
}

// The second end_hud_frame must add nothing. An earlier test may already have caused the line for
// this canvas, so the count may rise by one or not at all, but there must be at least one line by
// now.
TEST_F(HudScene, TheSummaryIsLoggedOncePerCanvas) {
  uint8_t* sprite = world_->sprite(group_, 600.0f, 400.0f, 30.0f, 20.0f);
  uint8_t* text = world_->text(group_, 600.0f, 400.0f, 0.75f, 0.75f);
  draw_sprite(sprite);
  update_text(text);
  const size_t before = log_->count("HUD correction active: sprites=");
  end_hud_frame();
  end_hud_frame();
  const size_t logged = log_->count("HUD correction active: sprites=");
  EXPECT_LE(logged, before + 1);
  EXPECT_GE(logged, 1u);
  // A new canvas logs it again.
  ASSERT_TRUE(install_hud_aspect(1920, 1080));
  // Two installations are needed, since one of the size already in use changes nothing. No frame
  // ends between them, so just one new line is expected, and it comes without any further draw.
  ASSERT_TRUE(install_hud_aspect(2520, 1080));
  end_hud_frame();
  EXPECT_EQ(log_->count("HUD correction active: sprites="), logged + 1);
}

// The engine's three mesh exports as the font adapter looks them up: the
// stand-ins over the engine mesh of the font tests. The adapter is
// configured anew by the next installation.
void add_mesh_exports(HudWorld& world) {
  reset_font_adapter_for_testing();
  const auto engine = reinterpret_cast<ModuleHandle>(world.base(WorldModule::Engine));
  const std::array<void*, 3> exports{reinterpret_cast<void*>(&get_triangle_mesh), reinterpret_cast<void*>(&lock_mesh),
                                     reinterpret_cast<void*>(&unlock_mesh)};
  // Name and function are paired by index: the order of `exports` has to be the order of
  // kMeshExports, or the adapter would lock the mesh through the wrong function.
  for (size_t i = 0; i < exports.size(); ++i) world.process().add_export(engine, kMeshExports[i], exports[i]);
}

constexpr std::array<float, 8> kScopeTexcoords = kOverlayTexcoords;
constexpr char kScopeIdentified[] = "HUD scope identified: asset=HUD: Overlay";
constexpr char kShadowActive[] =
    "Scope soft shadow active: circular feather into opaque black; drawn before remaining HUD";

// The scope on a 64 x 36 (16:9) HUD output and a Wine device of that size.
class HudScope : public HudScene {
 protected:
  // The device is made at the first test and shared by the suite, but the canvas is changed for
  // every test, as TearDown sets it back to the size that the other suites expect.
  void SetUp() override {
    HudScene::SetUp();
    if (!device_) {
      direct3d_ = std::make_unique<testing::SystemDirect3D>();
      window_ = std::make_unique<testing::TestWindow>(L"hud scope", 64, 36);
      ASSERT_HRESULT_SUCCEEDED(direct3d_->create_device(window_->get(), {64, 36}, device_));
    }
    ASSERT_TRUE(install_hud_aspect(64, 36));
  }
  void TearDown() override {
    // The texture is unbound and the HUD state forgets its scope textures before the test's
    // references go. Once a texture is released its address may be used for a new one, which must
    // not pass for a scope.
    device_->SetTexture(0, nullptr);
    reset_hud_state();
    for (auto& texture : textures_) texture.reset();
    textures_.clear();
    // The positions expected by HudScene and by the weapon row suites are worked out for this
    // size, so it is restored even though the next scope test will change it again.
    ASSERT_TRUE(install_hud_aspect(2520, 1080));
  }
  static void TearDownTestSuite() {
    // The device goes before the window it presents to and before the Direct3D object that made
    // it. These are static members, so without this they would live until the program's static
    // destruction.
    device_.reset();
    window_.reset();
    direct3d_.reset();
  }

  // The fixture keeps the reference and the test gets a plain pointer, good until TearDown. Tests
  // must not release it.
  IDirect3DTexture8* texture() {
    IDirect3DTexture8* created = nullptr;
    EXPECT_HRESULT_SUCCEEDED(device_->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created));
    textures_.emplace_back(created);
    return created;
  }
  // The overlay sprite showing `scope_texture`.
  uint8_t* overlay(IDirect3DTexture8* scope_texture, const char* name = "HUD: Overlay", uint8_t* group = nullptr) {
    return world_->overlay(group ? group : group_, scope_texture, name);
  }
  static std::array<float, 8> texcoords_of(const uint8_t* sprite) {
    std::array<float, 8> uv{};
    std::memcpy(uv.data(), sprite + kTexcoords, sizeof uv);
    return uv;
  }
  static std::array<DWORD, 2> addressing(IDirect3DDevice8* device) {
    std::array<DWORD, 2> modes{};
    device->GetTextureStageState(0, D3DTSS_ADDRESSU, &modes[0]);
    device->GetTextureStageState(0, D3DTSS_ADDRESSV, &modes[1]);
    return modes;
  }

  static std::unique_ptr<testing::SystemDirect3D> direct3d_;
  static std::unique_ptr<testing::TestWindow> window_;
  static Com<IDirect3DDevice8> device_;
  std::vector<Com<IDirect3DTexture8>> textures_;
};

std::unique_ptr<testing::SystemDirect3D> HudScope::direct3d_;
std::unique_ptr<testing::TestWindow> HudScope::window_;
Com<IDirect3DDevice8> HudScope::device_;

// Shows the widening of the overlay's coordinates, the tests that tell the overlay from other
// sprites, and the limit on how many textures are remembered. The totals of log lines can be exact
// here because no test before this one in the file draws an overlay.
TEST_F(HudScope, TheOverlaysTexcoordsSpreadForTheCanvasDuringItsDispatch) {
  IDirect3DTexture8* scope_texture = texture();
  uint8_t* sprite = overlay(scope_texture);
  draw_sprite(sprite);
  // 16:9: scale x 0.75, scale y 1.
  const float wide = 0.5f - 0.35f / 0.75f;
  const std::array<float, 8> spread{wide, 0.15f, 1.0f - wide, 0.15f, 1.0f - wide, 0.85f, wide, 0.85f};
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(engine_seen().texcoords[i], spread[i], 1e-5f) << i;
  EXPECT_EQ(texcoords_of(sprite), kScopeTexcoords);
  EXPECT_EQ(log_->count(kScopeIdentified), 1u) << log_->text();
  draw_sprite(sprite);
  EXPECT_EQ(log_->count(kScopeIdentified), 1u);

  // Not the overlay: coordinates off by 0.00002, another asset, the further
  // float, the secondary HUD camera.
  uint8_t* off = overlay(scope_texture);
  put_float(off, kTexcoords + 8, 0.85002f);
  uint8_t* other_asset = overlay(scope_texture, "HUD: Overlay2");
  uint8_t* further = overlay(scope_texture);
  put_float(further, kSpriteFurther, 1.0f);
  uint8_t* secondary = overlay(scope_texture, "HUD: Overlay", world_->group(world_->camera(false)));
  // These four use a texture that is already known as a scope's. It is therefore the sprite that
  // is turned down, and knowing the texture is not enough to change a sprite's coordinates.
  for (uint8_t* sprite_not_scope : {off, other_asset, further, secondary}) {
    const std::array<float, 8> native = texcoords_of(sprite_not_scope);
    draw_sprite(sprite_not_scope);
    EXPECT_EQ(engine_seen().texcoords, native);
  }

  // Eight scope textures at most.
  for (int i = 0; i < 7; ++i) draw_sprite(overlay(texture()));
  EXPECT_EQ(log_->count(kScopeIdentified), 8u);
  uint8_t* ninth = overlay(texture());
  draw_sprite(ninth);
  EXPECT_EQ(engine_seen().texcoords, kScopeTexcoords);
  EXPECT_EQ(log_->count(kScopeIdentified), 8u);
}

// A fault while reading the texture must not stop the draw or fill the log. Two draws of the same
// sprite give one line, with the Windows code for an access violation, and the sprite is not
// counted as a scope.
TEST_F(HudScope, AScopeTextureThatFaultsLeavesTheOverlayNativeAndIsLoggedOnce) {
  // The overlay's texture holder points at memory that is no texture.
  constexpr char kFault[] = "HUD scope texture fault 0xc0000005: texture=";
  const size_t faults = log_->count(kFault);
  const size_t identified = log_->count(kScopeIdentified);
  uint8_t* sprite = overlay(reinterpret_cast<IDirect3DTexture8*>(uintptr_t{0x10}));
  for (int draw = 0; draw < 2; ++draw) {
    draw_sprite(sprite);
    EXPECT_EQ(engine_seen().texcoords, kScopeTexcoords);  // the game's draw, unchanged
  }
  EXPECT_EQ(log_->count(kFault), faults + 1) << log_->text();
  EXPECT_EQ(log_->count(kScopeIdentified), identified);
  // A real scope texture is still taken.
  draw_sprite(overlay(texture()));
  EXPECT_EQ(log_->count(kScopeIdentified), identified + 1);
}

// HudScopeDrawState stands around one draw call: its constructor switches a scope texture to
// clamping, draw_soft_shadow adds the surround after the draw, and its destructor puts the
// addressing back.
TEST_F(HudScope, ScopeDrawsClampAndGetTheSurroundOverTheWholeOutput) {
  IDirect3DTexture8* scope_texture = texture();
  // The dispatch is what makes the texture known as a scope. Without it the draw state below would
  // take the texture for an ordinary one and leave its addressing alone.
  draw_sprite(overlay(scope_texture));
  IDirect3DDevice8* device = device_.get();
  device->SetTexture(0, scope_texture);
  // U and V get different modes, and the blend and vertex format are set to known values, so that
  // a swapped or forgotten restore shows up in the checks below.
  device->SetTextureStageState(0, D3DTSS_ADDRESSU, D3DTADDRESS_WRAP);
  device->SetTextureStageState(0, D3DTSS_ADDRESSV, D3DTADDRESS_MIRROR);
  device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
  device->SetVertexShader(0x142);

  // A viewport of part of the output: clamped, no surround.
  D3DVIEWPORT8 part{0, 0, 32, 36, 0.0f, 1.0f};
  device->SetViewport(&part);
  {
    HudScopeDrawState state(device);
    EXPECT_EQ(addressing(device), (std::array<DWORD, 2>{D3DTADDRESS_CLAMP, D3DTADDRESS_CLAMP}));
    state.draw_soft_shadow(S_OK);
  }
  EXPECT_EQ(addressing(device), (std::array<DWORD, 2>{D3DTADDRESS_WRAP, D3DTADDRESS_MIRROR}));
  // An exact zero is possible because the earlier tests of this suite only dispatch sprites and
  // never ask for the surround.
  EXPECT_EQ(log_->count(kShadowActive), 0u) << "the first surround of the process is yet to come";

  const D3DVIEWPORT8 full{0, 0, 64, 36, 0.0f, 1.0f};
  device->SetViewport(&full);
  {
    HudScopeDrawState state(device);
    state.draw_soft_shadow(S_OK);
  }
  EXPECT_EQ(log_->count(kShadowActive), 1u) << log_->text();
  EXPECT_EQ(log_->count("HUD scope draw active: exact scope texture uses clamp addressing; full output coverage "
                        "retained"),
            1u);
  // Everything the surround set reads back as before.
  DWORD value = 0;
  device->GetRenderState(D3DRS_SRCBLEND, &value);
  EXPECT_EQ(value, static_cast<DWORD>(D3DBLEND_ONE));
  device->GetVertexShader(&value);
  EXPECT_EQ(value, 0x142u);
  IDirect3DBaseTexture8* bound = nullptr;
  device->GetTexture(0, &bound);
  EXPECT_EQ(bound, scope_texture);
  // GetTexture adds a reference for the caller. If it were kept, the texture would outlive the
  // fixture's release.
  if (bound) bound->Release();
  EXPECT_EQ(addressing(device), (std::array<DWORD, 2>{D3DTADDRESS_WRAP, D3DTADDRESS_MIRROR}));

  // Another texture is not the scope's.
  device->SetTexture(0, texture());
  {
    HudScopeDrawState state(device);
    // The addressing is read inside the scope of the draw state, where a known texture would show
    // clamping. The earlier scope is still remembered, so the choice is made by the texture bound
    // at the time.
    EXPECT_EQ(addressing(device), (std::array<DWORD, 2>{D3DTADDRESS_WRAP, D3DTADDRESS_MIRROR}));
  }
}

// Each case refuses one device call. The clamp must still work in every draw, the surround is
// tried once and logs one line, and the failure is kept until reset_hud_state, even when a working
// device comes next.
TEST_F(HudScope, AFailedSurroundIsNotTriedAgainUntilReset) {
  struct Case {
    Device8Slot refused;
    const char* line;
  };
  for (const Case& c : {Case{Device8Slot::CreateStateBlock, "Scope shadow state capture failed"},
                        Case{Device8Slot::DrawPrimitiveUP, "Scope shadow failed: draw=0 state_restored=1"}}) {
    SCOPED_TRACE(c.line);
    // Ends the failure held from the case before. It also forgets the scope textures, which is why
    // the overlay is dispatched again below.
    reset_hud_state();
    IDirect3DTexture8* scope_texture = texture();
    draw_sprite(overlay(scope_texture));
    const D3DVIEWPORT8 full{0, 0, 64, 36, 0.0f, 1.0f};
    device_->SetViewport(&full);
    device_->SetTexture(0, scope_texture);
    RefusingDevice refusing(device_.get(), c.refused);
    IDirect3DDevice8* device = platform_interface(&refusing);
    const size_t before = log_->count(c.line);
    const size_t active = log_->count(kShadowActive);
    for (int draw = 0; draw < 2; ++draw) {
      HudScopeDrawState state(device);
      EXPECT_EQ(addressing(device), (std::array<DWORD, 2>{D3DTADDRESS_CLAMP, D3DTADDRESS_CLAMP}));
      state.draw_soft_shadow(S_OK);
    }
    EXPECT_EQ(log_->count(c.line), before + 1) << log_->text();
    // The real device would draw it now, but the failure holds until reset.
    {
      HudScopeDrawState state(device_.get());
      state.draw_soft_shadow(S_OK);
    }
    EXPECT_EQ(log_->count(kShadowActive), active);
  }
}

TEST_F(HudScope, ASurroundWhoseGeometryCannotBeAllocatedIsNotTriedAgain) {
  IDirect3DTexture8* scope_texture = texture();
  draw_sprite(overlay(scope_texture));
  const D3DVIEWPORT8 full{0, 0, 64, 36, 0.0f, 1.0f};
  device_->SetViewport(&full);
  device_->SetTexture(0, scope_texture);
  const size_t active = log_->count(kShadowActive);
  {
    HudScopeDrawState state(device_.get());
    // Armed only after the draw state exists, so that the very next allocation, the one that
    // fails, falls inside draw_soft_shadow.
    testing::fail_allocation_after(0);
    state.draw_soft_shadow(S_OK);
    // The cancel answers true when the armed failure was never used. False therefore proves that
    // the code did ask for memory; without this check the test could pass without having failed
    // anything.
    EXPECT_FALSE(testing::cancel_allocation_failure()) << "the surround's geometry was not asked for";
  }
  EXPECT_EQ(log_->count("Scope shadow geometry allocation failed"), 1u) << log_->text();
  // Later scope draws keep the clamp and go without the surround.
  {
    HudScopeDrawState state(device_.get());
    EXPECT_EQ(addressing(device_.get()), (std::array<DWORD, 2>{D3DTADDRESS_CLAMP, D3DTADDRESS_CLAMP}));
    state.draw_soft_shadow(S_OK);
  }
  EXPECT_EQ(log_->count(kShadowActive), active);
  EXPECT_EQ(log_->count("Scope shadow geometry allocation failed"), 1u);
}

TEST_F(HudScope, ConsoleTextShrinksByTheConsoleScaleAboutItsBottomLeftCorner) {
  // The font adapter on this thread: the engine's three mesh exports found.
  add_mesh_exports(*world_);
  log_->settings(std::string(kSettings) + "[Fonts]\r\nConsoleScale=0.25\r\n");
  ASSERT_TRUE(install_remastered_fonts(device_.get(), 64, 36)) << log_->text();
  ASSERT_EQ(console_text_scale(), 0.25f) << log_->text();

  // A text of the console font: its font, the font's texture holder, the
  // holder's name through its heap pointer.
  const std::string name = "Font: \\data\\sharedtextures\\font_console8pt.pcx w/alpha";
  // The chain is text, font (kFont), holder (font + 72), characters (holder + 180). Length and
  // capacity follow at 196 and 200, the same spacing as the digit string of a text at 372, 388 and
  // 392. The name is too long for the inline form, so it has to go through the pointer.
  const auto console_text = [&](uint8_t* group) {
    uint8_t* text = world_->text(group, 10.0f, 470.0f, 1.0f, 2.0f);
    uint8_t* font = world_->allocate(128);
    uint8_t* holder = world_->allocate(256);
    uint8_t* chars = world_->allocate(name.size() + 1);
    std::memcpy(chars, name.c_str(), name.size() + 1);
    put_word(text, kFont, word_of(font));
    put_word(font, 72, word_of(holder));
    put_word(font, 80, 16);
    put_word(holder, 180, word_of(chars));
    put_word(holder, 196, static_cast<uint32_t>(name.size()));
    put_word(holder, 200, static_cast<uint32_t>(name.size()));
    return text;
  };
  uint8_t* text = console_text(group_);
  const std::array<float, 4> native = text_fields(text);
  update_text(text);
  // 16:9 on 64 x 36: scale x 0.75, scale y 1; the console scale on both.
  expect_seen({10.0f * 0.75f * 0.25f, (470.0f - 480.0f) * 0.25f + 480.0f, 1.0f * 0.75f * 0.25f, 2.0f * 0.25f});
  EXPECT_EQ(text_fields(text), native) << "the game's values are back after the engine call";

  // The same text of the secondary HUD camera shrinks alike; of a non-HUD
  // camera, or another font, it is not console text.
  uint8_t* secondary = console_text(world_->group(world_->camera(false)));
  update_text(secondary);
  EXPECT_NEAR(engine_seen().fields[2], 1.0f * 0.75f * 0.25f, kTolerance);
  uint8_t* plain = world_->text(group_, 10.0f, 470.0f, 1.0f, 2.0f);
  update_text(plain);
  EXPECT_NE(engine_seen().fields[2], 1.0f * 0.75f * 0.25f);
  // Takes the adapter off again, and the console scale with it, so that the next test does not
  // start with either.
  reset_font_adapter_for_testing();
}

// A sprite that fills the page registers its asset name for its texture, so that the artwork code
// can find it by the texture alone. The part before the path and the "w/alpha" ending are dropped
// and the backslashes become slashes.
TEST_F(HudScope, FullPageSpritesNameTheirTextureForTheArtwork) {
  IDirect3DTexture8* page = texture();
  draw_sprite(overlay(page, "x_as: \\data\\textures\\menu.dds w/alpha"));
  EXPECT_EQ(find_artwork_source_name(identify_artwork_texture(page)), "data/textures/menu.dds");
  // A sprite short of the full page names nothing.
  IDirect3DTexture8* small = texture();
  uint8_t* sprite = overlay(small, "x_as: \\data\\textures\\other.dds");
  put_float(sprite, kHeight, 455.0f);
  draw_sprite(sprite);
  EXPECT_EQ(find_artwork_source_name(identify_artwork_texture(small)), "");
}

// The weapon rows of a HUD group: row 0's label "12" and second count "60",
// and one 9mm icon sprite.
class HudWeaponRowScene : public HudScene {
 protected:
  uint8_t* count_text(float x, float y, uint32_t alignment, const std::string& digits) {
    uint8_t* text = world_->text(group_, x, y, 0.75f, 0.75f, alignment);
    set_digits(text, digits);
    return text;
  }
  // The engine's string: inline below 16 of capacity, else behind a pointer.
  static void set_digits(uint8_t* text, const std::string& digits) {
    // Length at 388, capacity at 392, characters or their pointer at 372. The capacity decides how
    // the characters are read, so it has to be written together with them: 15 for the inline form,
    // 16 or more for the pointer.
    put_word(text, 388, static_cast<uint32_t>(digits.size()));
    if (digits.size() < 16) {
      std::memcpy(text + 372, digits.c_str(), digits.size() + 1);
      put_word(text, 392, 15);
    } else {
      uint8_t* chars = world_->allocate(digits.size() + 1);
      std::memcpy(chars, digits.c_str(), digits.size() + 1);
      put_word(text, 372, word_of(chars));
      put_word(text, 392, static_cast<uint32_t>(digits.size()));
    }
  }
  uint8_t* icon(float y = 450.5f, float width = 96.0f, const char* name = "HUD: Active weapons") {
    uint8_t* sprite = world_->sprite(group_, 605.0f, y, width, 24.0f, name);
    put_word(sprite, kKind, 6);
    // The texture holds sixteen names one below the other. The strip from 2/16 to 3/16 is the
    // third, which the collection below finds as "9mm Pistol". The corners run clockwise from the
    // top left.
    const std::array<float, 8> pistol{0.0f, 2.0f / 16, 1.0f, 2.0f / 16, 1.0f, 3.0f / 16, 0.0f, 3.0f / 16};
    std::memcpy(sprite + kTexcoords, pistol.data(), sizeof pistol);
    return sprite;
  }
  uint32_t group_word() const { return word_of(group_); }
};

// Rows are told apart by position: y 450.5 is row 0, y 470.5 is row 1. Four more icons are each
// wrong in one thing, namely alpha 0, width 97, another name, or a y of neither row, and the
// counts of 1 prove that none of them was taken.
TEST_F(HudWeaponRowScene, RowsAreCollectedFromTheirTextsAndIcons) {
  uint8_t* label = count_text(588.0f, 438.5f, 5, "12");
  uint8_t* second = count_text(604.0f, 438.5f, 1, "60");
  uint8_t* row1_label = count_text(588.0f, 459.5f, 5, "3");
  uint8_t* pistol = icon();
  uint8_t* row1_icon = icon(470.5f, 192.0f);
  uint8_t* faded = icon();
  put_float(faded, kAlpha, 0.0f);
  icon(450.5f, 97.0f);
  icon(450.5f, 96.0f, "HUD: Other");
  icon(440.0f);
  HudFrameRows rows;
  ASSERT_TRUE(collect_weapon_rows(group_word(), rows));
  EXPECT_EQ(rows.rows[0].label, label);
  EXPECT_EQ(rows.rows[0].second, second);
  EXPECT_EQ(rows.rows[1].label, row1_label);
  ASSERT_EQ(rows.rows[0].count, 1u);
  EXPECT_EQ(rows.rows[0].entries[0].sprite, pistol);
  EXPECT_EQ(rows.rows[0].entries[0].row->english, u"9mm Pistol");
  ASSERT_EQ(rows.rows[1].count, 1u);
  EXPECT_EQ(rows.rows[1].entries[0].sprite, row1_icon);

  // A second label in the same place fails the whole collection, as does a
  // node of another owner.
  count_text(588.0f, 438.5f, 5, "1");
  HudFrameRows twice;
  EXPECT_FALSE(collect_weapon_rows(group_word(), twice));
  // The second label would fail every later collection too, so the scene is cleared and a new
  // group is made before the foreign node is tried on its own.
  world_->clear_scene();
  group_ = world_->group(camera_);
  icon();
  uint8_t* stranger = icon();
  put_word(stranger, 244, word_of(world_->group(camera_)));
  HudFrameRows foreign;
  EXPECT_FALSE(collect_weapon_rows(group_word(), foreign));
}

// An empty count is valid, and so are up to ten digits. Eleven digits still fit the inline string
// and are refused for their number alone, while the eighteen are stored behind a pointer. A string
// whose capacity is below its length is refused as damaged.
TEST_F(HudWeaponRowScene, CountDigits) {
  struct Case {
    std::string text;
    bool digits;
  };
  const Case cases[] = {{"12", true},          {"", true},           {"1234567890", true},
                        {"12345678901", false}, {"1a", false},        {"123456789012345678", false}};
  for (const Case& c : cases) {
    uint8_t* text = count_text(588.0f, 438.5f, 5, c.text);
    char digits[16];
    EXPECT_EQ(read_text_digits(text, digits), c.digits) << c.text;
    if (c.digits) {
      EXPECT_EQ(std::string(digits), c.text);
    }
  }
  uint8_t* text = count_text(588.0f, 438.5f, 5, "12");
  put_word(text, 392, 1);  // a capacity below the length
  char digits[16];
  EXPECT_FALSE(read_text_digits(text, digits));
}

TEST_F(HudWeaponRowScene, ARowThatCannotBeBuiltKeepsTheGamesIconsAndCounts) {
  // The icon's texture is not the game's weapon-name texture: the row stays
  // native and every object reaches the engine.
  uint8_t* label = count_text(588.0f, 438.5f, 5, "12");
  uint8_t* second = count_text(604.0f, 438.5f, 1, "60");
  uint8_t* pistol = icon();
  draw_sprite(pistol);
  EXPECT_EQ(update_text(label), 1);
  update_text(second);
  EXPECT_EQ(engine_seen().sprite_calls, 1);
  EXPECT_EQ(engine_seen().text_calls, 2);
  // The attempt is remembered for the frame even though it gave no active row, so `built` alone
  // does not mean that live text is shown; `active` of the row does. end_hud_frame clears it for
  // the next try.
  EXPECT_TRUE(current_weapon_rows().built);
  EXPECT_FALSE(current_weapon_rows().rows[0].active);
  EXPECT_EQ(current_weapon_rows().rows[0].count, 1u);
  end_hud_frame();
  EXPECT_FALSE(current_weapon_rows().built);
}

// Row 0 as live text: the font adapter on this thread with the engine's
// mesh, the label "12" in the game's Univers font, the second count "60",
// and icons cut from the game's weapon-name texture.
class HudWeaponRowText : public HudWeaponRowScene {
 protected:
  void SetUp() override {
    HudWeaponRowScene::SetUp();
    // The exports have to be there before the fonts are installed, as the installation looks them
    // up.
    add_mesh_exports(*world_);
    ASSERT_NE(test_device(), nullptr) << "Wine's Direct3D 8 cannot create a device";
    ASSERT_TRUE(install_remastered_fonts(test_device(), 640, 480)) << log_->text();
    const auto allocate = [](size_t size) { return world_->allocate(size); };
    make_engine_mesh(allocate, 256);
    font_ = font_texture(true);
    const FontObjects objects = make_font_objects(allocate, kUnivers, font_.get(), 64);
    label_ = count_text(588.0f, 438.5f, 5, "12");
    put_word(label_, kFont, word_of(objects.font));
    second_ = count_text(604.0f, 438.5f, 1, "60");
    std::vector<uint8_t> level = weapon_level();
    // Bytes of the made-up picture are adjusted until its checksum is one that the game's
    // weapon-name texture has. The rows are built only for such a texture; with another the game's
    // icons stay, as in the test before this class.
    force_crc(level, kFreeBytes, kWeaponTextureCrcs[0]);
    names_ = weapon_texture(level);
  }
  void TearDown() override {
    // The built rows are dropped first, while the font, the texture and the mesh they were made
    // with are still there.
    end_hud_frame();
    // The suite's canvas and log level, whatever a case changed.
    install_hud_aspect(2520, 1080);
    set_log_level(3);
    reset_font_adapter_for_testing();
    launcher::reset_language_state_for_testing();
  }
  // An icon of the weapon in texture band `band`, at `alpha`, in row 0 or
  // (at y 470.5) row 1.
  uint8_t* weapon_icon(uint32_t band, float alpha = 1.0f, float y = 450.5f) {
    uint8_t* sprite = icon(y);
    const float top = static_cast<float>(band) / 16;
    const float bottom = static_cast<float>(band + 1) / 16;
    const std::array<float, 8> uv{0.0f, top, 1.0f, top, 1.0f, bottom, 0.0f, bottom};
    std::memcpy(sprite + kTexcoords, uv.data(), sizeof uv);
    put_float(sprite, kAlpha, alpha);
    uint8_t* holder = world_->allocate(64);
    // The way from an icon to its texture: the sprite's record, the holder at record + 4, the
    // texture at holder + 48. The plain icons of the base suite lack this link, which is why their
    // row stays native.
    put_word(HudWorld::record_of(sprite), 4, word_of(holder));
    put_word(holder, 48, word_of(names_.get()));
    return sprite;
  }

  Com<IDirect3DTexture8> font_;
  Com<IDirect3DTexture8> names_;
  uint8_t* label_ = nullptr;
  uint8_t* second_ = nullptr;
};

// The first icon drawn in a frame builds the row: name and counts are joined to one text, written
// through the label's update into the label's mesh, and the icon itself is then kept from the
// engine.
TEST_F(HudWeaponRowText, ARowOfTheGamesWeaponTextureIsDrawnAsLiveText) {
  uint8_t* pistol = weapon_icon(2);
  EXPECT_EQ(draw_sprite(pistol), 0) << "an active row's icon is not drawn: " << log_->text();
  EXPECT_EQ(engine_seen().sprite_calls, 0);
  ASSERT_TRUE(current_weapon_rows().rows[0].active) << log_->text();
  EXPECT_EQ(log_->count("Weapon text row active: row=0 language=en right=620.0"), 1u) << log_->text();
  EXPECT_EQ(log_->count("Weapon label crossfade active"), 0u);
  // The row was built once into the label's mesh through the engine's
  // update, right-aligned 20 units inside the canvas's right bound, and the
  // label holds its own fields again.
  EXPECT_EQ(engine_seen().text_calls, 1);
  EXPECT_EQ(engine_seen().alignment, 5u);
  // The right edge is 620 in the game's units, as the log line says. Anchored to the right side,
  // the gap of 20 shrinks to 11.43, so the engine sees 628.571.
  EXPECT_NEAR(engine_seen().fields[0], 640.0f - 20.0f * kScaleX, kTolerance);
  EXPECT_NEAR(engine_seen().fields[1], 438.5f, kTolerance);
  EXPECT_STREQ(engine_seen().text, "9mm Pistol 12 / 60");
  EXPECT_EQ(g_mesh.unlocks, 1);
  EXPECT_NE(g_mesh.vertices[0].x, -1.0f) << "the row's glyphs were written";
  EXPECT_EQ(engine_seen().label_calls, 0) << "a shown counter needs no label call";
  EXPECT_EQ(text_fields(label_), (std::array<float, 4>{588.0f, 438.5f, 0.75f, 0.75f}));
  // The whole row now lives in the label's mesh, so the label still answers 1 while the second
  // count, already part of that text, answers 0.
  EXPECT_EQ(update_text(label_), 1);
  EXPECT_EQ(update_text(second_), 0);
}

// During a weapon change two icons overlap in one row, each with its own alpha. Both become labels
// of the same row, and neither reaches the engine. The setting 1 selects Russian, seen in the log
// as "ru".
TEST_F(HudWeaponRowText, TwoWeaponsShareTheRowWithACrossfadeInTheGamesLanguage) {
  // Russian: the names are written in code page 1251.
  launcher::set_game_text_language_for_testing(1);
  uint8_t* pistol = weapon_icon(2);
  uint8_t* pistols = weapon_icon(3, 0.5f);
  EXPECT_EQ(draw_sprite(pistol), 0) << log_->text();
  EXPECT_EQ(draw_sprite(pistols), 0);
  EXPECT_EQ(engine_seen().sprite_calls, 0);
  ASSERT_TRUE(current_weapon_rows().rows[0].active) << log_->text();
  EXPECT_EQ(current_weapon_rows().rows[0].count, 2u);
  EXPECT_EQ(log_->count("Weapon label crossfade active: row=0 labels=2"), 1u) << log_->text();
  EXPECT_EQ(log_->count("Weapon text row active: row=0 language=ru right=620.0"), 1u) << log_->text();
}

// Every case spoils one thing about the label or the second count, and the whole row must then
// stay native: icon drawn, count updated by the engine. A half-replaced row would show a name
// without its numbers.
TEST_F(HudWeaponRowText, CountsOrALabelTheRowCannotTakeLeaveTheGamesRow) {
  constexpr size_t kNodeBytes = 512;
  struct Case {
    const char* what;
    void (*change)(uint8_t* label, uint8_t* second);
  };
  const Case cases[] = {
      {"label size x not finite",
       [](uint8_t* label, uint8_t*) { put_float(label, kSizeX, std::numeric_limits<float>::quiet_NaN()); }},
      {"label size y zero", [](uint8_t* label, uint8_t*) { put_float(label, kSizeY, 0.0f); }},
      {"11 digits", [](uint8_t* label, uint8_t*) { set_digits(label, "12345678901"); }},
      {"a letter in the reserve", [](uint8_t*, uint8_t* second) { set_digits(second, "6a"); }},
      {"a node outside the walk", [](uint8_t*, uint8_t* second) { put_word(second, 256, 1); }},
  };
  uint8_t* pistol = weapon_icon(2);
  // Copies of both nodes as the fixture made them. Writing the bytes back undoes any of the
  // changes, whichever field it touched, so the cases do not build on one another.
  const std::vector<uint8_t> label(label_, label_ + kNodeBytes);
  const std::vector<uint8_t> second(second_, second_ + kNodeBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(label_, second_);
    // The counters run on through all cases, so each case is measured against a copy taken just
    // before it.
    const EngineSeen before = engine_seen();
    EXPECT_EQ(draw_sprite(pistol), 1);
    EXPECT_EQ(engine_seen().sprite_calls, before.sprite_calls + 1);
    EXPECT_FALSE(current_weapon_rows().rows[0].active);
    update_text(label_);
    EXPECT_EQ(engine_seen().text_calls, before.text_calls + 1) << "the game's count is drawn";
    // Ends the frame so that the refused row is forgotten and the next case builds it anew. The
    // draw after the loop relies on this too: it shows that a refusal lasts for its frame only.
    end_hud_frame();
    std::memcpy(label_, label.data(), kNodeBytes);
    std::memcpy(second_, second.data(), kNodeBytes);
  }
  // The same row as the game set it is live text.
  EXPECT_EQ(draw_sprite(pistol), 0);
  EXPECT_TRUE(current_weapon_rows().rows[0].active) << log_->text();
}

// A hidden label cannot simply be skipped, as its engine function still has to run. The test asks
// for exactly one such call in each frame, however often the icon is drawn, and for a text without
// the hidden number.
TEST_F(HudWeaponRowText, AHiddenCounterStillRunsTheLabelFunctionOncePerFrame) {
  struct Case {
    const char* what;
    bool second_shown;
    const char* row_text;
    size_t name_only_lines;
  };
  const Case cases[] = {
      {"hidden magazine", true, "9mm Pistol 60", 0},
      {"both counts hidden", false, "9mm Pistol", 1},
  };
  constexpr char kNameOnly[] = "Weapon name-only row active: row=0 labels=1 counter_enabled=0 native_counts_hidden=1";
  uint8_t* pistol = weapon_icon(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the rows and the once-only log state of the case before; the fresh record lets
    // label_calls be compared with the frame number.
    reset_hud_state();
    engine_seen() = {};
    const size_t name_only_lines = log_->count(kNameOnly);
    label_[kFlags] = 0;
    second_[kFlags] = c.second_shown ? 1 : 0;
    for (int frame = 1; frame <= 2; ++frame) {
      // Each frame: the icon drawn twice, the label once.
      EXPECT_EQ(draw_sprite(pistol), 0) << log_->text();
      EXPECT_EQ(draw_sprite(pistol), 0);
      ASSERT_TRUE(current_weapon_rows().rows[0].active) << log_->text();
      EXPECT_TRUE(current_weapon_rows().rows[0].counter_hidden);
      EXPECT_STREQ(engine_seen().text, c.row_text);
      const int text_calls = engine_seen().text_calls;
      EXPECT_EQ(update_text(label_), 1);
      EXPECT_EQ(update_text(second_), 0);
      EXPECT_EQ(engine_seen().text_calls, text_calls) << "neither count reaches the engine";
      // Two icon draws and one label update have passed in this frame, yet the total equals the
      // number of frames: the call belongs to the frame and not to any single draw.
      EXPECT_EQ(engine_seen().label_calls, frame);
      EXPECT_EQ(engine_seen().label_object, label_);
      end_hud_frame();
    }
    EXPECT_EQ(engine_seen().sprite_calls, 0);
    // Two frames give one line, and only when both counts are hidden. With the second count shown
    // the row is not name-only, although its magazine is missing.
    EXPECT_EQ(log_->count(kNameOnly), name_only_lines + c.name_only_lines) << log_->text();
  }
}

// On this tall output the canvas is fitted by width, so x 620 is not changed and y is scaled about
// the middle: (459.5 - 240) * 2/3 + 240 = 386.33.
TEST_F(HudWeaponRowText, TheSecondRowStandsOnTheCanvasWithItsSingleCount) {
  // 1280 x 1440: scale x 1, scale y 2/3, so the row's height on the canvas
  // shows.
  ASSERT_TRUE(install_hud_aspect(1280, 1440));
  uint8_t* label = count_text(588.0f, 459.5f, 5, "3");
  // The new label borrows the Univers font of row 0's label. A label made by count_text alone has
  // no font from which live text could be built.
  put_word(label, kFont, get_word(label_, kFont));
  constexpr char kRow1[] = "Weapon text row active: row=1 language=en right=620.0";
  const size_t row0_lines = log_->count("Weapon text row active: row=0");
  const size_t row1_lines = log_->count(kRow1);
  uint8_t* rifle = weapon_icon(14, 1.0f, 470.5f);
  put_float(rifle, kWidth, 192.0f);
  EXPECT_EQ(draw_sprite(rifle), 0) << log_->text();
  EXPECT_EQ(engine_seen().sprite_calls, 0);
  ASSERT_TRUE(current_weapon_rows().rows[1].active) << log_->text();
  EXPECT_FALSE(current_weapon_rows().rows[0].active) << "row 0 has no icon";
  // The count "3" is written with two digits, and with no second count in this row there is no " /
  // " part.
  EXPECT_STREQ(engine_seen().text, "Sniper Rifle 03");
  EXPECT_EQ(engine_seen().alignment, 5u);
  const float scale_y = 2.0f / 3.0f;
  expect_seen({620.0f, (459.5f - 240.0f) * scale_y + 240.0f, 0.75f, 0.75f * scale_y});
  EXPECT_EQ(text_fields(label), (std::array<float, 4>{588.0f, 459.5f, 0.75f, 0.75f}));
  EXPECT_EQ(log_->count(kRow1), row1_lines + 1) << log_->text();
  EXPECT_EQ(log_->count("Weapon text row active: row=0"), row0_lines);
  EXPECT_EQ(update_text(label), 1);
  // Row 0 has its counts but no icon, so it never became live text and its texts still go the
  // native way.
  EXPECT_EQ(update_text(second_), 1) << "row 0's count is drawn by the engine";
}

// Walks the failure forward through the build, one allocation further in each frame, and checks
// two promises: a row that was finished stays live, and a label is never left with the joined text
// in place of its own count.
TEST_F(HudWeaponRowText, RowsBuiltBeforeAPreparationFaultStayActive) {
  // Row 1's name with its count outgrows a short string, so its
  // preparation allocates before its mesh is built: the first allocation
  // after row 0 is built fails there. Each frame fails one allocation
  // later than the one before until row 0 is complete; the frames before
  // fail inside row 0's preparation or its mesh.
  uint8_t* row1_label = count_text(588.0f, 459.5f, 5, "3");
  put_word(row1_label, kFont, get_word(label_, kFont));
  uint8_t* pistol = weapon_icon(2);
  uint8_t* eagles = weapon_icon(5, 1.0f, 470.5f);
  // A first frame without a fault warms the font's caches.
  draw_sprite(pistol);
  ASSERT_TRUE(current_weapon_rows().rows[1].active) << log_->text();
  end_hud_frame();
  set_log_level(4);  // every repeated line written
  constexpr char kFault[] = "Weapon HUD preparation failed; incomplete rows retain native presentation";
  bool row0_built = false;
  // The upper limit only keeps a broken build from looping for ever; the loop normally ends in the
  // frame where row 0 is active for the first time.
  for (long allocations = 0; allocations < 4000 && !row0_built; ++allocations) {
    const size_t faults = log_->count(kFault);
    vorla::testing::fail_allocation_after(allocations);
    draw_sprite(pistol);
    // True when the armed failure was really met. A frame that finished without meeting it would
    // mean that row 1 was built with no fault at all, and the case this test is about would have
    // been missed.
    const bool failed = !vorla::testing::cancel_allocation_failure();
    ASSERT_TRUE(failed) << "a frame without the fault at " << allocations << log_->text();
    // Wherever the build stopped, both labels hold their own count again.
    for (const uint8_t* label : {label_, row1_label}) {
      char digits[16];
      EXPECT_TRUE(read_text_digits(label, digits));
      EXPECT_STREQ(digits, label == label_ ? "12" : "3") << "after a fault at " << allocations;
    }
    row0_built = current_weapon_rows().rows[0].active;
    if (!row0_built) {
      // Without the end of the frame the partial result would be kept and the next draw would not
      // build again. The last pass leaves its frame open, because the checks after the loop look
      // at that same frame.
      end_hud_frame();
      continue;
    }
    EXPECT_EQ(log_->count(kFault), faults + 1) << log_->text();
    EXPECT_FALSE(current_weapon_rows().rows[1].active);
  }
  ASSERT_TRUE(row0_built);
  // Row 0 is live text; row 1 keeps the game's icon and count.
  const EngineSeen before = engine_seen();
  EXPECT_EQ(draw_sprite(pistol), 0);
  EXPECT_EQ(update_text(label_), 1);
  // Row 0's label is served from its finished mesh and adds no engine call, whereas row 1's label
  // below adds one, with the plain "3" of the game.
  EXPECT_EQ(engine_seen().text_calls, before.text_calls);
  EXPECT_EQ(draw_sprite(eagles), 1);
  EXPECT_EQ(engine_seen().sprite_calls, before.sprite_calls + 1);
  EXPECT_EQ(update_text(row1_label), 1);
  EXPECT_EQ(engine_seen().text_calls, before.text_calls + 1);
  EXPECT_STREQ(engine_seen().text, "3");
  end_hud_frame();
  // The next frame builds both rows again.
  draw_sprite(pistol);
  EXPECT_TRUE(current_weapon_rows().rows[0].active);
  EXPECT_TRUE(current_weapon_rows().rows[1].active);
}

}  // namespace
}  // namespace vorla::artwork::test

// The shoulder correction at the game's palette call over game objects in
// their packed 32-bit layout: a character, its vertex animation with both
// palettes, its skeleton with the virtual slots and the mesh objects, and
// the game's functions answered by the test. The gate, each stage's
// refusal, the all-or-nothing publication and the halts.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/fixes/shoulder_palette.h"
#include "tests/fixes/arm_pose_fixture.h"
#include "tests/fixes/host_log.h"
#include "tests/fixes/mesh_fixture.h"

namespace vorla::fixes {
namespace {

using mesh_fixture::FixtureMeshes;
using mesh_fixture::kFree;

// The objects are spaced so that no field the tests use runs into the next object. The actor's
// field at 0x404 lands at kFree + 0xA04, below the aim setup at kFree + 0xB00, and each palette
// fills 24 * 48 = 0x480 bytes of the 0x1000 set apart for it.
constexpr uint32_t kVertex = kFree;
constexpr uint32_t kOtherVertex = kFree + 0x200;
constexpr uint32_t kSkeletonObject = kFree + 0x400;
constexpr uint32_t kVirtualTable = kFree + 0x500;
constexpr uint32_t kActor = kFree + 0x600;
constexpr uint32_t kAimSetup = kFree + 0xB00;
constexpr uint32_t kBindPalette = kFree + 0x1000;
constexpr uint32_t kPalette = kFree + 0x2000;
// The constructor puts these two values in the virtual table, and total_meshes_function() and
// mesh_function() return the same ones. The dispatch therefore matches until a test changes a
// slot.
constexpr uint32_t kTotalMeshes = 0x51510000;  // the exports' addresses
constexpr uint32_t kGetMesh = 0x52520000;
constexpr uint32_t kBones = FixtureMeshes::kBones;
constexpr uint32_t kSkin = 0x53530000;  // the skin data object
// What a fault inside the skin queries stands for.
struct SkinFault {};
// Differs from the 0xc0000005 that the halts log, so a sample carrying this value got it from
// run_guarded().
constexpr uint32_t kSkinFaultCode = 0xC0000096;

// The map the fixture meshes give: rows 3 to 17 in table order.
constexpr ArmBoneMap kFixtureMap{3, {{{4, 5, 6, 7, 8, 9, 10}, {11, 12, 13, 14, 15, 16, 17}}}};

// Serves the correction's reads and writes from the fixture's memory and answers its questions
// from the public fields, which a test sets before the frame they should affect. The expectations
// inside the overrides fail the test when the correction passes on a wrong skeleton, actor, vertex
// or skin address.
class FixtureGame final : public ShoulderGame, public FixtureMeshes {
 public:
  FixtureGame() : pose(arm_pose::aiming_left(), arm_pose::mirrored(arm_pose::aiming_left()), 0.3f, -0.3f,
                       kFixtureMap, kBones) {
    // Each palette is given by a begin and an end address, at odd offsets because the layout is
    // packed. End minus begin has to agree with the bone count: 24 entries of 48 bytes are 1152
    // bytes.
    put_u32(kVertex + 0x12D, kBindPalette);
    put_u32(kVertex + 0x131, kBindPalette + kBones * 48);
    put_u32(kVertex + 0x13D, kPalette);
    put_u32(kVertex + 0x141, kPalette + kBones * 48);
    put_u32(kSkeletonObject, kVirtualTable);
    put_u32(kVirtualTable + 100, kTotalMeshes);
    put_u32(kVirtualTable + 104, kGetMesh);
    put_u32(kActor + 0x404, kVertex);
    const float pitch = 1.0f;
    FixtureMeshes::write(kAimSetup + 20, &pitch, 4);
    publish_palettes();
  }
  // Both palettes are written afresh from the pose, so one frame's correction never feeds into the
  // next. Naming the base class's write() bypasses the override below, which keeps these writes
  // out of the count that failing_write is compared with.
  void publish_palettes() {
    FixtureMeshes::write(kBindPalette, pose.bind_inverse.data(), kBones * 48);
    FixtureMeshes::write(kPalette, pose.palette.data(), kBones * 48);
  }
  std::vector<Matrix4x3> palette() const {
    std::vector<Matrix4x3> entries(kBones);
    FixtureMeshes::read(kPalette, entries.data(), kBones * 48);
    return entries;
  }

  bool read(uint32_t at, void* out, size_t length) override { return FixtureMeshes::read(at, out, length); }
  uint32_t mesh(uint32_t skeleton, uint32_t index) override {
    EXPECT_EQ(skeleton, kSkeletonObject);
    return FixtureMeshes::mesh(index);
  }
  bool write(uint32_t at, const void* in, size_t length) override {
    // Exactly one write fails, the one whose number equals failing_write, and later ones succeed
    // again. That lets a rollback after the failure do its work. The default of -1 is never
    // reached by a count that starts at 0 and rises.
    if (++writes == failing_write) return false;
    return FixtureMeshes::write(at, in, length);
  }
  // Any other vertex animation gets a different skeleton address, which is how a foreign
  // character's palette call is told from the player's.
  uint32_t skeleton_of(uint32_t vertex) override { return vertex == kVertex ? kSkeletonObject : kFree + 0x480; }
  uint32_t total_meshes(uint32_t skeleton) override {
    EXPECT_EQ(skeleton, kSkeletonObject);
    return total;
  }
  uint32_t total_meshes_function() override { return kTotalMeshes; }
  uint32_t mesh_function() override { return kGetMesh; }
  bool is_shoot_dodging(uint32_t properties) override {
    EXPECT_EQ(properties, kActor + 0x1E2);
    return dodging;
  }
  uint32_t aim_setup(uint32_t actor) override {
    EXPECT_EQ(actor, kActor);
    return aim;
  }
  bool has_skin_queries() override { return skin_queries; }
  uint32_t skin_data(uint32_t vertex) override {
    EXPECT_EQ(vertex, kVertex);
    // Counts the lookups so that a test can show the bindings are asked once per arming and not
    // once per sample.
    ++skin_questions;
    return skin;
  }
  bool bone_weighted(uint32_t at, const char* bone) override {
    EXPECT_EQ(at, kSkin);
    if (skin_fault) throw SkinFault{};
    // The forearm twist bones carry no vertices in this skin.
    return std::strstr(bone, "ForeTwist") == nullptr;
  }
  // Stands in for a guard around a faulting call: 0 means the call ran to its end, anything else
  // is the fault's code. Only SkinFault is caught, so another exception still fails the test.
  uint32_t run_guarded(void (*call)(void*), void* context) override {
    try {
      call(context);
      return 0;
    } catch (const SkinFault&) {
      return kSkinFaultCode;
    }
  }

  arm_pose::Skeleton pose;
  bool dodging = true;
  bool skin_queries = true;
  bool skin_fault = false;
  int skin_questions = 0;
  uint32_t skin = kSkin;
  uint32_t aim = kAimSetup;
  uint32_t total = kBones;
  int writes = 0;
  int failing_write = -1;
};

std::vector<ShoulderSkinSample> g_samples;
void keep_sample(const ShoulderSkinSample& sample) { g_samples.push_back(sample); }

class ShoulderPaletteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_host_log_lines();
    g_samples.clear();
  }
  // A frame of the game: Present, the player's aim update, the palette call.
  void frame(uint32_t vertex = kVertex, bool note = true) {
    // The step of 60 ms is wider than the 16 ms sample spacing, so each frame() can yield a
    // sample, and the deadlines in the tests are counted in these steps.
    now_ += 60;
    fix_.advance_frame(++frame_, now_);
    if (note) fix_.note_player_actor(game_, kActor);
    game_.publish_palettes();  // what the game's palette function does first
    // The admission comes first and counts the call even when it turns it away;
    // correct_palette_call() runs only for admitted calls.
    if (fix_.admit_palette_call()) fix_.correct_palette_call(game_, vertex);
  }
  // Compares bytes, not values, so even a rewrite that changes only the last bit of a float shows.
  // The reference is the pose, which holds what was published before the correction ran.
  bool palette_unchanged() const {
    const std::vector<Matrix4x3> now = game_.palette();
    return std::memcmp(now.data(), game_.pose.palette.data(), kBones * 48) == 0;
  }

  FixtureGame game_;
  ShoulderPalette fix_;
  uint32_t frame_ = 0;
  uint64_t now_ = 1000;
};

TEST_F(ShoulderPaletteTest, TheShootDodgingPlayersPaletteIsCorrectedAfterTheFadeIn) {
  frame();  // the fade starts
  // The blend is still zero on the frame that starts the fade, so this call is counted but not
  // eligible. Three frames therefore give three calls and two corrections.
  EXPECT_EQ(fix_.counters().eligible, 0u);
  EXPECT_TRUE(palette_unchanged());
  frame();
  frame();
  EXPECT_EQ(fix_.counters().corrected, 2u);
  EXPECT_EQ(fix_.counters().calls, 3u);
  const std::vector<Matrix4x3> corrected = game_.palette();
  EXPECT_NE(std::memcmp(&corrected[kFixtureMap.arms[0][kForearm]], &game_.pose.palette[kFixtureMap.arms[0][kForearm]],
                        48),
            0);
  // The neck, both hands and a bone outside the map keep their entries byte for byte; the
  // correction edits only entries between them.
  for (const uint32_t untouched : {kFixtureMap.neck, kFixtureMap.arms[0][kHand], kFixtureMap.arms[1][kHand], 0u})
    EXPECT_EQ(std::memcmp(&corrected[untouched], &game_.pose.palette[untouched], 48), 0) << untouched;
  EXPECT_EQ(lines_with("[INFO] Shootdodge chain candidate applied: twist_reference=bind_hinge_projection "), 1u);
  EXPECT_EQ(lines_with(" bones=24 entries=12 "), 1u);
}

TEST_F(ShoulderPaletteTest, TheGateLetsOnlyTheNotedPlayerThroughWhileTheBlendIsAboveZero) {
  frame();
  frame(kOtherVertex);  // another character's skeleton
  // The foreign call passed the gate and counts as eligible, since the skeleton is compared only
  // afterwards. That is why the next call brings the count to 2 and not to 1.
  EXPECT_EQ(fix_.counters().foreign_rig, 1u);
  EXPECT_EQ(fix_.counters().unchanged, 1u);
  // An actor noted a frame ago still is the player; two frames ago not.
  frame(kVertex, false);
  EXPECT_EQ(fix_.counters().eligible, 2u);
  frame(kVertex, false);
  EXPECT_EQ(fix_.counters().eligible, 2u);
  // Not shoot-dodging: the fade out closes the gate.
  game_.dodging = false;
  frame();
  frame();
  // Taken after two frames of fading out, so the test does not depend on how many calls the fade
  // itself still lets through.
  const uint64_t eligible = fix_.counters().eligible;
  frame();
  EXPECT_FLOAT_EQ(fix_.blend().value, 0.0f);
  EXPECT_EQ(fix_.counters().eligible, eligible);
  EXPECT_EQ(fix_.counters().calls, 7u);
}

TEST_F(ShoulderPaletteTest, EachStageRefusesWithItsNameOnceAndLeavesThePalette) {
  struct Case {
    const char* stage;
    std::function<void(FixtureGame&)> change;
  };
  // Each change breaks one condition and leaves the earlier stages passing. For the bone count, 0
  // and 129 are refused where 24 passes. For the spans, an end 4 bytes short gives 1148 bytes
  // instead of 1152, and a begin moved to the bind palette gives 0x1480.
  const Case cases[] = {
      {"flat_mesh_dispatch", [](FixtureGame& g) { g.put_u32(kVirtualTable + 104, kGetMesh + 4); }},
      {"bone_count", [](FixtureGame& g) { g.total = 0; }},
      {"bone_count", [](FixtureGame& g) { g.total = 129; }},
      {"bind_palette_spans", [](FixtureGame& g) { g.put_u32(kVertex + 0x141, kPalette + kBones * 48 - 4); }},
      {"bind_palette_spans", [](FixtureGame& g) { g.put_u32(kVertex + 0x13D, kBindPalette); }},
      {"bone_name_index_map", [](FixtureGame& g) { g.name(20, "Bip01 L Hand"); }},
      {"bone_name_index_map", [](FixtureGame& g) { g.parent(g.rows[14], g.rows[3]); }},
      {"bind_relative_pose",
       [](FixtureGame& g) {
         // Stretching one row by 1% means the entry is no longer a pure rotation. The pose itself
         // is changed, so palette_unchanged() compares against the stretched entry.
         g.pose.palette[kFixtureMap.arms[1][kForearm]].rows[0] = g.pose.palette[kFixtureMap.arms[1][kForearm]].rows[0] * 1.01f;
         g.publish_palettes();
       }},
  };
  for (const Case& c : cases) {
    // The log and the samples must be emptied for each case, or the counts of one line below would
    // add up over the cases. The frame number and the clock run on.
    SetUp();
    game_ = FixtureGame();
    fix_ = ShoulderPalette();
    c.change(game_);
    // The first of the four frames only starts the fade. The other three are refused, yet the log
    // holds a single line, because a stage is reported once.
    for (int i = 0; i < 4; ++i) frame();
    EXPECT_EQ(lines_with(std::string("Shootdodge shoulder candidate refused: stage=") + c.stage + " "), 1u)
        << c.stage;
    EXPECT_EQ(lines_with("Shootdodge shoulder candidate refused"), 1u) << c.stage;
    EXPECT_EQ(fix_.counters().refused, 3u) << c.stage;
    EXPECT_TRUE(palette_unchanged()) << c.stage;
  }
}

TEST_F(ShoulderPaletteTest, AFaultDuringPublicationPutsEveryEntryBackAndHalts) {
  frame();
  game_.writes = 0;
  // Counting starts anew, so writes 1 to 4 land and the fifth fails. The writes that put entries
  // back are numbered from 6 on and succeed.
  game_.failing_write = 5;
  frame();
  EXPECT_TRUE(palette_unchanged());
  EXPECT_TRUE(fix_.halted());
  EXPECT_EQ(lines_with("[ERROR] Shootdodge shoulders halted: stage=palette_publication "), 1u);
  EXPECT_EQ(lines_with(" bones=24 exception=0xc0000005"), 1u);
  EXPECT_EQ(fix_.counters().faults, 1u);
  EXPECT_EQ(fix_.counters().refused, 1u);
  // With writes working again, an unchanged palette and an eligible count still at 1 can only come
  // from the halt.
  game_.failing_write = -1;
  frame();
  EXPECT_TRUE(palette_unchanged());
  EXPECT_EQ(fix_.counters().eligible, 1u);
  EXPECT_EQ(lines_with("Shootdodge shoulder candidate refused"), 0u);
}

TEST_F(ShoulderPaletteTest, AFaultWhileNotingTheActorHaltsTheCorrection) {
  // The pitch is read 20 bytes into the aim setup, here at 0x24, where the fixture has no memory.
  game_.aim = 0x10;  // an aim setup the game cannot have
  frame();
  EXPECT_EQ(lines_with("[ERROR] Shootdodge shoulders halted after actor context exception: 0xc0000005"), 1u);
  game_.aim = kAimSetup;
  frame();
  frame();
  EXPECT_TRUE(palette_unchanged());
  EXPECT_EQ(fix_.counters().eligible, 0u);
}

TEST_F(ShoulderPaletteTest, SamplesShowEachArmBoneAroundTheCorrectionUntilTheDeadline) {
  // The deadline is 1000 + 241 = 1241. The frames fall at 1060, 1120, 1180, 1240 and 1300, so
  // frames 2 to 4 are sampled and the fifth comes too late.
  fix_.arm_skin_sampling(keep_sample, now_ + 60 * 4 + 1);  // four frames of 60 ms
  frame();  // fading in: not eligible, so no sample
  frame();
  frame();
  frame();
  frame();  // past the deadline
  ASSERT_EQ(g_samples.size(), 3u);
  EXPECT_EQ(g_samples[0].frame, 2u);
  EXPECT_EQ(g_samples[2].frame, 4u);
  // Read after the fifth frame, which is still corrected though not sampled. It can equal the
  // sample of frame 4 because the pose is the same and the fade-in has finished by then.
  const std::vector<Matrix4x3> published = game_.palette();
  const ShoulderSkinSample& sample = g_samples[2];
  EXPECT_EQ(sample.result, ChainResult::Corrected);
  EXPECT_EQ(sample.bone_count, kBones);
  EXPECT_EQ(sample.vertex_animation, kVertex);
  EXPECT_FLOAT_EQ(sample.pitch, 1.0f);
  EXPECT_EQ(sample.correction.entry_count, 12u);
  for (uint32_t row = 0; row < kArmBoneNames; ++row) {
    const uint32_t index = game_.rows[row];
    EXPECT_EQ(sample.indices[row], index) << row;
    EXPECT_EQ(std::memcmp(&sample.bones[row].bind_inverse, &game_.pose.bind_inverse[index], 48), 0) << row;
    EXPECT_EQ(std::memcmp(&sample.bones[row].native, &game_.pose.palette[index], 48), 0) << row;
    EXPECT_EQ(std::memcmp(&sample.bones[row].corrected, &published[index], 48), 0) << row;
  }
  // The hand keeps its entry; the forearm was edited.
  EXPECT_EQ(std::memcmp(&sample.bones[7].corrected, &sample.bones[7].native, 48), 0);
  EXPECT_NE(std::memcmp(&sample.bones[4].corrected, &sample.bones[4].native, 48), 0);

  // The skin bindings are asked on the first sample of the arming only.
  EXPECT_EQ(game_.skin_questions, 1);
  EXPECT_TRUE(g_samples[0].known);
  EXPECT_FALSE(g_samples[1].known);
  for (uint32_t row = 0; row < kArmBoneNames; ++row)
    EXPECT_EQ(g_samples[0].referenced[row], row == 5 || row == 6 || row == 12 || row == 13 ? 0 : 1) << row;
}

TEST_F(ShoulderPaletteTest, SamplesAreSpacedAndCountedPerArmingAndStopWhenDisarmed) {
  frame();
  // Palette calls 10 ms apart: a sample at most every 16 ms.
  fix_.arm_skin_sampling(keep_sample, now_ + 100000);
  // The frame number stays the same, so the actor noted in the first frame remains current. After
  // a sample, the call 10 ms later is too early and the one 20 ms later is due, so ten calls give
  // five samples.
  for (int i = 0; i < 10; ++i) {
    now_ += 10;
    fix_.advance_frame(frame_, now_);
    game_.publish_palettes();
    if (fix_.admit_palette_call()) fix_.correct_palette_call(game_, kVertex);
  }
  EXPECT_EQ(g_samples.size(), 5u);
  // Never more than 240 samples per arming; arming again starts anew.
  for (int i = 0; i < 300; ++i) frame();
  // The five samples above count too, so 235 of the 300 frames are sampled. Those frames span 18
  // seconds, well inside the 100 second deadline, so it is the limit that stops them.
  EXPECT_EQ(g_samples.size(), 240u);
  fix_.arm_skin_sampling(keep_sample, now_ + 100000);
  frame();
  EXPECT_EQ(g_samples.size(), 241u);
  // Arming again also asks the skin bindings again, so the first sample of the new arming knows
  // them.
  EXPECT_TRUE(g_samples.back().known);
  fix_.arm_skin_sampling(nullptr, 0);
  frame();
  EXPECT_EQ(g_samples.size(), 241u);
}

TEST_F(ShoulderPaletteTest, TheSkinQueryKeepsItsFaultAndAnEmptySkinIsNotKnown) {
  struct Case {
    const char* name;
    std::function<void(FixtureGame&)> change;
    bool known;
    uint32_t exception;
  };
  // All three leave the bindings unknown, and only the fault leaves a code, so a reader can tell a
  // failed query from one that had nothing to answer.
  const Case cases[] = {
      {"fault", [](FixtureGame& g) { g.skin_fault = true; }, false, kSkinFaultCode},
      {"no skin data", [](FixtureGame& g) { g.skin = 0; }, false, 0},
      {"no queries", [](FixtureGame& g) { g.skin_queries = false; }, false, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    game_ = FixtureGame();
    fix_ = ShoulderPalette();
    c.change(game_);
    frame();
    // Armed after the fade's first frame, so the next frame gives the one sample and the one
    // correction expected below.
    fix_.arm_skin_sampling(keep_sample, now_ + 100000);
    frame();
    ASSERT_EQ(g_samples.size(), 1u) << c.name;
    EXPECT_EQ(g_samples[0].known, c.known) << c.name;
    EXPECT_EQ(g_samples[0].binding_exception, c.exception) << c.name;
    // The query's fault is the query's own: the correction goes on.
    EXPECT_FALSE(fix_.halted()) << c.name;
    EXPECT_EQ(fix_.counters().corrected, 1u) << c.name;
  }
}

}  // namespace
}  // namespace vorla::fixes

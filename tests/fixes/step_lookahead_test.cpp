// The step lookahead's arithmetic over controller values and a scripted
// world that answers the downward casts side by side.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "runtime/fixes/step_lookahead.h"

namespace vorla::fixes {
namespace {

// Drives look_ahead_for_step() with hand-made controller values and checks the verdict, the
// reported hit and the casts it asked for. The tests start from pressing_into_a_step(), a valid
// candidate, and change only what they want to probe. World plays the physics world: look() passes
// itself as the cast's context, and answer() records the probe and replies for the centre, left or
// right side by the order of the calls. The recorded probes therefore show both where the
// lookahead cast and how early it gave up. NotCandidate and CandidateRefused must come without a
// cast.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Airborne against a steep wall ahead (+x), the floor at height 0, a 0.6 m
// wide and 1.8 m tall body moving at 3 m/s: a probe 0.1 m ahead.
StepInputs pressing_into_a_step() {
  // The expected floor is position.y + support_height - support_offset, here 0 + 1 - 1 = 0. At
  // this frame time the expected probe distance equals the base speed divided by 30, so 3 gives
  // 0.1 m here and 6 gives 0.2 m in the diagonal test.
  StepInputs in{};
  in.position = {0.0f, 0.0f, 0.0f};
  in.contact_normal = {-0.8f, 0.5f, 0.0f};
  in.desired_velocity = {1.0f, 0.0f, 0.0f};
  in.base_velocity = {3.0f, 0.0f, 0.0f};
  in.frame_time = 1.0f / 60.0f;
  in.support_offset = 1.0f;
  in.support_height = 1.0f;
  in.state_value = 0.0f;
  in.motion_value = 0.0f;
  in.standing_on_static_room = true;
  in.box_min = {-0.3f, -0.1f, -0.3f};
  in.box_max = {0.3f, 1.8f, 0.3f};
  return in;
}

// Only the addresses of these two matter. answer() reports a static room exactly when the body is
// g_static_room, so a null body, used for a miss, is not a static room either.
int g_static_room;
int g_dynamic_body;

// What each side's cast finds: a floor `rise` above the controller's floor.
struct SideAnswer {
  float rise = 0.1f;
  const void* body = &g_static_room;
  float normal_y = 1.0f;
  float extra_distance = 0;  // beyond the floor's distance
};

struct World {
  float floor = 0.0f;
  SideAnswer sides[3];
  std::vector<CastProbe> probes;

  static CastHit answer(void* context, const CastProbe& probe) {
    auto& world = *static_cast<World*>(context);
    // The count must be read before push_back: 0 casts so far means the centre, 1 the left, 2 the
    // right. A look that stops early leaves the count off a multiple of three, and a second look
    // on the same World would start with the wrong side, so the tests make a new World for each
    // look.
    const SideAnswer& side = world.sides[world.probes.size() % 3];
    world.probes.push_back(probe);
    // The shortest distance whose hit height is not above floor + rise (the
    // height itself where the arithmetic can reach it).
    const float target = world.floor + side.rise;
    // Rounding can put origin.y - distance just above the target height, which at a rise of 0.15
    // would turn an allowed step into a rejected one. The first loop lengthens the distance by
    // single float steps until that is over; the second takes back every step that was not needed.
    float distance = probe.origin.y - target;
    while (probe.origin.y - distance > target) distance = std::nextafter(distance, kInfinity);
    for (float closer = std::nextafter(distance, -kInfinity); probe.origin.y - closer <= target;
         closer = std::nextafter(closer, -kInfinity))
      distance = closer;
    return {side.body, side.body == &g_static_room, {0.0f, side.normal_y, 0.0f}, distance + side.extra_distance};
  }
  StepDecision look(const StepInputs& in) { return look_ahead_for_step(in, &World::answer, this); }
};

TEST(StepLookahead, AcceptsAStepAndCastsThreeSidesAcrossTheFootprint) {
  // Diagonal: direction (0.6, 0.8), floor at 0.52, probe 0.2 m, half-width 0.55.
  StepInputs in = pressing_into_a_step();
  // The base velocity points along +z while the desired one is diagonal. The probe follows the
  // desired direction and takes only its length from the base speed, so the centre lands at 1 +
  // 0.6 * 0.2 = 1.12 and 2 + 0.8 * 0.2 = 2.16.
  in.position = {1.0f, 0.5f, 2.0f};
  in.support_height = 1.02f;
  in.desired_velocity = {3.0f, 0.0f, 4.0f};
  in.contact_normal = {-0.6f, 0.5f, -0.6f};
  in.base_velocity = {0.0f, 0.0f, 6.0f};
  in.box_min = {-0.5f, -0.1f, -0.25f};
  in.box_max = {0.5f, 1.9f, 0.25f};
  World world;
  world.floor = 0.52f;
  const StepDecision decision = world.look(in);
  EXPECT_EQ(decision.verdict, StepVerdict::Accepted);
  EXPECT_NEAR(decision.probe_distance, 0.2f, 1e-6f);
  EXPECT_NEAR(decision.floor_height, 0.52f, 1e-6f);
  EXPECT_EQ(decision.mask, 0xA0004u);
  ASSERT_EQ(world.probes.size(), 3u);
  // The half-width across the direction is 0.5 * 0.8 + 0.25 * 0.6 = 0.55, and a side sits 0.7 of
  // that away, 0.385 m. Along (0.8, -0.6) this moves the left probe by 0.308 and -0.231 from the
  // centre, giving 1.428 and 1.929; the right one is its mirror image.
  const float expected[3][2] = {{1.12f, 2.16f}, {1.428f, 1.929f}, {0.812f, 2.391f}};  // x, z per side
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(world.probes[i].origin.x, expected[i][0], 1e-5f);
    EXPECT_NEAR(world.probes[i].origin.y, 2.06f, 1e-5f);
    EXPECT_NEAR(world.probes[i].origin.z, expected[i][1], 1e-5f);
    // From a start at 2.06 this length ends at 0.51, one centimetre below the floor at 0.52.
    EXPECT_NEAR(world.probes[i].length, 1.55f, 1e-5f);
    EXPECT_EQ(world.probes[i].mask, 0xA0004u);
  }
}

TEST(StepLookahead, TheRiseMustBeAboveTwoMillimetresAndAtMostFifteenCentimetres) {
  struct Case {
    float rise;
    StepVerdict verdict;
  };
  // The lower limit is exclusive and the upper one inclusive: 0.002 is rejected while 0.15 is
  // accepted. The values just past each limit pin them from the other side.
  const Case cases[] = {
      {0.15f, StepVerdict::Accepted},        {0.1501f, StepVerdict::LandingRejected},
      {0.1f, StepVerdict::Accepted},         {0.0021f, StepVerdict::Accepted},
      {0.002f, StepVerdict::LandingRejected}, {-0.05f, StepVerdict::LandingRejected},
  };
  // A short body: the casts start low enough for a hit height of exactly
  // 0.15 to be reachable in single precision.
  StepInputs in = pressing_into_a_step();
  in.box_max.y = 0.25f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rise);
    World world;
    for (SideAnswer& side : world.sides) side.rise = c.rise;
    const StepDecision decision = world.look(in);
    EXPECT_EQ(decision.verdict, c.verdict);
    if (c.rise == 0.15f) {
      EXPECT_EQ(decision.hit_height, 0.15f);  // the boundary itself was cast
    }
  }
}

TEST(StepLookahead, TheFirstFailingSideRejectsTheLanding) {
  struct Case {
    const char* what;
    size_t side;
    std::function<void(SideAnswer&)> change;
  };
  // Each change spoils a single side and leaves the other two acceptable, so the rejection and the
  // reported side can come only from that one.
  const Case cases[] = {
      {"a dynamic body in the middle", 0, [](SideAnswer& s) { s.body = &g_dynamic_body; }},
      {"a dynamic body on the left", 1, [](SideAnswer& s) { s.body = &g_dynamic_body; }},
      {"a dynamic body on the right", 2, [](SideAnswer& s) { s.body = &g_dynamic_body; }},
      {"nothing hit", 1, [](SideAnswer& s) { s.body = nullptr; }},
      {"a steep landing", 2, [](SideAnswer& s) { s.normal_y = 0.64279f; }},
      {"a broken normal", 0, [](SideAnswer& s) { s.normal_y = kNaN; }},
      {"a hit beyond the cast", 1, [](SideAnswer& s) { s.extra_distance = 5.0f; }},
  };
  const float offsets[3] = {0.0f, -0.7f, 0.7f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    c.change(world.sides[c.side]);
    const StepDecision decision = world.look(pressing_into_a_step());
    EXPECT_EQ(decision.verdict, StepVerdict::LandingRejected);
    EXPECT_EQ(decision.side, offsets[c.side]);
    EXPECT_EQ(world.probes.size(), c.side + 1);  // no cast after the failing side
  }
  World dynamic;
  dynamic.sides[1].body = &g_dynamic_body;
  const StepDecision decision = dynamic.look(pressing_into_a_step());
  // A rejected landing still reports what the failing side hit, so the decision can be used to
  // explain the refusal.
  EXPECT_EQ(decision.hit_body, &g_dynamic_body);
  EXPECT_FALSE(decision.hit_static_room);
  EXPECT_NEAR(decision.hit_height, 0.1f, 1e-6f);
  EXPECT_EQ(decision.hit_normal_y, 1.0f);
}

TEST(StepLookahead, OnlyAirborneUpdatesAgainstASteepContactAreCandidates) {
  struct Case {
    const char* what;
    std::function<void(StepInputs&)> change;
    bool candidate;
  };
  // The pairs around a limit show where it lies: a probe of 7.5 / 30 = 0.25 m passes and 7.8 / 30
  // = 0.26 m does not. A support height of zero is set together with the offset, which keeps their
  // difference at 0 so that only the sign is tested.
  const Case cases[] = {
      {"frame time 1/30", [](StepInputs& in) { in.frame_time = 1.0f / 30.0f; }, true},
      {"frame time 0.034", [](StepInputs& in) { in.frame_time = 0.034f; }, false},
      {"frame time 0", [](StepInputs& in) { in.frame_time = 0.0f; }, false},
      {"contact normal y 0.64279", [](StepInputs& in) { in.contact_normal.y = 0.64279f; }, false},
      {"contact normal y 0.1", [](StepInputs& in) { in.contact_normal.y = 0.1f; }, false},
      {"grazing the surface", [](StepInputs& in) { in.contact_normal = {-0.05f, 0.5f, 0.0f}; }, false},
      {"probe 0.004 m", [](StepInputs& in) { in.base_velocity = {0.12f, 0.0f, 0.0f}; }, false},
      {"probe 0.26 m", [](StepInputs& in) { in.base_velocity = {7.8f, 0.0f, 0.0f}; }, false},
      {"probe 0.25 m", [](StepInputs& in) { in.base_velocity = {7.5f, 0.0f, 0.0f}; }, true},
      {"state value -3", [](StepInputs& in) { in.state_value = -3.0f; }, true},
      {"state value -3.01", [](StepInputs& in) { in.state_value = -3.01f; }, false},
      {"state value 0.11", [](StepInputs& in) { in.state_value = 0.11f; }, false},
      {"positive motion value", [](StepInputs& in) { in.motion_value = 0.001f; }, false},
      {"state flag", [](StepInputs& in) { in.state_flag = 1; }, false},
      {"fourth move argument", [](StepInputs& in) { in.flags[2] = 1; }, false},
      {"no horizontal speed", [](StepInputs& in) { in.desired_velocity = {0.000005f, 3.0f, 0.0f}; }, false},
      {"not on a static room", [](StepInputs& in) { in.standing_on_static_room = false; }, false},
      {"support height not positive",
       [](StepInputs& in) { in.support_height = in.support_offset = 0.0f; }, false},
      {"support floats 0.06 apart", [](StepInputs& in) { in.support_offset = 1.06f; }, false},
      {"support floats 0.04 apart", [](StepInputs& in) { in.support_offset = 1.04f; }, true},
      {"NaN position", [](StepInputs& in) { in.position.x = kNaN; }, false},
      {"infinite base velocity", [](StepInputs& in) { in.base_velocity.z = kInfinity; }, false},
      {"NaN frame time", [](StepInputs& in) { in.frame_time = kNaN; }, false},
      {"NaN state value", [](StepInputs& in) { in.state_value = kNaN; }, false},
      {"NaN desired velocity", [](StepInputs& in) { in.desired_velocity.y = kNaN; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StepInputs in = pressing_into_a_step();
    c.change(in);
    World world;
    // Cases that change the support values move the computed floor, for example to 1.0 - 1.04 =
    // -0.04. The world's floor follows it, so the sides still answer with a rise of 0.1.
    world.floor = in.position.y + in.support_height - in.support_offset;
    const StepDecision decision = world.look(in);
    EXPECT_EQ(decision.verdict != StepVerdict::NotCandidate, c.candidate);
    if (!c.candidate) {
      EXPECT_TRUE(world.probes.empty());
    }
  }
}

TEST(StepLookahead, ABoxOrFootprintOutOfRangeRefusesTheCandidateWithoutCasting) {
  struct Case {
    const char* what;
    std::function<void(StepInputs&)> change;
  };
  // With the floor at 0, box_max.y is directly the height of the box top above it. The motion is
  // along +x, so the half-width is half of the box's z extent, and z from -1.6 to 1.6 gives 1.6.
  const Case cases[] = {
      {"box top 0.19 above the floor", [](StepInputs& in) { in.box_max.y = 0.19f; }},
      {"box top 4.01 above the floor", [](StepInputs& in) { in.box_max.y = 4.01f; }},
      {"a flat box", [](StepInputs& in) { in.box_min.z = in.box_max.z; }},
      {"an inverted box", [](StepInputs& in) { in.box_min.x = 0.5f; }},
      {"a NaN corner", [](StepInputs& in) { in.box_min.y = kNaN; }},
      {"half-width 1.6", [](StepInputs& in) { in.box_min.z = -1.6f, in.box_max.z = 1.6f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StepInputs in = pressing_into_a_step();
    c.change(in);
    World world;
    EXPECT_EQ(world.look(in).verdict, StepVerdict::CandidateRefused);
    EXPECT_TRUE(world.probes.empty());
  }
  StepInputs edge = pressing_into_a_step();
  edge.box_min.z = -1.5f;
  edge.box_max.z = 1.5f;  // half-width 1.5 holds
  World world;
  EXPECT_EQ(world.look(edge).verdict, StepVerdict::Accepted);
}

TEST(StepLookahead, TheFlagBytesChooseTheCastMask) {
  struct Case {
    uint8_t first;
    uint8_t second;
    uint32_t mask;
  };
  // The masks do not combine bit by bit: joining the low parts 0x204 and 0x002 would give 0x206,
  // but both flags together give 0x102. That is why all four pairs are listed.
  const Case cases[] = {{0, 0, 0xA0004}, {0, 1, 0xA0002}, {1, 0, 0xA0204}, {1, 1, 0xA0102}};
  for (const Case& c : cases) {
    StepInputs in = pressing_into_a_step();
    in.flags[0] = c.first;
    in.flags[1] = c.second;
    World world;
    EXPECT_EQ(world.look(in).mask, c.mask);
    ASSERT_FALSE(world.probes.empty());
    EXPECT_EQ(world.probes[0].mask, c.mask);
  }
}

}  // namespace
}  // namespace vorla::fixes

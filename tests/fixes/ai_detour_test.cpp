// The detour state machine, the clearance test and the route resumption
// over a scripted world of boxes and floors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/fixes/ai_detour.h"
#include "tests/fixes/scripted_world.h"

namespace vorla::fixes {
namespace {

using testing_world::Box;
using testing_world::Floor;
using testing_world::ScriptedWorld;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Only a handle to be passed through: the queries below compare it and nothing here dereferences
// it.
constexpr uint32_t kWorld = 0x5000;

// Answers the runtime's collision queries from the scripted world and checks that the world handle
// arrives unchanged. It holds a reference, so boxes and floors changed in the middle of a test
// count from the next query on.
class WorldQueries final : public CollisionQueries {
 public:
  explicit WorldQueries(ScriptedWorld& world) : world_(world) {}
  bool body_hit(uint32_t world, const Vector3& a, const Vector3& b) override {
    EXPECT_EQ(world, kWorld);
    return world_.body_hit(a, b);
  }
  bool floor_hit(uint32_t world, const Vector3& a, const Vector3& b, Vector3& hit, Vector3& normal) override {
    EXPECT_EQ(world, kWorld);
    return world_.floor_hit(a, b, hit, normal);
  }

 private:
  ScriptedWorld& world_;
};

// Compares axis by axis, not by distance. A NaN in either vector makes the result false, so a
// broken vector never passes as near.
bool near(const Vector3& a, const Vector3& b, float tolerance = 1e-4f) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

// A character at the origin whose waypoint lies 5 m ahead (+z) and whose
// destination lies 10 m ahead, on open ground.
AiRecoveryObservation walking_observation() {
  // A quarter of a second is exact in binary, so sums such as 12 * 0.25 = 3.0 hit the limits
  // precisely. It is also a frame time the state machine still accepts, whereas 0.26 clears the
  // record.
  AiRecoveryObservation o{};
  o.goal = 0x7000;
  o.task = 3;
  o.position = {0.0f, 0.0f, 0.0f};
  o.ground = {0.0f, 0.0f, 0.0f};
  o.waypoint = {0.0f, 0.0f, 5.0f};
  o.next = {0.0f, 0.0f, 10.0f};
  o.destination = {0.0f, 0.0f, 10.0f};
  o.dt = 0.25f;
  o.eligible = true;
  return o;
}

// The record r_ and the budget carry the state from call to call, while the probe is renewed for
// each. Tests drive the machine by changing o_ or the world between steps. world_ must be declared
// before queries_, which refers to it.
class DetourTest : public ::testing::Test {
 protected:
  DetourTest() : world_(ScriptedWorld::open_ground()), queries_(world_), o_(walking_observation()) {}

  // One movement call; every call is a new frame unless `same_frame`.
  AiRecoveryDecision step(bool same_frame = false) {
    // A clearance test sets this mark. Leaving it set makes the next step act like a second
    // character in a frame whose one probe is already spent.
    if (!same_frame) budget_.probed_this_frame = false;
    // With a fresh probe, start, end, checks and reason describe this call alone; checks == 0 then
    // means that no query was made.
    probe_ = ClearanceProbe{&queries_, &budget_, kWorld};
    return step_ai_recovery(r_, o_, probe_, !budget_.probed_this_frame);
  }
  AiRecoveryEvent event() { return step().event; }

  // Bound and held still until the stall is reported.
  void stall() {
    // The binding call counts no time. The eleven calls after it bring the stall to 2.75 s, and
    // the next one reaches 3.0 s and reports it. A failed ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_EQ(event(), AiRecoveryEvent::None);  // binds
    for (int i = 1; i < 12; ++i) ASSERT_EQ(event(), AiRecoveryEvent::None) << i;
    ASSERT_EQ(event(), AiRecoveryEvent::Stalled);
  }
  // A stall and the four probes of a clear first candidate.
  void start_detour() {
    // The call that reports the stall has not probed yet, so the four probes need four more
    // frames; the last of them starts the detour.
    stall();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(event(), AiRecoveryEvent::None);
    const AiRecoveryDecision start = step();
    ASSERT_EQ(start.event, AiRecoveryEvent::DetourStart);
  }

  ScriptedWorld world_;
  WorldQueries queries_;
  ClearanceBudget budget_;
  ClearanceProbe probe_{&queries_, &budget_, kWorld};
  AiRecoveryRecord r_{};
  AiRecoveryObservation o_;
};

TEST_F(DetourTest, AStallOfThreeSecondsProbesFourSegmentsOnePerFrameAndStartsTheDetour) {
  stall();
  EXPECT_FLOAT_EQ(r_.stall, 3.0f);
  // The way around goes 0.9 m aside and 0.2 m back, then forward to 2.2 m, then back onto the
  // straight line. The first leg is tested once more as the fourth probe, and only that result
  // starts the detour.
  const std::vector<std::pair<Vector3, Vector3>> expected = {
      {{0.0f, 0.0f, 0.0f}, {-0.9f, 0.0f, -0.2f}},
      {{-0.9f, 0.0f, -0.2f}, {-0.9f, 0.0f, 2.2f}},
      {{-0.9f, 0.0f, 2.2f}, {0.0f, 0.0f, 2.2f}},
      {{0.0f, 0.0f, 0.0f}, {-0.9f, 0.0f, -0.2f}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    // A second character in the same frame may not probe.
    if (i > 0) {
      // A step without permission to probe must not use up a segment: the next frame still has to
      // test expected[i]. Before the first probe the frame's budget is unspent, hence i > 0.
      EXPECT_EQ(step(true).event, AiRecoveryEvent::None);
    }
    const AiRecoveryDecision decision = step();
    EXPECT_TRUE(near(probe_.start, expected[i].first) && near(probe_.end, expected[i].second)) << i;
    // The body alone takes 33 checks, so a higher count shows that the floor was tested too.
    EXPECT_GT(probe_.checks, 33u);
    EXPECT_STREQ(probe_.reason, "clear");
    EXPECT_EQ(decision.event, i == 3 ? AiRecoveryEvent::DetourStart : AiRecoveryEvent::None);
    if (i == 3) {
      EXPECT_TRUE(decision.steer);
      const Vector3 toward = horizontal_direction(o_.position, {-0.9f, 0.0f, -0.2f});
      EXPECT_TRUE(near(decision.direction, toward));
    }
  }
  EXPECT_EQ(r_.attempts, 1u);
  EXPECT_TRUE(r_.active && !r_.searching);
  EXPECT_TRUE(near(r_.legs[2], {0.0f, 0.0f, 2.2f}));
}

TEST_F(DetourTest, LegsAreReachedInTurnAndTheThirdAsksForResumption) {
  start_detour();
  // Walking toward the first point: steering without probes for 0.2 s.
  o_.dt = 0.125f;
  AiRecoveryDecision walking = step();
  EXPECT_EQ(walking.event, AiRecoveryEvent::None);
  EXPECT_TRUE(walking.steer);
  // 0.125 s have passed since the last probe, less than the 0.2 s interval.
  EXPECT_EQ(probe_.checks, 0u);

  o_.position = {-0.85f, 0.0f, -0.1f};  // within 0.18 of the first point
  const AiRecoveryDecision second = step();
  EXPECT_EQ(second.event, AiRecoveryEvent::DetourNextLeg);
  EXPECT_EQ(r_.leg, 1u);
  EXPECT_TRUE(second.steer);
  EXPECT_GT(probe_.checks, 0u);  // the new leg is proved before it is walked
  EXPECT_TRUE(near(probe_.end, r_.legs[1]));

  // This is 0.1 m short of the second point. The leg advances even though the frame's probe is
  // spent; only the steering has to wait for a new proof.
  o_.position = {-0.9f, 0.0f, 2.1f};
  EXPECT_EQ(step(true).event, AiRecoveryEvent::DetourNextLeg);  // no probe this frame: no steering
  EXPECT_EQ(r_.leg, 2u);

  o_.position = {0.05f, 0.0f, 2.2f};
  const AiRecoveryDecision reached = step();
  EXPECT_EQ(reached.event, AiRecoveryEvent::DetourReached);
  EXPECT_TRUE(reached.resume && !reached.steer);
  EXPECT_TRUE(r_.resume_pending && !r_.active);
  // Finishing a detour costs the shortest cooldown: 1 s, against 2 s after a timeout or a blocked
  // leg and 5 s after a failed search.
  EXPECT_FLOAT_EQ(r_.cooldown, 1.0f);
  // Progress is measured anew from here to the destination and not to the waypoint: 10 - 2.2 =
  // 7.8, where the waypoint would give 2.8.
  EXPECT_NEAR(r_.best_distance, 7.8f, 1e-3f);
}

TEST_F(DetourTest, ADetourWithoutProgressTimesOutAfterSixSecondsAndCoolsDown) {
  start_detour();
  o_.position = {0.05f, 0.0f, 0.0f};
  // 24 frames of 0.25 s make exactly 6.0 s, which is still allowed; the timeout comes with the
  // 25th frame, once the limit is exceeded.
  for (int i = 0; i < 24; ++i) ASSERT_NE(event(), AiRecoveryEvent::DetourTimeout) << i;  // 6.0 s
  EXPECT_EQ(event(), AiRecoveryEvent::DetourTimeout);
  EXPECT_FALSE(r_.active);
  EXPECT_FLOAT_EQ(r_.cooldown, 2.0f);
  // The cooldown passes before a stall counts again.
  for (int i = 0; i < 7; ++i) event();
  EXPECT_FLOAT_EQ(r_.stall, 0.0f);
  // Seven frames leave 0.25 s of the 2 s cooldown. The eighth uses that up and already counts
  // toward the next stall.
  event();
  EXPECT_FLOAT_EQ(r_.stall, 0.25f);
}

TEST_F(DetourTest, ABlockedLegEndsTheDetour) {
  start_detour();
  o_.position = {-0.85f, 0.0f, -0.1f};
  // The box is added after all legs were proved clear. It is found because a leg is tested again
  // when its turn comes: it spans z 1.0 to 1.2 at x = -0.9, where the second leg runs from z =
  // -0.2 to 2.2.
  world_.boxes.push_back({{-1.5f, 1.0f, 1.0f}, {-0.2f, 1.4f, 1.2f}});  // across the second leg
  const AiRecoveryDecision blocked = step();
  EXPECT_EQ(blocked.event, AiRecoveryEvent::ClearanceRejected);
  EXPECT_STREQ(probe_.reason, "standing-envelope-obstacle");
  EXPECT_FALSE(blocked.steer || r_.active);
  EXPECT_FLOAT_EQ(r_.cooldown, 2.0f);
}

TEST_F(DetourTest, AChangedGoalOrTaskEndsTheDetourAndBindsAgain) {
  start_detour();
  o_.goal = 0x7100;
  // One call both ends the detour and binds to the new goal. The attempts start again at 0, since
  // they belong to the old goal.
  EXPECT_EQ(event(), AiRecoveryEvent::NativeTaskChanged);
  EXPECT_TRUE(r_.bound && !r_.active);
  EXPECT_EQ(r_.goal, 0x7100u);
  EXPECT_EQ(r_.attempts, 0u);
  // Without a search or detour running, rebinding reports nothing.
  o_.task = 4;
  EXPECT_EQ(event(), AiRecoveryEvent::None);
}

TEST_F(DetourTest, FrameTimesOfZeroChangeNothingAndLongFramesClear) {
  stall();
  // The stall leaves a search running, so there is state that a zero frame time could disturb.
  // Comparing the whole record by its bytes covers fields that no single check names.
  const AiRecoveryRecord before = r_;
  o_.dt = 0.0f;
  EXPECT_EQ(event(), AiRecoveryEvent::None);
  EXPECT_EQ(std::memcmp(&before, &r_, sizeof r_), 0);
  EXPECT_EQ(probe_.checks, 0u);
  // Just above the 0.25 s of the other tests. The clearing is reported because a search was
  // running; the second long frame finds nothing to end and stays silent.
  o_.dt = 0.26f;
  EXPECT_EQ(event(), AiRecoveryEvent::NativeTaskChanged);
  EXPECT_FALSE(r_.bound);
  EXPECT_EQ(event(), AiRecoveryEvent::None);  // nothing was running any more
}

TEST_F(DetourTest, InvalidObservationsClearTheRecord) {
  const auto table = std::vector<void (*)(AiRecoveryObservation&)>{
      [](AiRecoveryObservation& o) { o.eligible = false; },
      [](AiRecoveryObservation& o) { o.goal = 0; },
      [](AiRecoveryObservation& o) { o.task = 0; },
      [](AiRecoveryObservation& o) { o.ground.y = kNaN; },
      [](AiRecoveryObservation& o) { o.waypoint.x = kNaN; },
      [](AiRecoveryObservation& o) { o.dt = kNaN; },
      [](AiRecoveryObservation& o) { o.dt = -0.01f; },
  };
  for (size_t i = 0; i < table.size(); ++i) {
    r_ = {};
    o_ = walking_observation();
    // Each row starts from a running search. Without one, clearing the record would report None
    // and could not be told from an ignored observation.
    stall();
    table[i](o_);
    EXPECT_EQ(event(), AiRecoveryEvent::NativeTaskChanged) << i;
    EXPECT_FALSE(r_.bound) << i;
  }
}

TEST_F(DetourTest, NearTheWaypointNothingCounts) {
  // At 0.39 m the waypoint counts as good as reached. The 19 calls after the binding add up to
  // 4.75 s, well past the 3 s that would otherwise be a stall.
  o_.waypoint = {0.0f, 0.0f, 0.39f};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(event(), AiRecoveryEvent::None);
  EXPECT_FLOAT_EQ(r_.stall, 0.0f);
}

TEST_F(DetourTest, CandidatesAlternateSidesAndSixBlockedGiveUpTheSearch) {
  stall();
  // The box begins 0.1 m behind the character, and the first leg of each candidate ends 0.2 m
  // behind, so all of them run into it. It is added after the stall so that only the search meets
  // it.
  world_.boxes.push_back({{-5.0f, 0.0f, -5.0f}, {5.0f, 2.0f, -0.1f}});  // behind: every first segment blocked
  std::vector<float> offsets;
  for (int i = 0; i < 6; ++i) {
    const AiRecoveryDecision decision = step();
    // The sideways direction of a character facing +z is -x, so the sign is turned to get the
    // offset.
    offsets.push_back(-probe_.end.x);
    EXPECT_STREQ(probe_.reason, "standing-envelope-obstacle");
    EXPECT_EQ(decision.event, i == 5 ? AiRecoveryEvent::ClearanceRejected : AiRecoveryEvent::None) << i;
  }
  const std::vector<float> expected = {0.9f, -0.9f, 1.3f, -1.3f, 1.7f, -1.7f};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(offsets[i], expected[i], 1e-5f) << i;
  // Six rejected candidates together cost one attempt, not six.
  EXPECT_EQ(r_.attempts, 1u);
  EXPECT_FALSE(r_.searching);
  EXPECT_FLOAT_EQ(r_.cooldown, 5.0f);

  // The second search starts on the other side, one attempt wider.
  r_.cooldown = 0.0f;
  // Skips the wait: with the next frame of 0.25 s the stall passes 3 s.
  r_.stall = 2.9f;
  EXPECT_EQ(event(), AiRecoveryEvent::Stalled);
  step();
  // One earlier attempt widens the first offset by 0.3, from 0.9 to 1.2, and turns it to the other
  // side.
  EXPECT_NEAR(-probe_.end.x, -1.2f, 1e-5f);
}

TEST_F(DetourTest, AfterThreeAttemptsOnlyRealProgressLetsAStallCountAgain) {
  ASSERT_EQ(event(), AiRecoveryEvent::None);
  // Three attempts are the limit. The 16 calls after it span 4 s without any stall time being
  // added.
  r_.attempts = 3;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(event(), AiRecoveryEvent::None);
  EXPECT_FLOAT_EQ(r_.stall, 0.0f);
  o_.position = {0.0f, 0.0f, 0.2f};  // progress, but not 0.25 m better than the best
  event();
  EXPECT_EQ(r_.attempts, 3u);
  // The gain is measured from the best distance of 10, which the small step before left alone. Had
  // that step lowered it to 9.8, this one would gain only 0.15 and not count.
  o_.position = {0.0f, 0.0f, 0.35f};  // 0.35 m better: counts
  event();
  EXPECT_EQ(r_.attempts, 0u);
  EXPECT_FLOAT_EQ(r_.best_distance, 9.65f);
  event();
  EXPECT_FLOAT_EQ(r_.stall, 0.25f);
}

TEST_F(DetourTest, ABaseFarFromTheFeetIsRejectedWithoutAQuery) {
  o_.waypoint = {0.0f, 0.0f, 1.5f};
  o_.ground = {3.0f, 0.0f, 0.0f};  // base = waypoint moved 1.4 m on: 4.2 m from the feet
  stall();
  // The first step of the search gives up at once instead of trying six candidates. It still costs
  // an attempt and the same 5 s as a search whose candidates were all blocked.
  EXPECT_EQ(event(), AiRecoveryEvent::ClearanceRejected);
  EXPECT_EQ(probe_.checks, 0u);
  EXPECT_EQ(r_.attempts, 1u);
  EXPECT_FLOAT_EQ(r_.cooldown, 5.0f);
}

TEST_F(DetourTest, ACharacterThatMovesDuringTheSearchEndsIt) {
  stall();
  // The candidates were laid out from the old position, so 0.3 m is enough to drop them. Goal and
  // task are unchanged and the record stays bound, unlike after an invalid observation.
  o_.position = {0.3f, 0.0f, 0.0f};
  EXPECT_EQ(event(), AiRecoveryEvent::NativeTaskChanged);
  EXPECT_FALSE(r_.searching);
  EXPECT_TRUE(r_.bound);
}

// The clearance test alone.
class ClearanceTest : public ::testing::Test {
 protected:
  ClearanceTest() : world_(ScriptedWorld::open_ground()), queries_(world_) {}
  // Returns true if the way is blocked. The budget is not renewed here, so its query count adds up
  // over calls, and a mark left by an earlier probe does not stop the test: the limit of one per
  // frame is up to the caller.
  bool blocked(const Vector3& a, const Vector3& b) {
    probe_ = ClearanceProbe{&queries_, &budget_, kWorld};
    return test_detour_clearance(probe_, a, b);
  }
  ScriptedWorld world_;
  WorldQueries queries_;
  ClearanceBudget budget_;
  ClearanceProbe probe_{&queries_, &budget_, kWorld};
};

TEST_F(ClearanceTest, AClearSegmentAsksElevenHeightsThreeWideAndThreeFloorsPerStep) {
  EXPECT_FALSE(blocked({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.5f}));
  EXPECT_STREQ(probe_.reason, "clear");
  // Eleven heights times three lateral lines make 33 body checks; ten floor steps with three rays
  // each make the other 30.
  EXPECT_EQ(probe_.checks, 33u + 3u * 10u);
  EXPECT_EQ(budget_.queries, probe_.checks);
  EXPECT_TRUE(budget_.probed_this_frame);
  ASSERT_EQ(world_.body_segments.size(), 33u);
  // The first body line is the lowest, 0.35 above the ground, and the last the highest at 1.85.
  // They lie on opposite sides, 0.14 from the centre.
  EXPECT_NEAR(world_.body_segments.front().first.y, 0.35f, 1e-5f);
  EXPECT_NEAR(world_.body_segments.front().first.x, 0.14f, 1e-5f);  // lateral of +z is -x: -0.14 side
  EXPECT_NEAR(world_.body_segments.back().first.y, 1.85f, 1e-4f);
  EXPECT_NEAR(world_.body_segments.back().first.x, -0.14f, 1e-5f);
  // A segment shorter than the floor spacing still walks one step.
  EXPECT_FALSE(blocked({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(probe_.checks, 33u + 3u);
}

TEST_F(ClearanceTest, EachFaultOfTheWayHasItsReason) {
  struct Case {
    const char* what;
    void (*change)(ScriptedWorld&);
    const char* reason;
  };
  const Case cases[] = {
      {"box at chest height", [](ScriptedWorld& w) { w.boxes.push_back({{-1, 1.2f, 0.7f}, {1, 1.4f, 0.8f}}); },
       "standing-envelope-obstacle"},
      {"gap in the floor",
       [](ScriptedWorld& w) {
         // Leaves the floor open from z = 0.6 to 0.9, inside the 1.5 m that the segment covers.
         w.floors = {{-20, 20, -20, 0.6f, 0}, {-20, 20, 0.9f, 20, 0}};
       },
       "missing-floor"},
      {"steep floor", [](ScriptedWorld& w) { w.floors[0].normal_y = 0.7f; }, "unsafe-floor-height-or-slope"},
      {"raised floor", [](ScriptedWorld& w) { w.floors.push_back({-20, 20, 0.7f, 20, 0.19f}); },
       "unsafe-floor-height-or-slope"},
  };
  // The world is rebuilt for each row, so faults do not add up. The raised floor of 0.19 and the
  // step of 0.17 after the loop enclose the height limit from both sides.
  for (const Case& c : cases) {
    world_ = ScriptedWorld::open_ground();
    c.change(world_);
    EXPECT_TRUE(blocked({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.5f})) << c.what;
    EXPECT_STREQ(probe_.reason, c.reason) << c.what;
  }
  // A floor 0.17 higher is a step the character takes.
  world_ = ScriptedWorld::open_ground();
  world_.floors.push_back({-20, 20, 0.7f, 20, 0.17f});
  EXPECT_FALSE(blocked({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.5f}));
}

// Route resumption.
struct ResumeCase {
  const char* what;
  // Edits the prepared points, route and cursor in place before the call.
  void (*change)(ResumePoints&, std::vector<Vector3>&, uint32_t& cursor);
  uint32_t expected;
};

TEST(ResumeCursor, TheCursorMovesOnlyForOneMatchingLegOfTheRoute) {
  // An expected 2 means that the cursor moved on, 1 that it stayed. The "one node" and "cursor
  // already past" rows set their own cursor, and it must come back unchanged as 0 and 3. Pairs
  // such as 4.4 and 4.39 enclose a limit: progress must be at least 0.4 past the node at z = 4 and
  // at most 0.2 past the one at z = 8.
  const ResumeCase cases[] = {
      {"on the saved leg", [](ResumePoints&, std::vector<Vector3>&, uint32_t&) {}, 2},
      {"least progress", [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.position.z = 4.4f; }, 2},
      {"overshoot", [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.position.z = 8.2f; }, 2},
      {"too little progress", [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.position.z = 4.39f; }, 1},
      {"too far past", [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.position.z = 8.21f; }, 1},
      {"lateral 0.45", [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.position.x = 0.45f; }, 2},
      {"lateral 0.46", [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.position.x = -0.46f; }, 1},
      {"one node", [](ResumePoints&, std::vector<Vector3>& n, uint32_t& c) { n.resize(1), c = 0; }, 0},
      {"257 nodes",
       [](ResumePoints& p, std::vector<Vector3>& n, uint32_t&) {
         while (n.size() < 257) n.push_back({n.back().x + 1.0f, 0.0f, 12.0f});
         // The destination moves along with the new last node, so the row fails for its length and
         // not for a destination that no longer matches.
         p.destination = n.back();
       },
       1},
      {"waypoint is the destination",
       [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.destination = p.saved_waypoint; }, 1},
      {"last node not the destination",
       [](ResumePoints&, std::vector<Vector3>& n, uint32_t&) { n.back().x += 0.03f; }, 1},
      {"ground off the last leg point",
       [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.ground.y = 0.21f; }, 1},
      {"pair twice on the route",
       [](ResumePoints& p, std::vector<Vector3>& n, uint32_t&) {
         // The nodes at z = 4 and z = 8 now follow each other at index 1 and again at index 4, so
         // the saved leg no longer names one place on the route.
         n.push_back(n[1]);
         n.push_back(n[2]);
         n.push_back({9.0f, 0.0f, 9.0f});
         p.destination = n.back();
       },
       1},
      {"non-finite position", [](ResumePoints& p, std::vector<Vector3>&, uint32_t&) { p.position.x = kNaN; }, 1},
      {"cursor already past", [](ResumePoints&, std::vector<Vector3>&, uint32_t& c) { c = 3; }, 3},
  };
  for (const ResumeCase& c : cases) {
    // The nodes lie 4 m apart along z. The character stands at z = 6, halfway along the leg from
    // node 1 to node 2, so the untouched case moves the cursor from 1 to 2.
    std::vector<Vector3> nodes = {{0, 0, 0}, {0, 0, 4}, {0, 0, 8}, {0, 0, 12}};
    ResumePoints points{nodes[1], nodes[2], nodes[3], {0.0f, 0.0f, 6.0f}, {0.0f, 0.0f, 6.0f}, {0.0f, 0.0f, 6.0f}};
    uint32_t cursor = 1;
    c.change(points, nodes, cursor);
    const auto count = static_cast<uint32_t>(nodes.size());
    // A route with fewer than two nodes or more than kLongestResumedRoute is passed as an empty
    // span together with its true count. The function has to refuse by the count, without reading
    // nodes.
    const std::span<const Vector3> given =
        count >= 2 && count <= kLongestResumedRoute ? std::span<const Vector3>(nodes) : std::span<const Vector3>();
    EXPECT_EQ(find_resume_cursor(points, cursor, count, given), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vorla::fixes

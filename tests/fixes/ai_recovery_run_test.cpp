// One recovery call per movement update over game objects in their packed
// 32-bit layout (a byte arena addressed by 4-byte words), a scripted world
// of boxes and floors, a route steering stand-in and a clock: recognition,
// eligibility, the slots, the log lines and the writes into the game.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/log_host_sink.h"
#include "runtime/fixes/ai_recovery_run.h"
#include "tests/fixes/ai_movement_objects.h"
#include "tests/fixes/scripted_world.h"

namespace vorla::fixes {
namespace {

using testing_world::Box;
using testing_world::ScriptedWorld;

namespace mo = movement_objects;

// The arena covers the addresses 0x00100000 to 0x00103FFF, so a small word such as 0x10 and a far
// one such as 0x00F00000 both miss it and make a read fail.
constexpr uint32_t kArena = 0x00100000;
constexpr uint32_t kArenaSize = mo::kBlockSize;
constexpr uint32_t kTypeDescriptor = kArena + mo::kTypeDescriptor;
constexpr uint32_t kSystem = kArena + mo::kSystem;
constexpr uint32_t kActor = kArena + mo::kActor;
constexpr uint32_t kPosition = kArena + mo::kPosition;
constexpr uint32_t kGround = kArena + mo::kGround;
constexpr uint32_t kMode = kArena + mo::kMode;
constexpr uint32_t kTime = kArena + mo::kTime;
constexpr uint32_t kGoal = kArena + mo::kGoal;
constexpr uint32_t kWorld = kArena + mo::kWorld;
constexpr uint32_t kNodes = kArena + mo::kNodes;

// Addresses are 4-byte words that read() and write() turn into offsets in the arena. The world,
// steering, clock and frame time are public members that a test changes between calls, and the
// EXPECT lines in the overrides check that the recovery hands on the objects it was given.
class FakeGame final : public AiRecoveryGame {
 public:
  FakeGame() : arena(kArenaSize, 0), world(ScriptedWorld::open_ground()) {}

  bool read(uint32_t address, void* out, size_t length) override {
    // A range not wholly inside the arena leaves `out` untouched; the tests expect the recovery to
    // turn such a failed read into Fault.
    if (!inside(address, length)) return false;
    std::memcpy(out, &arena[address - kArena], length);
    return true;
  }
  bool write(uint32_t address, const void* in, size_t length) override {
    if (!inside(address, length)) return false;
    std::memcpy(&arena[address - kArena], in, length);
    return true;
  }
  float frame_time(uint32_t time_object) override {
    EXPECT_EQ(time_object, kTime);
    return dt;
  }
  bool has_route_steering() override { return steering_bound; }
  Vector3 route_steering(uint32_t system) override {
    EXPECT_EQ(system, kSystem);
    ++steering_calls;
    return steering;
  }
  uint64_t now_ms() override { return now; }
  bool body_hit(uint32_t w, const Vector3& a, const Vector3& b) override {
    EXPECT_EQ(w, kWorld);
    return world.body_hit(a, b);
  }
  bool floor_hit(uint32_t w, const Vector3& a, const Vector3& b, Vector3& hit, Vector3& normal) override {
    EXPECT_EQ(w, kWorld);
    return world.floor_hit(a, b, hit, normal);
  }

  template <typename T>
  void put(uint32_t address, const T& value) {
    // When the write fails, ASSERT leaves only this function and the calling test goes on. The raw
    // bytes are copied, so T must be trivially copyable, and packed offsets such as 0x25 need no
    // alignment.
    ASSERT_TRUE(write(address, &value, sizeof value));
  }
  template <typename T>
  T get(uint32_t address) {
    // Zeroed so that a failed read still returns a defined value. ASSERT cannot be used below
    // because it needs a function that returns void.
    T value{};
    EXPECT_TRUE(read(address, &value, sizeof value));
    return value;
  }

  std::vector<uint8_t> arena;
  ScriptedWorld world;
  float dt = 0.25f;
  bool steering_bound = true;
  Vector3 steering{0.0f, 0.0f, 1.0f};
  int steering_calls = 0;
  uint64_t now = 1000;

 private:
  static bool inside(uint32_t address, size_t length) {
    // The order of the comparisons keeps the unsigned arithmetic from wrapping: the offset counts
    // only once the address is not below the arena, and the length is compared with the bytes
    // left. At 0x00103FFC four bytes are left, so a length of 4 passes and 5 fails.
    return address >= kArena && address - kArena <= kArenaSize && length <= kArenaSize - (address - kArena);
  }
};

bool near(const Vector3& a, const Vector3& b) {
  // A NaN component makes its comparison false, so a vector holding one is near nothing.
  return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f && std::fabs(a.z - b.z) < 1e-4f;
}

size_t lines_with(const std::string& text) {
  size_t count = 0;
  // A line counts once however often it holds the text.
  for (const std::string& line : host_log_lines()) count += line.find(text) != std::string::npos;
  return count;
}

std::string line_with(const std::string& text) {
  for (const std::string& line : host_log_lines())
    if (line.find(text) != std::string::npos) return line;
  // With no matching line the later find() gives npos, so the tests' EXPECT_NE fails instead of
  // passing unnoticed.
  return {};
}

// A character on a route of three nodes 5 m apart along +z, heading for
// the second (the cursor is 1) from 1.5 m before it, with a wall between.
class RecoveryRunTest : public ::testing::Test {
 protected:
  // Several tests call this again halfway to start over, so it must reset the log, the game and
  // the recovery together. lay_out() comes after the new FakeGame because it writes into that
  // arena.
  void SetUp() override {
    clear_host_log_lines();
    game_ = FakeGame();
    recovery_.clear();
    mo::lay_out(game_, kArena, {{0, 0, 0}, {0, 0, 5}, {0, 0, 10}}, 1, {0.0f, 0.0f, 3.5f});
    game_.world.boxes.push_back({{-0.5f, 0.0f, 4.4f}, {0.5f, 2.0f, 4.6f}});
    call_ = {kSystem, kTime, 7, kPosition, kGround, kGoal, kMode, 0x101};
  }

  void place(const Vector3& at) {
    game_.put(kPosition, at);
    game_.put(kGround, at);
  }
  AiRecoveryOutcome run() {
    // Each call is a frame of its own. The clock moves 16 ms, far below the second for which a
    // slot is kept, while stall time grows by dt, 0.25 s a call; the two do not depend on each
    // other.
    recovery_.begin_frame();
    game_.now += 16;
    return recovery_.run(game_, call_);
  }
  // Bound and held still until the stall is reported.
  void stall() {
    // The 12 calls after the binding one add 12 * 0.25 = 3.0 s. A failed ASSERT here ends only
    // this helper, not the test.
    for (int i = 0; i < 13; ++i) ASSERT_EQ(run(), AiRecoveryOutcome::Done);  // binds, then 3 s
    ASSERT_EQ(lines_with("AI recovery: stalled "), 1u);
  }

  FakeGame game_;
  AiRecovery recovery_;
  AiMovementCall call_{};
};

TEST_F(RecoveryRunTest, AStalledCharacterWalksAroundTheWallAndTheRouteResumesBehindIt) {
  stall();
  EXPECT_NE(line_with("AI recovery: stalled ")
                .find(" route=1/3 pos=(0.000,0.000,3.500) waypoint=(0.000,0.000,5.000) "
                      "detour=(0.000,0.000,0.000) attempt=0 leg=1/3 resume=0 queries=0 reason=clear; "
                      "script goal and completion untouched"),
            std::string::npos);
  // The search is spread over calls, so the detour has started only once these four are done.
  for (int i = 0; i < 4; ++i) run();
  ASSERT_EQ(lines_with("AI recovery: detour-start "), 1u);
  // The legs step back 0.2 m and aside to x -0.9, which is 0.4 m beyond the wall's edge at -0.5,
  // then run to z 6.4, past the wall and the waypoint at z 5, and return to the route's line.
  const Vector3 legs[3] = {{-0.9f, 0.0f, 3.3f}, {-0.9f, 0.0f, 6.4f}, {0.0f, 0.0f, 6.4f}};
  const Vector3 steering = game_.get<Vector3>(kActor + 0x26);
  EXPECT_TRUE(near(steering, horizontal_direction({0.0f, 0.0f, 3.5f}, legs[0])));
  // For the first leg, dx -0.9 and dz -0.2 give about -102.5 degrees; adding 360 makes it the
  // 257.5 expected in the system. The addition is right here only because the angle is negative.
  const float heading = std::atan2(steering.x, steering.z) * 57.29578f + 360.0f;
  EXPECT_FLOAT_EQ(game_.get<float>(kSystem + 0x51), heading);
  EXPECT_EQ(game_.get<int32_t>(kMode), 1);
  EXPECT_NE(line_with("AI recovery: detour-start ").find("attempt=1 leg=1/3"), std::string::npos);

  place(legs[0]);
  run();
  place(legs[1]);
  run();
  EXPECT_EQ(lines_with("AI recovery: detour-next-leg "), 2u);
  // Both values are set just before the arrival, so the checks below show that the recovery clears
  // the byte at 0x3E and does not write mode 1 again as it did while detouring.
  game_.put(kMode, int32_t{2});
  game_.put(kActor + 0x3E, uint8_t{1});
  place(legs[2]);
  ASSERT_EQ(run(), AiRecoveryOutcome::Done);
  EXPECT_EQ(lines_with("AI recovery: detour-reached "), 1u);
  EXPECT_NE(line_with("AI recovery: detour-reached ").find("resume=1"), std::string::npos);
  EXPECT_EQ(game_.get<uint32_t>(kSystem + 0x31), 2u);
  EXPECT_EQ(game_.get<uint8_t>(kActor + 0x3E), 0u);
  // lay_out() leaves this field zero, so the maximum can only come from the recovery.
  EXPECT_EQ(game_.get<float>(kSystem + 0x82), std::numeric_limits<float>::max());
  EXPECT_TRUE(near(game_.get<Vector3>(kActor + 0x26), {0.0f, 0.0f, 1.0f}));
  EXPECT_FLOAT_EQ(game_.get<float>(kSystem + 0x51), 0.0f);
  EXPECT_EQ(game_.get<int32_t>(kMode), 2);  // the game's mode stands on resumption
  EXPECT_NE(line_with("AI recovery resume-route: ")
                .find(" cursor=1->2/3 pos=(0.000,0.000,6.400) next=(0.000,0.000,10.000); physical bypass "
                      "complete, native lookahead refreshed, final destination unchanged"),
            std::string::npos);

  const AiRecoveryTotals totals = recovery_.totals();
  EXPECT_EQ(totals.calls, 13u + 4u + 3u);
  EXPECT_EQ(totals.detours, 1u);
  EXPECT_EQ(totals.reached, 1u);
  EXPECT_EQ(totals.failures, 0u);
  EXPECT_GT(totals.queries, 4u * 33u);
  // The cursor moved once; the next calls leave it.
  run();
  EXPECT_EQ(game_.steering_calls, 1);
}

TEST_F(RecoveryRunTest, NonFiniteResumedSteeringStopsTheFix) {
  stall();
  for (int i = 0; i < 4; ++i) run();
  place({-0.9f, 0.0f, 3.3f});
  run();
  place({-0.9f, 0.0f, 6.4f});
  run();
  // Changed only now because the steering is first asked for when the route resumes, after the
  // last leg.
  game_.steering = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f};
  place({0.0f, 0.0f, 6.4f});
  EXPECT_EQ(run(), AiRecoveryOutcome::NonfiniteSteering);
  EXPECT_EQ(lines_with("[ERROR] AI recovery disabled: native resumed steering is nonfinite actor_movement="), 1u);
  EXPECT_EQ(lines_with("AI recovery resume-route:"), 0u);
}

TEST_F(RecoveryRunTest, WithoutTheGamesSteeringTheRouteIsNotResumed) {
  game_.steering_bound = false;
  stall();
  for (int i = 0; i < 4; ++i) run();
  for (const Vector3& at : {Vector3{-0.9f, 0.0f, 3.3f}, Vector3{-0.9f, 0.0f, 6.4f}, Vector3{0.0f, 0.0f, 6.4f}}) {
    place(at);
    run();
  }
  EXPECT_EQ(lines_with("AI recovery: detour-reached "), 1u);
  // The detour itself still completes; only the cursor stays at the blocked waypoint.
  EXPECT_EQ(game_.get<uint32_t>(kSystem + 0x31), 1u);
}

TEST_F(RecoveryRunTest, OtherObjectsAndCharacterlessSystemsAreOnlyCounted) {
  const std::vector<std::function<void()>> changes = {
      [&] { game_.put(kTypeDescriptor + 8 + 20, 'x'); },
      [&] { game_.put(kTypeDescriptor + 8 + 26, 'x'); },  // the terminator is part of the name
      [&] { game_.put(kSystem + 0x15, uint32_t{0}); },
  };
  for (const auto& change : changes) {
    // Each change needs a fresh layout, and the copy of the arena is taken after the change, so
    // that a difference later can only be a write by the recovery.
    SetUp();
    change();
    const std::vector<uint8_t> before = game_.arena;
    // 16 calls are more than the 13 that report a stall for a recognised character, so silence
    // here means it was never tracked.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(run(), AiRecoveryOutcome::Done);
    EXPECT_EQ(game_.arena, before);
    EXPECT_TRUE(host_log_lines().empty());
    EXPECT_EQ(recovery_.totals().calls, 16u);
  }
}

TEST_F(RecoveryRunTest, UnreadableGameObjectsAreAFault) {
  game_.put(kSystem, uint32_t{0x00F00000});
  EXPECT_EQ(run(), AiRecoveryOutcome::Fault);
  // The first half broke the system's virtual table word, so the layout is made again before the
  // call's position alone is pointed outside the arena.
  SetUp();
  call_.position = 0x10;
  EXPECT_EQ(run(), AiRecoveryOutcome::Fault);
}

TEST_F(RecoveryRunTest, AnIneligibleCharacterEndsItsSearch) {
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"mode 3", [&] { game_.put(kMode, int32_t{3}); }},
      {"mode 0", [&] { game_.put(kMode, int32_t{0}); }},
      {"no goal", [&] { call_.goal = 0; }},
      {"no collision world", [&] { game_.put(kSystem + 0x11, uint32_t{0}); }},
      {"span not whole nodes", [&] { game_.put(kSystem + 0x29, kNodes + 3 * 48 + 4); }},
      {"4097 nodes", [&] { game_.put(kSystem + 0x29, kNodes + 4097 * 48); }},
      {"end below first", [&] { game_.put(kSystem + 0x29, kNodes - 48); }},
      {"cursor at the count", [&] { game_.put(kSystem + 0x31, uint32_t{3}); }},
  };
  for (const auto& [what, change] : changes) {
    SetUp();
    // The stall comes first because the end of a search is only logged for a character that has
    // one. Each change then breaks a single condition, for example a node span of 3 * 48 + 4
    // bytes, which is no multiple of 48.
    stall();
    change();
    EXPECT_EQ(run(), AiRecoveryOutcome::Done) << what;
    EXPECT_EQ(lines_with("AI recovery: native-task-changed "), 1u) << what;
    // Nothing runs any more while it stays so.
    for (int i = 0; i < 16; ++i) run();
    // The two lines are the stall and the end of the search; a third would mean the character was
    // taken up again.
    EXPECT_EQ(lines_with("AI recovery: "), 2u) << what;
  }
  // 4096 nodes make a valid route.
  SetUp();
  // 4096 * 48 is 0x30000 bytes, far past the arena's 0x4000. The Fault tells an accepted count
  // from a refused one, which gives Done as for 4097 above.
  game_.put(kSystem + 0x29, kNodes + 4096 * 48);
  EXPECT_EQ(run(), AiRecoveryOutcome::Fault);  // its last node lies outside the arena: it was read
}

TEST_F(RecoveryRunTest, TheObservationLineReportsACharacterStillForFiveSeconds) {
  game_.dt = 0.125f;
  // 39 calls of 0.125 s make 4.875 s, and the next one completes the 5 s.
  for (int i = 0; i < 39; ++i) run();
  EXPECT_EQ(lines_with("AI recovery observation:"), 0u);
  run();
  ASSERT_EQ(lines_with("AI recovery observation:"), 1u);
  EXPECT_NE(line_with("AI recovery observation:")
                .find(" pushed=1 arrival=0 eligible=1 dt=0.125000 stall="),
            std::string::npos);
  // From z 3.5 the waypoint at z 5 is 1.5 m away and the last node at z 10 is 6.5 m away.
  EXPECT_NE(line_with("AI recovery observation:").find(" waypoint_distance=1.500 destination_distance=6.500"),
            std::string::npos);

  // A character that drifts 0.2 m over the five seconds is not reported.
  SetUp();
  game_.dt = 0.125f;
  for (int i = 0; i < 40; ++i) {
    place({0.005f * static_cast<float>(i + 1), 0.0f, 3.5f});
    run();
  }
  EXPECT_EQ(lines_with("AI recovery observation:"), 0u);
  // Frames of 0.25 s are not observed at all.
  SetUp();
  for (int i = 0; i < 40; ++i) run();
  EXPECT_EQ(lines_with("AI recovery observation:"), 0u);
}

TEST_F(RecoveryRunTest, AProbeWithoutAnEventWritesTheDebugClearanceLine) {
  stall();
  // The level is raised only after the stall, so one probe alone is logged in detail, and it is
  // put back at once because it would otherwise carry over into later tests.
  set_log_level_no_save(3);
  run();
  set_log_level_no_save(2);
  EXPECT_NE(line_with("[DEBUG] AI recovery clearance: ").find(" candidate=0 checks="), std::string::npos);
  EXPECT_NE(line_with("[DEBUG] AI recovery clearance: ").find(" active=0 reason=clear target=(-0.900,0.000,3.300)"),
            std::string::npos);
}

TEST(RecoverySlots, SlotsAreKeptPerSystemAndActorForASecondAndTheOldestIsReused) {
  AiRecoverySlots slots;
  AiRecoverySlot* first = &slots.lookup(0x1000, 0x50, 100);
  first->record.bound = 1;
  EXPECT_EQ(&slots.lookup(0x1000, 0x50, 1100), first);
  EXPECT_EQ(first->record.bound, 1u);  // 1000 ms later: kept
  EXPECT_EQ(&slots.lookup(0x1000, 0x50, 2101), first);
  EXPECT_EQ(first->record.bound, 0u);  // 1001 ms later: clean
  first->record.bound = 1;
  // The same system with another actor gets the same slot again, so `first` still points at the
  // record being checked.
  slots.lookup(0x1000, 0x51, 2102);
  EXPECT_EQ(first->record.bound, 0u);  // another actor: clean

  // Starting at 1 leaves one slot for `first` and fills the others with times from 3001 on, all
  // later than its 2102.
  for (uint32_t i = 1; i < kAiRecoverySlots; ++i) slots.lookup(0x2000 + i, 0x50, 3000 + i);
  first->record.bound = 1;
  // Looking this one up with the time 2000 puts it before the 2102 of `first`, so age and not
  // position must decide which slot is reused.
  AiRecoverySlot* oldest = &slots.lookup(0x2001, 0x50, 2000);  // now the oldest
  AiRecoverySlot& taken = slots.lookup(0x9000, 0x60, 5000);
  EXPECT_EQ(&taken, oldest);
  EXPECT_EQ(taken.key, 0x9000u);
  EXPECT_EQ(taken.actor, 0x60u);
  EXPECT_EQ(first->key, 0x1000u);
  // Nearly three seconds have passed for this slot too, yet its record stands: an old record is
  // cleaned when its own slot is looked up, not when another is taken.
  EXPECT_EQ(first->record.bound, 1u);
}

}  // namespace
}  // namespace vorla::fixes

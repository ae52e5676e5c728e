// The character step lookahead's installation on a fixture physics module
// (the stand-in code of physics_code_fixture.h in a mapped image) and its
// hooks over i686-shaped controller objects, with x86-64 stand-ins for the
// game's routines in place of the i686 code the installation bound.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/fixes/character_step.h"
#include "runtime/fixes/character_step_sites.h"
#include "runtime/fixes/character_step_testing.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/physics_module.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/game_words.h"
#include "tests/fixes/physics_code_fixture.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"
#include "tests/support/scratch.h"

namespace vorla::fixes {
namespace {

using testing::advancing_log_clock;
namespace fx = physics_fixture;
using testing::FixtureGameProcess;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

constexpr char kRefused[] = "Character step lookahead refused: physics module hash or native binding/install failed";
constexpr char kStepInstalled[] = "Character step lookahead installed:";
constexpr char kPositionExport[] = "?getPosition@X_RigidBodyPhantom@@QBEABVhkVector4@@XZ";
constexpr char kBoxExport[] = "?getAABB@X_RigidBodyPhantom@@UBEXAAV?$M_Vector3Template@M@@0@Z";
constexpr char kRoomTypeExport[] = "?getType@X_RigidBodyRoom@@UBE?AW4Type@X_RigidBodyType@@XZ";

// Moved by hand in the counter test. SetUp installs the function but does not reset the number, so
// a test that depends on the time must set it first.
uint64_t g_step_tick = 0;
uint64_t fake_step_tick() { return g_step_tick; }

// The change is applied before the image is built. Only the bytes from 0x1000 on are copied into
// the image, so a change below that offset would be lost.
std::vector<uint8_t> physics_module_bytes(std::function<void(std::vector<uint8_t>&)> change = {}) {
  std::vector<uint8_t> code = fx::physics_code(0);
  if (change) change(code);
  PeImageBuilder builder(PeFormat::Native, fx::kSize);
  builder.put(0x1000, std::vector<uint8_t>(code.begin() + 0x1000, code.end()));
  return builder.bytes();
}

// The game's world for the stand-in routines: one controller on a static room.
struct World {
  // The game objects refer to each other by 32-bit words, so they have to live at addresses that
  // fit in one.
  LowMemory memory{0x4000};
  uint8_t* controller = nullptr;
  uint8_t* room = nullptr;
  uint8_t* room_table = nullptr;
  uint8_t* crate = nullptr;  // a dynamic body
  uint8_t* phantom = nullptr;
  uint8_t* state = nullptr;
  uint8_t* motion = nullptr;
  float position[4] = {0, 0, 0, 0};
  float desired[3] = {1.0f, 0.0f, 0.0f};
  float rise = 0.1f;
  uint8_t* floor_body = nullptr;
  bool fault_in_cast = false;
  uint8_t* nested_controller = nullptr;  // moved once inside the next move
  uint8_t grounded = 0;
  // Neither 0 nor 1 to begin with, so an update that never reached the grounded test cannot pass
  // for a yes or a no.
  uint8_t last_answer = 0xEE;
  size_t used = 0;

  // Hands out the block front to back in steps of 16 bytes: a controller of 0xB4 bytes takes 0xC0.
  // Nothing is given back, and the caller must keep the total within the 0x4000 bytes.
  uint8_t* allocate(size_t size) {
    uint8_t* at = memory.data() + used;
    used += (size + 15) & ~size_t{15};
    return at;
  }
  void put_float(uint8_t* object, uint32_t offset, float value) { std::memcpy(object + offset, &value, 4); }
  void put_word(uint8_t* object, uint32_t offset, const void* pointer) {
    write_game_word(object + offset, word_of(pointer));
  }
  // Clears the memory first, so fields not set here read as zero, and so does an object allocated
  // later by a test.
  void build() {
    ASSERT_TRUE(memory.ok());
    std::memset(memory.data(), 0, memory.size());
    controller = allocate(0xB4);
    room = allocate(0x10);
    room_table = allocate(0x10);
    crate = allocate(0x10);
    phantom = allocate(0x10);
    state = allocate(0x40);
    motion = allocate(0x14);
    put_word(room, 0, room_table);
    // What makes the room static is this word: use_stand_ins gives the same address, room_table +
    // 8, as the room's type query. The crate's table starts at crate + 8 and holds zero at offset
    // 4, so the crate does not match.
    put_word(room_table, 4, room_table + 8);  // the static room's type query stands in here
    put_word(crate, 0, crate + 8);
    put_word(controller, 0x70, room);
    put_float(controller, 0x80, -0.8f);
    put_float(controller, 0x84, 0.5f);
    put_float(controller, 0x90, 1.0f);
    put_float(controller, 0xB0, 1.0f);
    put_word(controller, 0xA0, phantom);
    put_word(controller, 0xA4, state);
    put_word(controller, 0xA8, motion);
    put_float(motion, 0, 3.0f);  // 0.1 m ahead at the horizon
    floor_body = room;
  }
};

World* g_world = nullptr;

uint8_t VORLA_GAME_THISCALL grounded_stand_in(void*) { return g_world->grounded; }
uint32_t VORLA_GAME_THISCALL update_stand_in(void* controller, const float*) {
  g_world->last_answer = step_grounded_hook(controller);  // the step routine asks at offset 13
  return 0x55;
}
uint32_t VORLA_GAME_THISCALL move_stand_in(void* controller, float frame_time, uint32_t, uint32_t, uint32_t) {
  // The pointer is cleared before the nested call, because that call comes back into this function
  // and would otherwise nest without end. The outer update runs after it, so last_answer ends up
  // holding the outer controller's answer.
  if (uint8_t* nested = std::exchange(g_world->nested_controller, nullptr))
    step_move_hook(nested, frame_time, 1, 1, 1);
  return step_update_hook(controller, g_world->desired);
}
// Reports a level floor at height `rise` wherever the cast starts: from a height of 1.0 with a
// rise of 0.1 the distance is 0.9. The body goes to offset 0 of the record, the normal to 0x10 and
// the distance to 0x20.
void* VORLA_GAME_THISCALL cast_stand_in(void* result, const float* origin, float, uint32_t, void*) {
  if (g_world->fault_in_cast) {
    // Volatile on both the pointer and what it points to keeps the compiler from dropping the
    // write to null, so a real access fault is raised inside the cast.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  auto* record = static_cast<uint8_t*>(result);
  write_game_word(record, word_of(g_world->floor_body));
  const float normal[3] = {0.0f, 1.0f, 0.0f};
  std::memcpy(record + 0x10, normal, sizeof normal);
  const float distance = origin[1] - g_world->rise;
  std::memcpy(record + 0x20, &distance, 4);
  return result;
}
const float* VORLA_GAME_THISCALL position_stand_in(const void*) { return g_world->position; }
void VORLA_GAME_THISCALL box_stand_in(const void*, float* minimum, float* maximum) {
  const float low[3] = {-0.3f, -0.1f, -0.3f};
  const float high[3] = {0.3f, 1.8f, 0.3f};
  std::memcpy(minimum, low, sizeof low);
  std::memcpy(maximum, high, sizeof high);
}

class CharacterStepTest : public ::testing::Test {
 public:
  void SetUp() override {
    forget_character_step_lookahead_for_testing();
    set_log_clock_for_testing(advancing_log_clock);
    set_character_step_tick_for_testing(fake_step_tick);
    // The key has to be in the file before logging is configured from it and before a test asks
    // for the installation.
    set_key(1);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
    world_.build();
    g_world = &world_;
  }
  // The routines, clocks and logging set up by a test are process-wide, so they are undone here,
  // while the fixture's members still exist. g_world would otherwise point at a destroyed World.
  void TearDown() override {
    set_character_step_routines_for_testing(nullptr);
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
    set_character_step_tick_for_testing(nullptr);
    forget_character_step_lookahead_for_testing();
    g_world = nullptr;
  }
  void set_key(int value) {
    testing::write_file(folder_ / "VORLA.ini",
                        "[Gameplay]\r\nCharacterStepLookahead=" + std::to_string(value) + "\r\n");
  }
  // Counts occurrences, not lines, and reads the file anew at each call.
  size_t count_in_log(const std::string& text) const {
    const std::string all = testing::read_file(folder_ / "VORLA.log");
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  // The module mapped within reach of the hooks, with its digest and exports.
  void load_module(std::vector<uint8_t> bytes = physics_module_bytes(), bool exports = true, bool digest = true) {
    // A rel32 branch reaches about 2 GiB either way, so the image must be mapped near the hooks or
    // the sites could not be rewritten to call them.
    image_ = std::make_unique<MappedImage>(bytes, reinterpret_cast<const void*>(&step_move_hook));
    ASSERT_TRUE(image_->ok()) << "no place below 4 GiB within reach of this program";
    module_ = process_.add_module(kPhysicsModuleName, *image_);
    if (digest) process_.accept_digest(module_, kPhysicsModuleDigest);
    // Leaves with the digest already accepted, so the missing exports are the only reason left for
    // a refusal.
    if (!exports) return;
    process_.add_export(module_, kPositionExport, image_->base() + 0x2000);
    process_.add_export(module_, kBoxExport, image_->base() + 0x2010);
    process_.add_export(module_, kRoomTypeExport, image_->base() + 0x2020);
  }
  std::vector<uint8_t> bytes_at(uint32_t rva, size_t count) const {
    return {image_->base() + rva, image_->base() + rva + count};
  }
  void use_stand_ins() {
    // The last entry is an address to recognise the static room by, not a function of this
    // program. It depends on world_.build() having run.
    routines_ = {move_stand_in,     update_stand_in, grounded_stand_in, cast_stand_in,
                 position_stand_in, box_stand_in,    world_.room_table + 8};
    set_character_step_routines_for_testing(&routines_);
  }
  void install_with_stand_ins() {
    load_module();
    ensure_character_step_lookahead();
    ASSERT_EQ(count_in_log(kStepInstalled), 1u);
    use_stand_ins();
  }
  // One update of the game: the stub's call of the move routine.
  uint8_t move() {
    step_move_hook(world_.controller, 1.0f / 60.0f, 0, 0, 0);
    return world_.last_answer;
  }

  testing::ScratchFolder folder_;
  FixtureGameProcess process_;
  World world_;
  StepRoutines routines_{};
  std::unique_ptr<MappedImage> image_;
  ModuleHandle module_ = nullptr;
};

TEST_F(CharacterStepTest, KeyOffNeverReadsTheModule) {
  set_key(0);
  // The damaged stub would bring a refusal line if the module were examined, so an empty log shows
  // that it was not.
  load_module(physics_module_bytes([](std::vector<uint8_t>& code) { code[fx::kStub] = 0x90; }));
  const std::vector<uint8_t> before = bytes_at(0, fx::kSize);
  ensure_character_step_lookahead();
  set_key(1);
  ensure_character_step_lookahead();  // decided for the process
  EXPECT_EQ(count_in_log("Character step"), 0u);
  EXPECT_EQ(bytes_at(0, fx::kSize), before);
}

TEST_F(CharacterStepTest, InstallsOnceLoadedAndRewritesTheThreeSites) {
  ensure_character_step_lookahead();  // not loaded: undecided
  EXPECT_EQ(count_in_log("Character step"), 0u);
  load_module();
  ensure_character_step_lookahead();
  ensure_character_step_lookahead();
  EXPECT_EQ(count_in_log(kStepInstalled), 1u);

  // The displacement counts from the end of the five-byte branch and is signed: a branch at 0x1000
  // to a hook at 0x0F00 holds -0x105. The length of 6 for the grounded entry covers the padding
  // byte, which is checked separately.
  const auto expect_branch = [&](uint32_t rva, const void* hook, uint8_t opcode, size_t length) {
    const std::vector<uint8_t> site = bytes_at(rva, length);
    EXPECT_EQ(site[0], opcode);
    const auto displacement = static_cast<int32_t>(read_game_word(site.data() + 1));
    EXPECT_EQ(image_->address_of(rva) + 5 + displacement, reinterpret_cast<uintptr_t>(hook));
  };
  expect_branch(fx::kStub + 26, reinterpret_cast<const void*>(&step_move_hook), 0xE8, 5);
  expect_branch(fx::kMove + 57, reinterpret_cast<const void*>(&step_update_hook), 0xE8, 5);
  expect_branch(fx::kGrounded, reinterpret_cast<const void*>(&step_grounded_hook), 0xE9, 6);
  // The jump fills five of the entry's six moved bytes. The sixth becomes a nop, and the
  // trampoline returns behind it, at kGrounded + 6.
  EXPECT_EQ(bytes_at(fx::kGrounded + 5, 1)[0], 0x90);

  const uint8_t* trampoline = character_step_trampoline_for_testing();
  ASSERT_NE(trampoline, nullptr);
  // The jump back is relative, so the expected bytes must be encoded for the address the
  // trampoline really got.
  const auto expected = encode_step_trampoline(reinterpret_cast<uintptr_t>(trampoline),
                                               image_->address_of(fx::kGrounded + 6));
  ASSERT_TRUE(expected.has_value());
  EXPECT_TRUE(std::equal(expected->begin(), expected->end(), trampoline));
  char line[160];
  std::snprintf(line, sizeof line, "calls=%p/%p grounded=%p", static_cast<void*>(image_->base() + fx::kStub + 26),
                static_cast<void*>(image_->base() + fx::kMove + 57), static_cast<void*>(image_->base() + fx::kGrounded));
  EXPECT_EQ(count_in_log(line), 1u);
}

// The causes range from a wrong digest to a protection change refused during installation, yet
// each must end in the same single log line, an untouched image and no trampoline.
TEST_F(CharacterStepTest, RefusesOnceAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void(CharacterStepTest&)> arrange;
  };
  const Case cases[] = {
      {"another digest", [](CharacterStepTest& t) { t.load_module(physics_module_bytes(), true, false); }},
      {"no stub", [](CharacterStepTest& t) {
         t.load_module(physics_module_bytes([](std::vector<uint8_t>& c) { c[fx::kStub + 3] = 0x42; }));
       }},
      {"other grounded entry bytes", [](CharacterStepTest& t) {
         t.load_module(physics_module_bytes([](std::vector<uint8_t>& c) { c[fx::kGrounded + 4] = 0x89; }));
       }},
      {"a missing export", [](CharacterStepTest& t) { t.load_module(physics_module_bytes(), false); }},
      {"a refused pin",
       [](CharacterStepTest& t) {
         t.load_module();
         t.process_.refuse_pins(true);
       }},
      {"a refused protection",
       [](CharacterStepTest& t) {
         t.load_module();
         t.process_.refuse_protection(true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal is final for the process, so without this the second case would never be tried.
    // The log is shared by the cases too, hence the count relative to the refusals so far.
    forget_character_step_lookahead_for_testing();
    const size_t refusals = count_in_log(kRefused);
    c.arrange(*this);
    // Taken after arrange, because each case maps a new image.
    const std::vector<uint8_t> before = bytes_at(0, fx::kSize);
    ensure_character_step_lookahead();
    ensure_character_step_lookahead();  // never retried
    EXPECT_EQ(count_in_log(kRefused), refusals + 1);
    EXPECT_EQ(bytes_at(0, fx::kSize), before);
    EXPECT_EQ(character_step_trampoline_for_testing(), nullptr);
    // The fixture process serves all the cases, so a refusal left switched on would spoil the next
    // one.
    process_.refuse_pins(false);
    process_.refuse_protection(false);
  }
  EXPECT_EQ(count_in_log(kStepInstalled), 0u);
}

// Protection changes in order: the trampoline, sites A, B and the grounded
// entry, then (after writing) their restores, last first.
TEST_F(CharacterStepTest, AFailureAtTheSecondSiteRestoresTheFirst) {
  load_module();
  const std::vector<uint8_t> before = bytes_at(0, fx::kSize);
  // Call 3 is the one for site B. By then the trampoline and site A have had their protection
  // changed, and site A's has to be put back.
  process_.refuse_protection_calls({3});
  ensure_character_step_lookahead();
  EXPECT_EQ(count_in_log(kRefused), 1u);
  EXPECT_EQ(bytes_at(0, fx::kSize), before);
  // Equal bytes alone would not show a page left writable, so the protection itself is queried.
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_EQ(VirtualQuery(image_->base() + fx::kStub, &region, sizeof region), sizeof region);
  EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));  // site A's page as it was
}

TEST_F(CharacterStepTest, FailedRestoresAreLoggedPerSiteAndTheFixStays) {
  load_module();
  // Calls 1 to 4 open the trampoline and the three sites, so 5, 6 and 7 are the restores. The
  // branches are written by then, which is why the fix counts as installed in spite of the three
  // failures.
  process_.refuse_protection_calls({5, 6, 7});
  ensure_character_step_lookahead();
  EXPECT_EQ(count_in_log("Character step: page protection restore failed error=5"), 3u);
  EXPECT_EQ(count_in_log(kStepInstalled), 1u);
  EXPECT_EQ(bytes_at(fx::kStub + 26, 1)[0], 0xE8);
}

// Three updates in a row, with the counters adding up: the first is accepted and overrides the
// game's no, the second finds the game already saying yes, and the third is rejected for its
// floor. The last two make up the 2 nonaccepted updates, but only the third is a landing
// rejection.
TEST_F(CharacterStepTest, AnAcceptedUpdateLetsTheGroundedTestSayYes) {
  ASSERT_NO_FATAL_FAILURE(install_with_stand_ins());
  EXPECT_EQ(move(), 1);
  CharacterStepCounts counts = character_step_counts_for_testing();
  EXPECT_EQ(counts.candidates, 1u);
  EXPECT_EQ(counts.accepted, 1u);
  EXPECT_EQ(counts.ground_overrides, 1u);
  EXPECT_EQ(count_in_log("Character step candidate accepted"), 1u);

  world_.grounded = 1;  // the game's own yes stands
  EXPECT_EQ(move(), 1);
  EXPECT_EQ(character_step_counts_for_testing().ground_overrides, 1u);
  world_.grounded = 0;

  world_.floor_body = world_.crate;  // a dynamic body under the probes
  EXPECT_EQ(move(), 0);
  counts = character_step_counts_for_testing();
  EXPECT_EQ(counts.landing_rejections, 1u);
  EXPECT_EQ(counts.nonaccepted_updates, 2u);  // with the game's own yes there was nothing to look for
  EXPECT_EQ(count_in_log("Character step landing rejected"), 1u);
  EXPECT_EQ(count_in_log("static_room=0"), 1u);
}

// A long climb or a crowd of crates must not fill the log: the first eight
// of each kind are written, every one is counted.
TEST_F(CharacterStepTest, OnlyTheFirstEightAcceptedAndRejectedStepsAreLogged) {
  // Eleven of each kind passes the limit of eight. The rejections come after the accepted steps
  // have used up their lines and still get eight of their own.
  ASSERT_NO_FATAL_FAILURE(install_with_stand_ins());
  for (int i = 0; i < 11; ++i) EXPECT_EQ(move(), 1) << i;
  world_.floor_body = world_.crate;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(move(), 0) << i;
  const CharacterStepCounts counts = character_step_counts_for_testing();
  EXPECT_EQ(counts.accepted, 11u);
  EXPECT_EQ(counts.landing_rejections, 11u);
  EXPECT_EQ(count_in_log("Character step candidate accepted"), 8u);
  EXPECT_EQ(count_in_log("Character step landing rejected"), 8u);
}

TEST_F(CharacterStepTest, OtherThreadsOnlyForwardAndKeepTheirContext) {
  ASSERT_NO_FATAL_FAILURE(install_with_stand_ins());
  uint8_t answer = 0xEE;
  // This thread moves before the owner does and is still not taken for the owner, so ownership
  // does not go to whichever thread moves first. The 0 is the game's own answer, passed on.
  // Joining before the next move() keeps the two from using the World at once.
  std::thread other([&] { answer = (step_move_hook(world_.controller, 1.0f / 60.0f, 0, 0, 0), world_.last_answer); });
  other.join();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(character_step_counts_for_testing().candidates, 0u);
  EXPECT_EQ(move(), 1);  // the owner still looks ahead
}

TEST_F(CharacterStepTest, ANestedMoveGivesTheOuterContextBack) {
  ASSERT_NO_FATAL_FAILURE(install_with_stand_ins());
  // A zeroed controller of the same size, moved between the outer move hook and the outer update
  // hook. If the inner call did not restore the context, the outer update would no longer match
  // its controller and would answer 0. The single accepted step is the outer one.
  world_.nested_controller = world_.allocate(0xB4);
  EXPECT_EQ(move(), 1);  // the outer update still sees its own controller
  EXPECT_EQ(character_step_counts_for_testing().accepted, 1u);
}

// The candidate is counted before the cast faults, so it stays in the counts. The fault does not
// reach the game, which gets its own answer of 0. With the cast working again the candidates still
// stay at 1, which shows that the lookahead has stopped and not merely failed once more.
TEST_F(CharacterStepTest, AFaultCountsOnceAndLaterUpdatesOnlyForward) {
  ASSERT_NO_FATAL_FAILURE(install_with_stand_ins());
  world_.fault_in_cast = true;
  EXPECT_EQ(move(), 0);
  EXPECT_EQ(character_step_counts_for_testing().faults, 1u);
  world_.fault_in_cast = false;
  EXPECT_EQ(move(), 0);
  const CharacterStepCounts counts = character_step_counts_for_testing();
  EXPECT_EQ(counts.faults, 1u);
  EXPECT_EQ(counts.candidates, 1u);  // only the faulted update got that far
}

TEST_F(CharacterStepTest, CounterLineAtOnceThenEveryFiveSecondsOnTheOwnerThread) {
  ASSERT_NO_FATAL_FAILURE(install_with_stand_ins());
  constexpr char kLine[] = "Character step lookahead: candidates=";
  // The first line comes at once, whatever the tick. It sets the next one for 100 + 5000 = 5100,
  // so 5099 is one millisecond early.
  g_step_tick = 100;
  log_character_step_counters();
  EXPECT_EQ(count_in_log(kLine), 1u);
  // Gives the second line counts that differ from those of the first.
  move();
  g_step_tick = 5099;
  log_character_step_counters();
  EXPECT_EQ(count_in_log(kLine), 1u);
  // At 5100 a line is due, but a call from another thread must neither write it nor use it up: the
  // owner's call at the same tick still writes it.
  std::thread other([] {
    g_step_tick = 5100;
    log_character_step_counters();
  });
  other.join();
  EXPECT_EQ(count_in_log(kLine), 1u);
  log_character_step_counters();
  EXPECT_EQ(count_in_log(
                "candidates=1 accepted=1 landing_rejections=0 nonaccepted_updates=0 ground_overrides=1 faults=0"),
            1u);
}

}  // namespace
}  // namespace vorla::fixes

// The ragdoll collision filter on a fixture physics module (the layout the
// fix checks, its filter slot a 4-byte word) and i686-shaped fixture
// ragdolls below 4 GiB. The game's filter is an x86-64 stand-in; the test
// calls whatever the slot points to, as the physics module would.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/physics_module.h"
#include "runtime/fixes/ragdoll_collisions.h"
#include "runtime/fixes/ragdoll_collisions_testing.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/game_words.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"
#include "tests/support/scratch.h"

namespace vorla::fixes {
namespace {

using testing::advancing_log_clock;
using testing::FixtureGameProcess;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

// The highest word touched is the slot at 0xA2510, which ends at 0xA2514, so an image of 0xA3000
// bytes holds every offset used below.
constexpr uint32_t kImageSize = 0xA3000;
constexpr uint32_t kGameFilterRva = 0x47190;
constexpr uint32_t kIdentityRva = 0xA1814;
constexpr uint32_t kSlotRva = 0xA2510;

constexpr char kDisabled[] = "Ragdoll collisions disabled: stock physics filter retained";
constexpr char kMismatch[] = "Ragdoll collisions refused: original physics module hash or loaded ABI signature mismatch";
constexpr char kRagdollInstalled[] = "Ragdoll collisions installed: distinct validated owners only";

// Zero means the game rejects the pair, which is the case the fix looks into. A nonzero answer
// must come back from the slot unchanged and uncounted.
uint8_t g_game_answer = 0;
std::atomic<int> g_game_calls{0};
uint8_t VORLA_GAME_THISCALL game_filter_stand_in(void*, void*, void*) {
  g_game_calls.fetch_add(1);
  return g_game_answer;
}

// Milliseconds, moved only by the tests: the counter lines' five second limit is crossed by adding
// to it, without waiting.
uint32_t g_ragdoll_tick = 0;
uint32_t fake_ragdoll_tick() { return g_ragdoll_tick; }

// The physics module as the fix expects it, before the words that depend on
// its base are written.
PeImageBuilder physics_image() {
  PeImageBuilder builder(PeFormat::Native, kImageSize);
  // These are 32-bit bytes for the fix to compare and are not run here: SetUp puts
  // game_filter_stand_in in place of the filter at kGameFilterRva. Changing a single byte must
  // lead to a refusal, as the layout case below shows with the last byte at 0x7E2AD + 5.
  builder.put(kGameFilterRva, {0x8B, 0x44, 0x24, 0x08, 0x8B, 0x50, 0x0C, 0x89, 0x54, 0x24, 0x08, 0x8B, 0x44, 0x24,
                               0x04, 0x8B, 0x50, 0x0C, 0x89, 0x54, 0x24, 0x04, 0xE9, 0x35, 0xFD, 0xFF, 0xFF})
      .put(0x24900, {0x8B, 0x41, 0x1C, 0xC3})
      .put(0x248E0, {0x8B, 0x41, 0x08, 0xC3})
      .put(0x17790, {0xB8, 0x08, 0x00, 0x00, 0x00, 0xC3})
      .put(0x7E2AD, {0x8B, 0x56, 0x08, 0x89, 0x50, 0x20});
  return builder;
}

// Writes a 4-byte field of a fixture object.
void put_word(uint8_t* object, uint32_t offset, uint32_t value) { write_game_word(object + offset, value); }

// i686-shaped game objects in one low arena.
class GameObjects {
 public:
  // One arena of 64 KiB serves a whole test, and nothing is handed back before the fixture ends,
  // so all objects of a test's case table have to fit in it together.
  GameObjects() : memory_(0x10000) {}
  bool ok() const { return memory_.ok(); }
  uint8_t* allocate(size_t size) {
    uint8_t* at = memory_.data() + used_;
    // Rounds up to 16 bytes, so that each object starts aligned: a bone link of 0x24 bytes takes
    // 0x30.
    used_ += (size + 15) & ~size_t{15};
    std::memset(at, 0, size);
    return at;
  }

 private:
  LowMemory memory_;
  size_t used_ = 0;
};

// The four objects refer to each other in a ring: the collidable names the body, the body names
// the collidable and its property array, and a property names the link, which names the body
// again. The pointers are views into the arena and own nothing.
struct Bone {
  uint8_t* collidable;
  uint8_t* body;
  uint8_t* properties;
  uint8_t* link;
};

// The owner holds the begin and end addresses of the link array, whose entries are 4-byte words.
// The bones vector is only the test's own way to reach the parts.
struct Ragdoll {
  uint8_t* owner;
  uint8_t* links;
  std::vector<Bone> bones;
};

// Public: the case tables arrange the fixture through it.
class RagdollCollisionsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The fix's decision, counts and seams belong to the process, not to the fixture object, so
    // whatever an earlier test left has to go before this one sets its own.
    forget_ragdoll_collisions_for_testing();
    set_ragdoll_game_filter_for_testing(game_filter_stand_in);
    set_ragdoll_tick_for_testing(fake_ragdoll_tick);
    set_log_clock_for_testing(advancing_log_clock);
    g_game_answer = 0;
    // The first counter line is expected at this tick without any waiting; only later lines are
    // held back by the interval.
    g_ragdoll_tick = 1000;
    set_key(1);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
    set_log_level(3);
    ASSERT_TRUE(objects_.ok());
  }
  void TearDown() override {
    // The seams would outlive the fixture, so each is put back to null before the folder and the
    // objects behind it are destroyed.
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
    set_ragdoll_game_filter_for_testing(nullptr);
    set_ragdoll_tick_for_testing(nullptr);
    forget_ragdoll_collisions_for_testing();
  }
  // Rewriting the file changes the fix's behaviour only before its first decision. After that the
  // key is not read again until the state is forgotten.
  void set_key(int value) {
    testing::write_file(folder_ / "VORLA.ini", "[Overhaul]\r\nRagdollCollisions=" + std::to_string(value) + "\r\n");
  }
  std::string log() const { return testing::read_file(folder_ / "VORLA.log"); }
  size_t count_in_log(const std::string& text, size_t from = 0) const {
    // The offset is clamped because substr throws when it starts past the end of the string.
    const std::string all = log().substr(std::min(from, log().size()));
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  // Maps the module, fills its base-dependent words and registers it.
  void load_module(PeImageBuilder builder = physics_image(), bool accept_digest = true) {
    // Reach matters because the image is placed near ragdoll_pair_filter and its slot has only 4
    // bytes for that function's address. On a second call the new image is mapped while the old
    // one still exists, so the two never share an address.
    image_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(&ragdoll_pair_filter));
    ASSERT_TRUE(image_->ok()) << "no place below 4 GiB within reach of this program";
    // Both words are absolute addresses and can only be written once the base is known. With a
    // base of 0x10000000 the identity's second word would be 0x10017790 and the filter slot
    // 0x10047190.
    std::vector<uint8_t> second_slot(4);
    write_game_word(second_slot.data(), word_of(image_->base() + 0x17790));
    image_->write(kIdentityRva + 4, second_slot);
    std::vector<uint8_t> slot(4);
    write_game_word(slot.data(), word_of(image_->base() + kGameFilterRva));
    image_->write(kSlotRva, slot);
    module_ = process_.add_module(kPhysicsModuleName, *image_);
    // Without the accepted digest the same image must be refused, whatever its layout bytes say.
    if (accept_digest) process_.accept_digest(module_, kPhysicsModuleDigest);
  }
  void install() {
    load_module();
    // A fatal assertion returns only from this helper, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(ensure_ragdoll_collisions());
  }
  uint32_t slot() const { return read_game_word(image_->base() + kSlotRva); }
  void set_slot(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    write_game_word(bytes.data(), value);
    image_->write(kSlotRva, bytes);
  }

  // A ragdoll of `bones` bones, each a rigid body collidable with its link.
  Ragdoll make_ragdoll(size_t bones) {
    Ragdoll ragdoll;
    ragdoll.owner = objects_.allocate(0x88);
    ragdoll.links = objects_.allocate(4 * bones);
    ragdoll.owner[0x84] = 1;
    put_word(ragdoll.owner, 0x08, word_of(ragdoll.links));
    // The end lies one past the last entry: two bones give a distance of 8 bytes, hence two links.
    put_word(ragdoll.owner, 0x0C, word_of(ragdoll.links + 4 * bones));
    for (size_t i = 0; i < bones; ++i) {
      Bone bone{objects_.allocate(0x20), objects_.allocate(0x80), objects_.allocate(16), objects_.allocate(0x24)};
      // This value makes the object count as a rigid body's collidable. The plain object in
      // ClassifiesPairsOfBones has 0x400000 here and is passed over without being counted as
      // invalid.
      put_word(bone.collidable, 0x0C, 0x800000);
      put_word(bone.collidable, 0x1C, word_of(bone.body));
      put_word(bone.body, 0x14, word_of(bone.collidable));
      put_word(bone.body, 0x78, word_of(bone.properties));
      // A property takes 8 bytes, a key word and then a value word. The bone link has key 0 and
      // sits second, so a search that looked at the first entry alone would not find it.
      put_word(bone.body, 0x7C, 2);
      put_word(bone.properties, 0, 7);  // another property first
      put_word(bone.properties, 4, 0);
      put_word(bone.properties, 8, 0);  // the bone link
      put_word(bone.properties, 12, word_of(bone.link));
      // The first word must be the address of the identity inside the loaded module, so a ragdoll
      // can be made only after load_module and fits only that mapping.
      put_word(bone.link, 0, word_of(image_->base() + kIdentityRva));
      put_word(bone.link, 0x08, word_of(bone.body));
      put_word(bone.link, 0x1C, word_of(ragdoll.owner));
      bone.link[0x20] = 1;
      put_word(ragdoll.links, static_cast<uint32_t>(4 * i), word_of(bone.link));
      ragdoll.bones.push_back(bone);
    }
    return ragdoll;
  }
  // The default is the one configuration these tests see classified. With 0x1000080 or 0 a pair
  // keeps the game's rejection and is counted as a modified filter.
  uint8_t* filter_object(uint32_t configuration = 0x1000081) {
    uint8_t* object = objects_.allocate(0x68);
    put_word(object, 0x64, configuration);
    return object;
  }
  // What the physics module does: call the filter in its slot.
  uint8_t call_slot(void* object, void* first, void* second) {
    // The 4-byte slot is widened to a full pointer. Call this only after an installation: before
    // it the slot leads to the module's 32-bit bytes, which this program cannot run.
    const auto filter = reinterpret_cast<GamePairFilter>(game_pointer(slot()));
    return filter(object, first, second);
  }

  testing::ScratchFolder folder_;
  FixtureGameProcess process_;
  GameObjects objects_;
  std::unique_ptr<MappedImage> image_;
  ModuleHandle module_ = nullptr;
};

TEST_F(RagdollCollisionsTest, KeyOffLeavesTheModuleAloneAndSaysSoOnce) {
  // SetUp already wrote the key as 1, but nothing has read it yet, so this later value is the one
  // that decides.
  set_key(0);
  PeImageBuilder broken = physics_image();
  broken.put(kGameFilterRva, {0xCC});  // would be refused if it were read
  load_module(broken);
  const uint32_t game_slot = slot();
  EXPECT_FALSE(ensure_ragdoll_collisions());
  set_key(1);  // read once per process
  EXPECT_FALSE(ensure_ragdoll_collisions());
  EXPECT_EQ(count_in_log(kDisabled), 1u);
  EXPECT_EQ(count_in_log("refused"), 0u);
  EXPECT_EQ(slot(), game_slot);
}

TEST_F(RagdollCollisionsTest, InstallsOnceTheModuleIsLoaded) {
  EXPECT_FALSE(ensure_ragdoll_collisions());  // not loaded: still undecided
  EXPECT_EQ(count_in_log("Ragdoll collisions"), 0u);
  load_module();
  EXPECT_TRUE(ensure_ragdoll_collisions());
  EXPECT_TRUE(ensure_ragdoll_collisions());
  EXPECT_EQ(slot(), word_of(reinterpret_cast<const void*>(&ragdoll_pair_filter)));
  // Two successful calls and one line: once installed, a further call only reports success.
  EXPECT_EQ(count_in_log(kRagdollInstalled), 1u);
  char callback[32];
  // The logged callback is the filter that was in the slot before the swap, which is the module's
  // own and not the replacement.
  std::snprintf(callback, sizeof callback, "callback=%p", static_cast<void*>(image_->base() + kGameFilterRva));
  EXPECT_NE(log().find(callback), std::string::npos) << log();
  EXPECT_EQ(process_.pins(), 1u);  // the module; the test program is no stand-in
}

TEST_F(RagdollCollisionsTest, AFailedProtectionRestoreIsLoggedAndTheSwapStands) {
  load_module();
  // The first protection call opens the page for the write and the second closes it again. By then
  // the slot is already swapped, so the failure is logged and the installation still counts as
  // done.
  process_.refuse_protection_calls({2});  // the change back after the swap
  EXPECT_TRUE(ensure_ragdoll_collisions());
  EXPECT_EQ(count_in_log("Ragdoll collision hook: callback page protection restore failed (5)"), 1u);
  EXPECT_EQ(slot(), word_of(reinterpret_cast<const void*>(&ragdoll_pair_filter)));
}

TEST_F(RagdollCollisionsTest, RefusalsLeaveTheGamesFilterInItsSlot) {
  struct Case {
    const char* what;
    std::function<void(RagdollCollisionsTest&)> arrange;
    const char* line;
  };
  // Each case starts from a module that would install and spoils one thing, so the expected line
  // can come only from that step. The pin, protection and slot cases keep the module intact,
  // because a mismatch would end the attempt earlier with another line.
  const Case cases[] = {
      {"another digest", [](RagdollCollisionsTest& t) { t.load_module(physics_image(), false); }, kMismatch},
      {"a layout byte",
       [](RagdollCollisionsTest& t) { t.load_module(physics_image().put(0x7E2AD + 5, {0x21})); }, kMismatch},
      {"the link identity's second slot",
       [](RagdollCollisionsTest& t) {
         t.load_module();
         t.image_->write(kIdentityRva + 4, {0, 0, 0, 0});
       },
       kMismatch},
      {"a refused pin",
       [](RagdollCollisionsTest& t) {
         t.load_module();
         t.process_.refuse_pins(true);
       },
       "Ragdoll collisions refused: module lifetime pin failed (5)"},
      {"a refused protection",
       [](RagdollCollisionsTest& t) {
         t.load_module();
         t.process_.refuse_protection(true);
       },
       "Ragdoll collision hook: callback protection failed (5)"},
      {"a slot taken by another component",
       [](RagdollCollisionsTest& t) {
         t.load_module();
         t.set_slot(0x12345678);
       },
       "Ragdoll collision hook: callback ownership changed; slot preserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal is final for the process, so without this every case after the first would merely
    // repeat the first outcome.
    forget_ragdoll_collisions_for_testing();
    // The log grows through all cases. Counting from this mark keeps lines of earlier cases out of
    // the totals.
    const size_t mark = log().size();
    c.arrange(*this);
    const uint32_t before = slot();
    EXPECT_FALSE(ensure_ragdoll_collisions());
    EXPECT_FALSE(ensure_ragdoll_collisions());  // never retried
    EXPECT_EQ(count_in_log(c.line, mark), 1u) << log();
    // The prefix is shared by "Ragdoll collisions refused" and "Ragdoll collision hook", so this
    // shows that no second line of either kind was written.
    EXPECT_EQ(count_in_log("Ragdoll coll", mark), 1u) << log();
    // The slot was read after the arrangement, so in the last case this demands the other
    // component's 0x12345678 and not the game's filter.
    EXPECT_EQ(slot(), before);
    // process_ is shared by the cases, and a refusal left on would also hit the next one.
    process_.refuse_pins(false);
    process_.refuse_protection(false);
  }
}

TEST_F(RagdollCollisionsTest, ClassifiesPairsOfBones) {
  ASSERT_NO_FATAL_FAILURE(install());
  uint8_t* object = filter_object();
  Ragdoll one = make_ragdoll(2);
  Ragdoll two = make_ragdoll(1);
  uint8_t* plain = objects_.allocate(0x20);
  put_word(plain, 0x0C, 0x400000);  // not a rigid body collidable

  EXPECT_EQ(call_slot(object, one.bones[0].collidable, one.bones[1].collidable), 0);
  EXPECT_EQ(call_slot(object, one.bones[0].collidable, two.bones[0].collidable), 1);
  EXPECT_EQ(call_slot(object, one.bones[0].collidable, plain), 0);
  g_game_answer = 3;  // the game's admission stands, uncounted
  // The answer is 3, not 1, so this also shows that the game's value is handed on as it is and not
  // turned into a plain yes.
  EXPECT_EQ(call_slot(object, one.bones[0].collidable, one.bones[1].collidable), 3);
  g_game_answer = 0;
  const RagdollCollisionCounts counts = ragdoll_collision_counts_for_testing();
  // Only two of the four calls so far are counted: the pair with a plain collidable and the pair
  // the game admitted itself leave all counters alone.
  EXPECT_EQ(counts.admitted, 1u);
  EXPECT_EQ(counts.same_owner_rejected, 1u);
  EXPECT_EQ(counts.invalid_identity, 0u);
  EXPECT_EQ(counts.modified_filter_preserved, 0u);

  EXPECT_EQ(call_slot(filter_object(0x1000080), one.bones[0].collidable, two.bones[0].collidable), 0);
  EXPECT_EQ(ragdoll_collision_counts_for_testing().modified_filter_preserved, 1u);
}

TEST_F(RagdollCollisionsTest, UnvalidatedBonesKeepTheRejectionAndCountInvalid) {
  ASSERT_NO_FATAL_FAILURE(install());
  struct Case {
    const char* what;
    std::function<void(Ragdoll&, GameObjects&)> damage;
  };
  // Each entry breaks one link of the chain that make_ragdoll builds. For the arrays, 516 bytes
  // are 129 entries with the right link first, so only the length can be at fault; 6 bytes is no
  // multiple of 4; and the reversed array ends 4 bytes before its start. The two link properties
  // come from changing the first key from 7 to 0.
  const Case cases[] = {
      {"two bone links", [](Ragdoll& r, GameObjects&) { put_word(r.bones[0].properties, 0, 0); }},
      {"a disabled bone", [](Ragdoll& r, GameObjects&) { r.bones[0].link[0x20] = 0; }},
      {"an inactive owner", [](Ragdoll& r, GameObjects&) { r.owner[0x84] = 0; }},
      {"a body not holding the collidable", [](Ragdoll& r, GameObjects&) { put_word(r.bones[0].body, 0x14, 0); }},
      {"a link of another identity", [](Ragdoll& r, GameObjects&) { put_word(r.bones[0].link, 0, 0x1000); }},
      {"a link to another body",
       [](Ragdoll& r, GameObjects&) { put_word(r.bones[0].link, 0x08, read_game_word(r.bones[0].link + 8) + 4); }},
      {"a link array of 516 bytes",
       [](Ragdoll& r, GameObjects& o) {
         uint8_t* links = o.allocate(516);
         std::memcpy(links, r.links, 4);
         put_word(r.owner, 0x08, word_of(links));
         put_word(r.owner, 0x0C, word_of(links + 516));
       }},
      {"a link array of 6 bytes",
       [](Ragdoll& r, GameObjects&) { put_word(r.owner, 0x0C, read_game_word(r.owner + 0x08) + 6); }},
      {"a link array ending before it begins",
       [](Ragdoll& r, GameObjects&) { put_word(r.owner, 0x0C, read_game_word(r.owner + 0x08) - 4); }},
      {"a link array without the link", [](Ragdoll& r, GameObjects&) { put_word(r.links, 0, 0x2000); }},
      {"no property", [](Ragdoll& r, GameObjects&) { put_word(r.bones[0].body, 0x7C, 0); }},
      {"65 properties", [](Ragdoll& r, GameObjects&) { put_word(r.bones[0].body, 0x7C, 65); }},
      {"no owner", [](Ragdoll& r, GameObjects&) { put_word(r.bones[0].link, 0x1C, 0); }},
      {"a fault in the objects", [](Ragdoll& r, GameObjects&) { put_word(r.bones[0].collidable, 0x1C, 0x10); }},
  };
  uint8_t* object = filter_object();
  Ragdoll other = make_ragdoll(1);
  uint32_t invalid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new ragdoll for each case keeps the damage from piling up, while the partner stays whole,
    // so the refusal can come only from the damaged side.
    Ragdoll ragdoll = make_ragdoll(1);
    EXPECT_EQ(call_slot(object, ragdoll.bones[0].collidable, other.bones[0].collidable), 1);  // valid first
    c.damage(ragdoll, objects_);
    EXPECT_EQ(call_slot(object, ragdoll.bones[0].collidable, other.bones[0].collidable), 0);
    // The count runs on across the cases. Comparing with a number raised by one each time shows
    // that every damaged pair is counted exactly once.
    EXPECT_EQ(ragdoll_collision_counts_for_testing().invalid_identity, ++invalid);
  }
}

TEST_F(RagdollCollisionsTest, ARejectedPairIsReadUnderOneGuardAndAnAdmittedOneUnderNone) {
  ASSERT_NO_FATAL_FAILURE(install());
  Ragdoll one = make_ragdoll(2);
  Ragdoll two = make_ragdoll(1);
  Ragdoll broken = make_ragdoll(1);
  put_word(broken.bones[0].collidable, 0x1C, 0x10);  // its body's fields fault
  struct Case {
    const char* what;
    void* object;
    void* first;
    void* second;
    uint8_t game_answer;
    // How many fault guards one call may enter: none when the game admits the pair, since the
    // objects are then not read, and one for the whole check otherwise, even when that check
    // faults.
    uint64_t guards;
  };
  const Case cases[] = {
      {"admitted by the game", filter_object(), one.bones[0].collidable, one.bones[1].collidable, 1, 0},
      {"same owner", filter_object(), one.bones[0].collidable, one.bones[1].collidable, 0, 1},
      {"two ragdolls", filter_object(), one.bones[0].collidable, two.bones[0].collidable, 0, 1},
      {"a modified filter", filter_object(0x1000080), one.bones[0].collidable, two.bones[0].collidable, 0, 1},
      {"a fault in the objects", filter_object(), broken.bones[0].collidable, two.bones[0].collidable, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_game_answer = c.game_answer;
    // The guard counter is never reset here, so only the difference around the call says
    // something.
    const uint64_t before = fault_guards_entered_for_testing();
    call_slot(c.object, c.first, c.second);
    EXPECT_EQ(fault_guards_entered_for_testing() - before, c.guards);
  }
  const RagdollCollisionCounts counts = ragdoll_collision_counts_for_testing();
  EXPECT_EQ(counts.same_owner_rejected, 1u);
  EXPECT_EQ(counts.admitted, 1u);
  EXPECT_EQ(counts.modified_filter_preserved, 1u);
  EXPECT_EQ(counts.invalid_identity, 1u);
}

TEST_F(RagdollCollisionsTest, CounterLinesComeAtMostEveryFiveSecondsWhenCountsChange) {
  ASSERT_NO_FATAL_FAILURE(install());
  uint8_t* object = filter_object();
  Ragdoll one = make_ragdoll(2);
  Ragdoll two = make_ragdoll(1);
  constexpr char kPairs[] = "Ragdoll collision pairs:";
  constexpr char kInterval[] = "Ragdoll collision interval:";

  log_ragdoll_collision_stats();
  EXPECT_EQ(count_in_log(kPairs), 0u);  // nothing counted yet
  call_slot(object, one.bones[0].collidable, two.bones[0].collidable);
  log_ragdoll_collision_stats();
  EXPECT_EQ(count_in_log("admitted=1 same_owner_rejected=0 invalid_identity=0 modified_filter_preserved=0"), 1u);
  EXPECT_EQ(count_in_log(kInterval), 0u);  // only admissions grew

  // The pair keeps the game's rejection and raises modified_filter_preserved, giving the next line
  // something new to report.
  call_slot(filter_object(0), one.bones[0].collidable, two.bones[0].collidable);
  // The first line came at tick 1000, so 5999 is still too early and 6000, one step later, is just
  // enough.
  g_ragdoll_tick += 4999;
  log_ragdoll_collision_stats();
  EXPECT_EQ(count_in_log(kPairs), 1u);
  g_ragdoll_tick += 1;
  log_ragdoll_collision_stats();
  EXPECT_EQ(count_in_log("modified_filter_preserved=1"), 1u);
  // The interval line gives the growth since the last report, here one modified filter. The pairs
  // line gives running totals.
  EXPECT_EQ(count_in_log("invalid_identity=0 modified_filter=1; original rejection preserved"), 1u);
  g_ragdoll_tick += 10000;
  log_ragdoll_collision_stats();
  EXPECT_EQ(count_in_log(kPairs), 2u);  // nothing changed
}

TEST_F(RagdollCollisionsTest, ConcurrentCallsLoseNoCount) {
  ASSERT_NO_FATAL_FAILURE(install());
  uint8_t* object = filter_object();
  Ragdoll one = make_ragdoll(1);
  Ragdoll two = make_ragdoll(1);
  constexpr int kCalls = 2000;
  auto caller = [&] {
    // Both threads use the same three objects and only read them, so the counters are the one
    // thing they contend for.
    for (int i = 0; i < kCalls; ++i) call_slot(object, one.bones[0].collidable, two.bones[0].collidable);
  };
  std::thread first(caller);
  std::thread second(caller);
  first.join();
  second.join();
  // The threads are joined first, so the total is final: 2 × 2000 = 4000. A lost update would make
  // it smaller.
  EXPECT_EQ(ragdoll_collision_counts_for_testing().admitted, 2u * kCalls);
}

}  // namespace
}  // namespace vorla::fixes

// The shoot-dodge shoulders' binding on fixture game modules: the
// character and skeleton modules with their exports, KF2MFC.dll with the
// palette call, e2mfc.dll of a known build, and an executable that imports
// the two character updates; the keys, the import-slot hooks and their
// rollback, the pin of the runtime, and the hooks' gate. Then the animation
// trace through the binding: its file, Shift pressed as the desktop
// delivers it on a window in front, and the records read back line by line.

#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/fixes/animation_binding.h"
#include "runtime/fixes/animation_binding_testing.h"
#include "runtime/fixes/shoulder_seam.h"
#include "runtime/fixes/shoulder_seam_testing.h"
#include "tests/fixes/arm_pose_fixture.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/kf2_fixture.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/desktop.h"
#include "tests/support/low_memory.h"
#include "tests/support/scratch.h"
#include "tests/support/test_window.h"

namespace vorla::fixes {
namespace {

using testing::advancing_log_clock;
using testing::FixtureGameProcess;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

// Lookup goes by the full decorated string, so one changed character makes it a different export.
// This name and the next stand apart from the list below because load() uses them twice: as
// exports of X_GameObjectsMFC.dll and as the executable's imports whose slots get hooked.
constexpr char kAimExport[] = "?update2DAiming@X_Character@@QAEXABV?$M_Matrix4x3Template@M@@@Z";
constexpr char kWeaponsExport[] = "?updateWeapons@X_Character@@QAEXABVX_TimeUpdate@@ABV?$M_Matrix4x3Template@M@@@Z";
// load() places entry i at objects_ + 0x40 + 0x10 * i, so the eight entries take 0x40 to 0xB0,
// clear of the aim export at 0x10 and the weapons export at 0x20.
constexpr const char* kOtherCharacterExports[] = {
    "?getSharedDBSkeleton@X_Character@@QBEPBVX_SharedDBSkeleton@@XZ",
    "?getAimSetupObject@X_Character@@QBEPAVX_AimSetup@@XZ",
    "?getBoneOffset@X_Character@@QBEXPBDAAV?$M_Matrix4x3Template@M@@@Z",
    "?getCurrentWeapon@X_CharacterProperties@@QBEHXZ",
    "?isShootDodging@X_CharacterProperties@@QBE_NXZ",
    "?useTwoHandedBoneGroups@X_CharacterProperties@@QBE_NXZ",
    "?getShootDodgingRatio@X_CharacterProperties@@QBEMXZ",
    "?getShootDodgeFacingDirection@X_CharacterProperties@@QBEMXZ",
};
// The order matters to one test: load("skeleton export") leaves out index 5,
// getTwoHandedUpperBodyBoneName. The others stay in place, entry i at shared_ + 0x10 * i.
constexpr const char* kSkeletonExports[] = {
    "?getRightHandGunBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@XZ",
    "?getLeftHandGunBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@XZ",
    "?getOneHandedAimingPivotBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@XZ",
    "?getTwoHandedAimingPivotBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@XZ",
    "?getOneHandedUpperBodyBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@H@Z",
    "?getTwoHandedUpperBodyBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@H@Z",
    "?getOneHandedUpperBodyBoneCount@X_SharedDBSkeleton@@QBEHXZ",
    "?getTwoHandedUpperBodyBoneCount@X_SharedDBSkeleton@@QBEHXZ",
};
// load() has the fixture process accept these three digests for X_GameObjectsMFC.dll,
// X_SharedDBMFC.dll and KF2MFC.dll in turn. e2mfc.dll is identified by a named build instead.
constexpr char kObjectsDigest[] = "98823044e9ba0e9dfd61c0008c1831a2372cfccd7a287314cc93e50b30ae2628";
constexpr char kSharedDigest[] = "02684e6465ea6097a50d01a48d785d98b3197df1966f4ccb1d18e3b576375c54";
constexpr char kAnimationDigest[] = "ae16ab1360d20c1478334e9d55b989b782baf6db8a3f5a67d95537f882b469ee";
// This line and kReady both begin with "Native animation", so counting that prefix catches either
// one. The seam's line begins with "Shootdodge", which lets a test rule out the seam separately.
constexpr char kRefused[] = "Native animation integration refused: module identity/export/import ownership unavailable";
constexpr char kReady[] = "Native animation observation ready";
constexpr char kSeamReady[] =
    "Shootdodge shoulder skin candidate ready: current bind/palette poses, native aim limit retained";

int g_aim_updates = 0;
int g_weapon_updates = 0;
int g_dodge_queries = 0;
// A free function stands in for a member function here: its first parameter receives the object
// that the game would pass as this.
void VORLA_GAME_THISCALL aim_stand_in(void*, const float*) { ++g_aim_updates; }
void VORLA_GAME_THISCALL weapons_stand_in(void*, const void*, const float*) { ++g_weapon_updates; }
constexpr AnimationHookFunctions kHookStandIns{aim_stand_in, weapons_stand_in};

void VORLA_GAME_THISCALL palette_stand_in(void*) {}
// This function sits in both the seam's table and the trace's table, so g_dodge_queries counts
// queries from either side. The hook test leaves the trace off and reads the counter as a sign
// that the seam took note of the player.
uint8_t VORLA_GAME_THISCALL dodging_stand_in(const void*) {
  ++g_dodge_queries;
  return 0;
}
// Points at the running fixture's aim_setup_, set in SetUp(), because a plain function cannot
// reach a member of the fixture.
LowMemory* g_aim_setup = nullptr;
void* VORLA_GAME_THISCALL aim_setup_stand_in(const void*) { return g_aim_setup->data(); }
// The skeleton and mesh entries are the fixture's "none" versions, and the last two entries are
// null. kPlayerStandIns further down fills the same places with a whole skeleton, a skin and a
// weight query.
constexpr ShoulderSeamFunctions kSeamStandIns{palette_stand_in,
                                              kf2_fixture::no_skeleton_stand_in,
                                              kf2_fixture::no_meshes_stand_in,
                                              kf2_fixture::no_mesh_stand_in,
                                              {dodging_stand_in, aim_setup_stand_in},
                                              nullptr,
                                              nullptr};

class AnimationBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binding and the seam live in process-wide state that outlasts a fixture object, so each
    // test starts by dropping whatever an earlier one left.
    forget_animation_binding_for_testing();
    forget_palette_seam_for_testing();
    set_log_clock_for_testing(advancing_log_clock);
    ASSERT_TRUE(objects_.ok() && shared_.ok() && engine_.ok() && aim_setup_.ok());
    g_aim_setup = &aim_setup_;
    g_aim_updates = g_weapon_updates = g_dodge_queries = 0;
  }
  void TearDown() override {
    set_animation_hook_functions_for_testing(nullptr);
    set_palette_seam_functions_for_testing(nullptr);
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
    forget_animation_binding_for_testing();
    forget_palette_seam_for_testing();
  }
  // Writes the two keys and configures logging again from that file. An empty diagnostics path is
  // passed on as null, meaning no destination, which is how a test can ask for the trace yet give
  // it nowhere to write.
  void keys(int trace, int shoulders, const std::filesystem::path& diagnostics = {}) {
    testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nAnimationTrace=" + std::to_string(trace) +
                                                   "\r\n[Fixes]\r\nShootdodgeShoulders=" + std::to_string(shoulders) +
                                                   "\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  diagnostics.empty() ? nullptr : diagnostics.wstring().c_str()));
  }
  // Counts over the whole log, which keeps growing when a test binds more than once; such tests
  // take a count first and compare the difference. The search resumes one character after each
  // match, so overlapping matches would count too: "aa" is found twice in "aaa".
  size_t count_in_log(const std::string& text) const {
    const std::string all = testing::read_file(folder_ / "VORLA.log");
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  // Lines at `level` ("INFO", "ERROR") that hold `text`; ERROR lines carry
  // their repeat counts between the level and the message.
  size_t lines_at(const std::string& level, const std::string& text) const {
    std::istringstream all(testing::read_file(folder_ / "VORLA.log"));
    size_t count = 0;
    for (std::string line; std::getline(all, line);)
      count += line.find("[" + level + "] ") != std::string::npos && line.find(text) != std::string::npos;
    return count;
  }
  // These addresses are stored and compared, and no code is placed there. A test that runs the
  // hooks must first put kHookStandIns behind them, or forwarding would jump into plain data.
  void* aim_export() const { return objects_.data() + 0x10; }
  void* weapons_export() const { return objects_.data() + 0x20; }
  // The game's modules as they are loaded, less what `skip` names.
  void load(const std::string& skip = "") {
    // Each call maps fresh images for KF2MFC.dll and the executable, so a second load() in one
    // test begins again with import slots and a call site that nothing has changed.
    const ModuleHandle objects = process_.add_module(L"X_GameObjectsMFC.dll", objects_.data(), 0x1000);
    const ModuleHandle shared = process_.add_module(L"X_SharedDBMFC.dll", shared_.data(), 0x1000);
    kf2_ = std::make_unique<MappedImage>(kf2_fixture::kf2_image(), reinterpret_cast<const void*>(&on_palette_publication));
    ASSERT_TRUE(kf2_->ok());
    const ModuleHandle kf2 = process_.add_module(L"KF2MFC.dll", *kf2_);
    kf2_fixture::add_kf2_exports(process_, kf2, kf2_->base());
    const ModuleHandle e2mfc = process_.add_module(L"e2mfc.dll", engine_.data(), 0x1000);
    process_.accept_build(e2mfc, GameModuleKind::EngineCore, "core-1.01-original");
    process_.accept_digest(objects, kObjectsDigest);
    // The module stays loaded with its exports in place and just its identity is not accepted, so
    // a refusal can be put down to the digest.
    if (skip != "shared digest") process_.accept_digest(shared, kSharedDigest);
    process_.accept_digest(kf2, kAnimationDigest);
    process_.add_export(objects, kAimExport, aim_export());
    process_.add_export(objects, kWeaponsExport, weapons_export());
    for (size_t i = 0; i < std::size(kOtherCharacterExports); ++i)
      process_.add_export(objects, kOtherCharacterExports[i], objects_.data() + 0x40 + 0x10 * i);
    for (size_t i = 0; i < std::size(kSkeletonExports); ++i)
      if (skip != "skeleton export" || i != 5) process_.add_export(shared, kSkeletonExports[i], shared_.data() + 0x10 * i);
    PeImageBuilder builder(PeFormat::Native, 0x3000);
    // The last value of each import is the address its slot holds at the start. It equals the
    // export's address, which is why an unhooked slot compares equal to aim_export() or
    // weapons_export().
    std::vector<testing::FixtureImport> imports = {
        {kAimExport, 1, reinterpret_cast<uintptr_t>(aim_export())},
        {kWeaponsExport, 2, reinterpret_cast<uintptr_t>(weapons_export())}};
    // Without this import the executable has a single slot, the aim one, so the test that asks for
    // this case checks aim_slot() and leaves weapons_slot() alone.
    if (skip == "weapons import") imports.pop_back();
    builder.add_import("X_GameObjectsMFC.dll", imports);
    const std::vector<uint8_t> bytes = builder.bytes();
    aim_slot_rva_ = builder.import_slot_rva(0, 0);
    weapons_slot_rva_ = builder.import_slot_rva(0, 1);
    exe_ = std::make_unique<MappedImage>(bytes);
    ASSERT_TRUE(exe_->ok());
    process_.set_process_image(process_.add_module(L"maxpayne2.exe", *exe_));
  }
  // Reads the slot from the mapped image at each call, so it shows what the binding has written
  // there by now. Needs load() to have run.
  void* slot(uint32_t rva) const { return *reinterpret_cast<void**>(exe_->base() + rva); }
  void* aim_slot() const { return slot(aim_slot_rva_); }
  void* weapons_slot() const { return slot(weapons_slot_rva_); }
  // The call's displacement no longer the game's (any of its bytes may match by chance).
  bool seam_installed() const {
    // The reference bytes begin two bytes ahead of the call site, hence the + 2. A difference in
    // one of the five compared bytes is enough to count as installed.
    return std::memcmp(kf2_->base() + kf2_fixture::kCallSite, kf2_fixture::kCallBytes.data() + 2, 5) != 0;
  }

  testing::ScratchFolder folder_;
  FixtureGameProcess process_;
  LowMemory objects_{0x1000};
  LowMemory shared_{0x1000};
  LowMemory engine_{0x1000};
  LowMemory aim_setup_{0x100};
  // Both images are null until load() runs, and seam_installed() and slot() dereference them
  // without a check.
  std::unique_ptr<MappedImage> kf2_;
  std::unique_ptr<MappedImage> exe_;
  uint32_t aim_slot_rva_ = 0;
  uint32_t weapons_slot_rva_ = 0;
};

TEST_F(AnimationBindingTest, WithBothKeysOffNothingIsEverDone) {
  keys(0, 0);
  load();
  // The baseline is taken after load(), so the comparison covers the two updates alone and not
  // what loading may do to the count.
  const size_t pins = process_.pins();
  update_animation_fix(nullptr);
  update_animation_fix(nullptr);
  EXPECT_EQ(process_.pins(), pins);
  EXPECT_EQ(aim_slot(), aim_export());
  EXPECT_FALSE(animation_binding_status_for_testing().bound);
  EXPECT_EQ(count_in_log("Native animation"), 0u);
  EXPECT_EQ(count_in_log("Shootdodge"), 0u);
}

TEST_F(AnimationBindingTest, TheShouldersBindBothHooksAndTheSeam) {
  keys(0, 1);
  load();
  update_animation_fix(nullptr);
  EXPECT_EQ(count_in_log(kReady), 1u);
  EXPECT_EQ(count_in_log(kSeamReady), 1u);
  EXPECT_EQ(aim_slot(), reinterpret_cast<void*>(&on_update_2d_aiming));
  EXPECT_EQ(weapons_slot(), reinterpret_cast<void*>(&on_update_weapons));
  EXPECT_TRUE(seam_installed());
  // The update that binds already counts as frame 1, and the next one makes 2. The later tests
  // count their frames from there.
  EXPECT_EQ(animation_binding_status_for_testing().frame, 1u);
  update_animation_fix(nullptr);
  EXPECT_EQ(animation_binding_status_for_testing().frame, 2u);
  // A Present on another thread returns at once.
  std::thread([] { update_animation_fix(nullptr); }).join();
  EXPECT_EQ(animation_binding_status_for_testing().frame, 2u);
}

TEST_F(AnimationBindingTest, TheTraceKeyAloneBindsTheHooksWithoutTheSeam) {
  // No diagnostics folder is given, so the trace itself has nowhere to write. The hooks are bound
  // all the same, which the cases of the trace tests below confirm through kReady.
  keys(1, 0);
  load();
  update_animation_fix(nullptr);
  EXPECT_EQ(aim_slot(), reinterpret_cast<void*>(&on_update_2d_aiming));
  EXPECT_EQ(weapons_slot(), reinterpret_cast<void*>(&on_update_weapons));
  EXPECT_FALSE(seam_installed());
  EXPECT_EQ(count_in_log("Shootdodge"), 0u);
}

TEST_F(AnimationBindingTest, MissingIdentityExportOrImportRefusesAndHooksNothing) {
  for (const std::string skip : {"shared digest", "skeleton export", "weapons import"}) {
    // A binding attempt is made once and its outcome kept, so without this the second and third
    // rounds would not try again.
    forget_animation_binding_for_testing();
    keys(0, 1);
    load(skip);
    // The log still holds the refusals of earlier rounds, so each round looks for exactly one more
    // than it started with.
    const size_t refusals = count_in_log(kRefused);
    update_animation_fix(nullptr);
    EXPECT_EQ(count_in_log(kRefused), refusals + 1) << skip;
    EXPECT_EQ(aim_slot(), aim_export()) << skip;
    EXPECT_FALSE(seam_installed()) << skip;
  }
}

TEST_F(AnimationBindingTest, AFailedSecondHookRemovesTheFirst) {
  keys(0, 1);
  load();
  // Hooking a slot takes two protection changes, one to open it for writing and one to restore it.
  // Calls 1 and 2 therefore belong to the aim slot and call 3 opens the weapons slot. Failing
  // there leaves the aim hook in place, to be taken out again.
  process_.refuse_protection_calls({3});  // the weapons slot's first change
  update_animation_fix(nullptr);
  EXPECT_EQ(count_in_log(kRefused), 1u);
  EXPECT_EQ(count_in_log("Animation trace rollback lost import ownership"), 0u);
  EXPECT_EQ(aim_slot(), aim_export());
  EXPECT_EQ(weapons_slot(), weapons_export());

  // And when the removal fails too, that is said first.
  forget_animation_binding_for_testing();
  load();
  // The numbers start afresh for this round. Call 3 fails the weapons hook as before, and call 4
  // is the one that would open the aim slot for its removal, so the rollback cannot write.
  process_.refuse_protection_calls({3, 4});
  update_animation_fix(nullptr);
  const std::string log = testing::read_file(folder_ / "VORLA.log");
  const size_t rollback = log.find("Animation trace rollback lost import ownership");
  ASSERT_NE(rollback, std::string::npos);
  // The last refusal is the one to compare with. The first half of the test already logged the
  // same text, and find() would return that earlier line, which precedes the rollback message.
  EXPECT_LT(rollback, log.rfind(kRefused));
  EXPECT_EQ(aim_slot(), reinterpret_cast<void*>(&on_update_2d_aiming));
}

TEST_F(AnimationBindingTest, AFailedRestoreOfASlotsProtectionIsLoggedAndTheHookStands) {
  keys(0, 1);
  load();
  // Call 2 restores the aim slot's protection after the hook has been written. The failure is
  // logged, the slot keeps the hook and the binding goes on to report ready.
  process_.refuse_protection_calls({2});
  update_animation_fix(nullptr);
  EXPECT_EQ(count_in_log("Animation trace import protection restore failed: 5"), 1u);
  EXPECT_EQ(count_in_log(kReady), 1u);
  EXPECT_EQ(aim_slot(), reinterpret_cast<void*>(&on_update_2d_aiming));
}

TEST_F(AnimationBindingTest, WithoutThePinOfTheRuntimeNothingMoreHappens) {
  keys(0, 1);
  load();
  process_.refuse_pins(true);
  update_animation_fix(nullptr);
  update_animation_fix(nullptr);
  // Pins are allowed again for the third update, which shows that the first refusal is final and
  // not retried.
  process_.refuse_pins(false);
  update_animation_fix(nullptr);
  EXPECT_EQ(count_in_log("Native animation module lifetime could not be pinned"), 1u);
  // The pin message itself starts with this prefix, so a count of one means that neither kReady
  // nor kRefused was logged beside it.
  EXPECT_EQ(count_in_log("Native animation"), 1u);
  EXPECT_EQ(aim_slot(), aim_export());
}

TEST_F(AnimationBindingTest, TheHooksForwardAndNoteThePlayerOnlyWithinAFrameOfItsAim) {
  keys(0, 1);
  load();
  update_animation_fix(nullptr);
  set_animation_hook_functions_for_testing(&kHookStandIns);
  set_palette_seam_functions_for_testing(&kSeamStandIns);
  LowMemory character(0x500);
  const std::array<float, 12> aim{};
  // The game may read the thread's last error after the update, so the hook has to leave it as it
  // was. 42 is an arbitrary marker that should come through unchanged.
  SetLastError(42);
  on_update_2d_aiming(character.data(), aim.data());
  EXPECT_EQ(GetLastError(), 42u);
  EXPECT_EQ(g_aim_updates, 1);
  EXPECT_EQ(animation_binding_status_for_testing().aim_actor, character.data());
  EXPECT_EQ(g_dodge_queries, 1);
  update_animation_fix(nullptr);
  // The aim was noted in frame 1 and this is frame 2, a distance of one, so the player still
  // counts and a second dodge query follows. After the next update the distance is two: the weapon
  // update is forwarded but the query count stays at 2.
  on_update_weapons(character.data(), nullptr, aim.data());  // one frame later
  EXPECT_EQ(g_dodge_queries, 2);
  update_animation_fix(nullptr);
  on_update_weapons(character.data(), nullptr, aim.data());  // two frames later
  EXPECT_EQ(g_dodge_queries, 2);
  EXPECT_EQ(g_weapon_updates, 2);
  // Another thread's updates only forward.
  std::thread([&] { on_update_2d_aiming(nullptr, aim.data()); }).join();
  EXPECT_EQ(g_aim_updates, 2);
  EXPECT_EQ(animation_binding_status_for_testing().aim_actor, character.data());
  // An aim matrix that cannot be copied clears the actor.
  on_update_2d_aiming(character.data(), nullptr);
  EXPECT_EQ(animation_binding_status_for_testing().aim_actor, nullptr);
  EXPECT_EQ(animation_binding_status_for_testing().faults, 1u);
  EXPECT_EQ(g_dodge_queries, 2);
}

// The game's character and skeleton functions behind the trace.
uint64_t g_now = 0;
// Time moves just when a test adds to g_now, so capture lengths and pose gaps come out the same
// however slowly the desktop responds.
uint64_t clock_stand_in() { return g_now; }
LowMemory* g_names = nullptr;  // the skeleton object, then its name strings
// Offsets into names_. The four string objects stand 0x20 apart, enough for the 28 bytes that
// put_game_string() lays out, and kHeap holds the text of the long name.
constexpr size_t kRightHand = 0x40, kSpine = 0x60, kLeftHand = 0x80, kForearm = 0xA0, kHeap = 0x400;
void* VORLA_GAME_THISCALL shared_skeleton_stand_in(const void*) { return g_names->data(); }
// Writes an identity rotation, with ones at indices 0, 4 and 8, and puts the length of the bone's
// name at index 9, the start of the translation. The recorded matrix thus proves which name
// arrived: "Bip01 R Hand" gives 12 and the long forearm name 34.
void VORLA_GAME_THISCALL bone_offset_stand_in(const void*, const char* bone, float* world) {
  for (int i = 0; i < 12; ++i) world[i] = static_cast<float>(i % 4 == 0);
  world[9] = static_cast<float>(std::strlen(bone));
}
int32_t VORLA_GAME_THISCALL weapon_stand_in(const void*) { return 2; }
uint8_t VORLA_GAME_THISCALL two_handed_stand_in(const void*) { return 1; }
// This value and the facing below are exact in binary, so the trace can be compared as text
// without rounding.
float VORLA_GAME_THISCALL ratio_stand_in(const void*) { return 0.5f; }
float VORLA_GAME_THISCALL facing_stand_in(const void*) { return -0.25f; }
const void* VORLA_GAME_THISCALL right_hand_stand_in(const void*) { return g_names->data() + kRightHand; }
const void* VORLA_GAME_THISCALL left_hand_stand_in(const void*) { return g_names->data() + kLeftHand; }
const void* VORLA_GAME_THISCALL spine_stand_in(const void*) { return g_names->data() + kSpine; }
int32_t VORLA_GAME_THISCALL one_bone_stand_in(const void*) { return 1; }
const void* VORLA_GAME_THISCALL forearm_stand_in(const void*, int32_t) { return g_names->data() + kForearm; }
const void* VORLA_GAME_THISCALL spine_group_stand_in(const void*, int32_t) { return g_names->data() + kSpine; }
// The two hands name six bones between them, but the spine comes up three times: as the pivot of
// both hands and as the left hand's upper-body bone. Four distinct names remain, which is why the
// pose record says bones=4.
constexpr AnimationGameFunctions kGameStandIns{
    shared_skeleton_stand_in,
    aim_setup_stand_in,
    bone_offset_stand_in,
    weapon_stand_in,
    dodging_stand_in,
    two_handed_stand_in,
    ratio_stand_in,
    facing_stand_in,
    {{right_hand_stand_in, spine_stand_in, one_bone_stand_in, forearm_stand_in},
     {left_hand_stand_in, spine_stand_in, one_bone_stand_in, spine_group_stand_in}}};

// The game's string object at `object`: inline below capacity 16, else on
// the heap at `heap`.
void put_game_string(uint8_t* object, const std::string& text, uint8_t* heap) {
  const auto length = static_cast<uint32_t>(text.size());
  const uint32_t capacity = length < 16 ? 15 : length + 8;
  uint8_t* characters = object + 4;
  if (capacity >= 16) {
    characters = heap;
    const auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap));
    std::memcpy(object + 4, &word, 4);
  }
  std::memcpy(characters, text.c_str(), text.size() + 1);
  std::memcpy(object + 20, &length, 4);
  std::memcpy(object + 24, &capacity, 4);
}

// One parsed record of the trace file. Every record must carry these three members, or the reading
// in trace_lines() throws and the test fails.
struct TraceLine {
  std::string kind;
  std::string text;
  uint64_t frame;
};

// Adds what a running trace needs to the fixture modules: a window that can come to the front, a
// clock set by hand, the skeleton's names and keys pressed on the real desktop. A test calls
// bind() once per binding, then game_frame() per frame, and trace_lines() at the end.
class AnimationTraceBindingTest : public AnimationBindingTest {
 protected:
  // One game window for every case: the desktop takes a while over each.
  static void SetUpTestSuite() { window_ = new testing::TestWindow(L"animation trace", 32, 32); }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }
  void SetUp() override {
    AnimationBindingTest::SetUp();
    ASSERT_TRUE(names_.ok() && character_.ok());
    g_names = &names_;
    g_now = 5000;
    // Must be set before bind(), because the tick count at opening becomes part of the trace
    // file's name.
    set_animation_clock_for_testing(clock_stand_in);
    std::filesystem::create_directory(diagnostics_);
    put_game_string(names_.data() + kRightHand, "Bip01 R Hand", nullptr);
    put_game_string(names_.data() + kSpine, "Bip01 Spine2", nullptr);
    put_game_string(names_.data() + kLeftHand, "Bip01 L Hand", nullptr);
    put_game_string(names_.data() + kForearm, "Bip01 R Forearm of the long sleeve", names_.data() + kHeap);
    const float pitch = 0.5f;
    // The pitch is read from offset 20 of the aim setup and appears in the pose record as
    // pitch=0.5.
    std::memcpy(aim_setup_.data() + 20, &pitch, 4);
    ASSERT_NE(window_->get(), nullptr);
    ASSERT_TRUE(testing::bring_to_front(window_->get()));
  }
  void TearDown() override {
    // The keys are pressed on the desktop itself, so one left down by a failed test would still be
    // down for the next.
    held_.release_all();
    set_animation_clock_for_testing(nullptr);
    set_animation_game_functions_for_testing(nullptr);
    set_animation_trace_bytes_for_testing(0);
    AnimationBindingTest::TearDown();
  }
  // The first Present binds, with the stand-ins behind the hooks.
  void bind(int shoulders, const std::filesystem::path& diagnostics, const std::string& skip = "") {
    keys(1, shoulders, diagnostics);
    load(skip);
    update_animation_fix(window_->get());
    set_animation_hook_functions_for_testing(&kHookStandIns);
    set_palette_seam_functions_for_testing(&kSeamStandIns);
    set_animation_game_functions_for_testing(&kGameStandIns);
  }
  // Present, then the player's aim and weapon updates.
  void game_frame(uint64_t step_ms = 20) {
    g_now += step_ms;
    update_animation_fix(window_->get());
    on_update_2d_aiming(character_.data(), aim_.data());
    on_update_weapons(character_.data(), nullptr, aim_.data());
  }
  // Returns the first match in directory order, so it suits a test that leaves one trace file in
  // the folder. With no match the path is empty.
  std::filesystem::path trace_file() const {
    for (const auto& entry : std::filesystem::directory_iterator(diagnostics_))
      if (entry.path().filename().string().rfind("VORLA-AnimationTrace-", 0) == 0) return entry.path();
    return {};
  }
  // Closes the file as a new process would find it, and reads it back.
  std::vector<TraceLine> trace_lines() {
    forget_animation_binding_for_testing();
    std::vector<TraceLine> lines;
    std::istringstream in(testing::read_file(trace_file()));
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json record = nlohmann::json::parse(line);
      lines.push_back({record["kind"], record["text"], record["frame"]});
    }
    return lines;
  }
  static std::vector<std::string> kinds(const std::vector<TraceLine>& lines) {
    std::vector<std::string> out;
    for (const TraceLine& line : lines) out.push_back(line.kind);
    return out;
  }

  std::filesystem::path diagnostics_ = folder_ / "diagnostics";
  LowMemory names_{0x1000};
  LowMemory character_{0x500};
  // An identity rotation and the position 7, 8, 9, values that are easy to recognise in the
  // player_camera record.
  std::array<float, 12> aim_{1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 8, 9};
  testing::HeldKeys held_;
  static testing::TestWindow* window_;
};

testing::TestWindow* AnimationTraceBindingTest::window_ = nullptr;

TEST_F(AnimationTraceBindingTest, TheTraceOpensItsFileWithTheBindingAndSaysWhere) {
  bind(0, diagnostics_);
  // The folder as configured, its separator, and the process and tick count.
  const std::string path = diagnostics_.string() + "\\VORLA-AnimationTrace-" +
                           std::to_string(GetCurrentProcessId()) + "-5000.jsonl";
  EXPECT_EQ(count_in_log("Native animation observation ready"), 1u);
  EXPECT_EQ(count_in_log("Animation trace ready: Shift records 4 seconds / at most 240 player poses; output: " + path),
            1u);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(kinds(trace_lines()), (std::vector<std::string>{"session", "session_end"}));
}

TEST_F(AnimationTraceBindingTest, WithoutAUsableFolderOrBindingThereIsNoTrace) {
  struct Case {
    const char* name;
    std::filesystem::path folder;
    std::string skip;
    const char* line;
    bool bound;
  };
  // The first two cases lose just the trace, and the binding still reports ready. The last one
  // loses the binding and is also the one case given the usable folder, so the file read at the
  // end can only come from it.
  const Case cases[] = {
      {"no diagnostics folder", {}, "", "Animation trace refused: diagnostics destination is disabled", true},
      {"a folder that is not there", folder_ / "missing", "", "Animation trace output failed: 3", true},
      {"a refused binding", diagnostics_, "shared digest", kRefused, false},
  };
  for (const Case& c : cases) {
    forget_animation_binding_for_testing();
    const size_t ready = count_in_log(kReady);
    const size_t lines = lines_at("ERROR", c.line);
    bind(0, c.folder, c.skip);
    EXPECT_EQ(lines_at("ERROR", c.line), lines + 1) << c.name;
    EXPECT_EQ(count_in_log(kReady), ready + (c.bound ? 1 : 0)) << c.name;
    EXPECT_EQ(count_in_log("Animation trace ready"), 0u) << c.name;
    // Nothing is ever recorded.
    held_.press(VK_SHIFT);
    game_frame();
    held_.release(VK_SHIFT);
  }
  // The refused binding's file was closed at once.
  EXPECT_EQ(kinds(trace_lines()), (std::vector<std::string>{"session", "session_end"}));
}

// The clock starts at 5000 with frame 1. Frame 3, at 5040, starts the capture and records a pose;
// frame 4 is 10 ms later and too early; frame 5, at 5070, records the second. Frame 6, at 9070, is
// 4030 ms after the start and ends the capture. Shift has to be seen released, in frame 8, before
// frame 9 can start another.
TEST_F(AnimationTraceBindingTest, ShiftInTheGamesWindowRecordsPosesForFourSeconds) {
  bind(0, diagnostics_);
  game_frame();  // frame 2: no Shift, nothing
  held_.press(VK_SHIFT);
  game_frame();  // frame 3: the capture starts, and a pose after the weapon update
  game_frame(10);  // within 16 ms: no pose
  game_frame();    // frame 5: a pose
  game_frame(4000);  // frame 6: the capture's end; Shift still held starts nothing
  game_frame();
  held_.release(VK_SHIFT);
  game_frame();
  held_.press(VK_SHIFT);
  game_frame();  // frame 9: the second capture
  // A capture that ran its time without faults ends at INFO. The test of the file's cap expects
  // the same message at ERROR.
  EXPECT_EQ(lines_at("INFO", "Animation trace capture ended: poses=2 dropped=0 faults=0 writer_error=0"), 1u);

  const std::vector<TraceLine> lines = trace_lines();
  const std::vector<std::string> pose = {"pose", "camera", "bone", "bone", "bone", "bone"};
  // The second capture is still open when the file is closed, so its pose is followed directly by
  // session_end, with no capture_end between.
  std::vector<std::string> expected = {"session", "capture_start"};
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), pose.begin(), pose.end());
  expected.insert(expected.end(), {"capture_end", "capture_start"});
  expected.insert(expected.end(), pose.begin(), pose.end());
  expected.push_back("session_end");
  ASSERT_EQ(kinds(lines), expected);
  EXPECT_EQ(lines[1].frame, 3u);
  EXPECT_NE(lines[1].text.find("schema=1 capture=1 trigger=Shift "), std::string::npos);
  char actor[32];
  std::snprintf(actor, sizeof actor, "%p", static_cast<void*>(character_.data()));
  EXPECT_EQ(lines[2].text, std::string("actor=") + actor +
                               " weapon=2 two_handed_bones=1 dodging=0 dodge_ratio=0.5 facing=-0.25 pitch=0.5 "
                               "origin=[0,0,0] target=[0,0,0] crosshair=[0,0,0] bones=4");
  EXPECT_EQ(lines[3].text, "name=player_camera matrix=[1,0,0,0,1,0,0,0,1,7,8,9]");
  EXPECT_EQ(lines[4].text, "name=Bip01 R Hand matrix=[1,0,0,0,1,0,0,0,1,12,0,0]");
  EXPECT_EQ(lines[6].text, "name=Bip01 R Forearm of the long sleeve matrix=[1,0,0,0,1,0,0,0,1,34,0,0]");
  EXPECT_EQ(lines[7].text, "name=Bip01 L Hand matrix=[1,0,0,0,1,0,0,0,1,12,0,0]");
  EXPECT_EQ(lines[8].frame, 5u);
  // Two records open the file and each pose takes six, so the end of the capture is at 2 + 2 * 6 =
  // 14 and the next start at 15.
  EXPECT_EQ(lines[14].text, "capture=1 poses=2 dropped=0 faults=0 writer_error=0; native animation unchanged");
  EXPECT_EQ(lines[14].frame, 6u);
  EXPECT_NE(lines[15].text.find(" capture=2 "), std::string::npos);
  EXPECT_EQ(lines[15].frame, 9u);
}

TEST_F(AnimationTraceBindingTest, ShiftElsewhereOrAfterAFaultStartsNothing) {
  bind(0, diagnostics_);
  // Another window in front.
  testing::TestWindow other(L"other", 32, 32);
  ASSERT_TRUE(testing::bring_to_front(other.get()));
  held_.press(VK_SHIFT);
  game_frame();
  held_.release(VK_SHIFT);
  // The game's window again, after an aim matrix that could not be copied.
  ASSERT_TRUE(testing::bring_to_front(window_->get()));
  // A null matrix cannot be copied and counts as one fault. From then on Shift starts no capture,
  // though the right window is in front.
  on_update_2d_aiming(character_.data(), nullptr);
  EXPECT_EQ(animation_binding_status_for_testing().faults, 1u);
  held_.press(VK_SHIFT);
  game_frame();
  EXPECT_EQ(kinds(trace_lines()), (std::vector<std::string>{"session", "session_end"}));
}

// The summary of the counters follows capture_start and precedes capture_end. With session_end as
// the last record, the closing summary is third from the end. The counters stay at zero because no
// palette is published in this test.
TEST_F(AnimationTraceBindingTest, WithTheCorrectionEachCaptureOpensAndClosesWithTheCounters) {
  bind(1, diagnostics_);
  EXPECT_EQ(count_in_log(kSeamReady), 1u);
  held_.press(VK_SHIFT);
  game_frame();
  game_frame(4000);
  const std::vector<TraceLine> lines = trace_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].kind, "capture_start");
  EXPECT_EQ(lines[2].kind, "skin_summary");
  EXPECT_EQ(lines[2].text.rfind("calls=0 eligible=0 foreign_rig=0 corrected=0 unchanged=0 refused=0 faults=0; ", 0),
            0u);
  EXPECT_EQ(lines[lines.size() - 3].kind, "skin_summary");
  EXPECT_EQ(lines[lines.size() - 2].kind, "capture_end");
}

// The player as the palette seam meets it, in memory below 4 GiB: the
// character, its vertex animation with both palettes, the skeleton with
// its virtual table and one mesh object per arm bone (palette index = bone
// table row), named and parented as the game's skeleton is.
constexpr size_t kPlayerVertex = 0x800, kPlayerSkeleton = 0x1000, kSkeletonTable = 0x1100, kMeshes = 0x2000,
                 kMeshSize = 0x110, kNameHeap = 0x4000, kBindPalette = 0x6000, kPalette = 0x7000;
constexpr ArmBoneMap kRowMap{0, {{{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14}}}};
LowMemory* g_player = nullptr;
const arm_pose::Skeleton* g_pose = nullptr;
uint8_t* player_at(size_t offset) { return g_player->data() + offset; }
// Copies the pose in again at each publication, so every correction starts from the same
// uncorrected palette and not from the result of the one before.
void VORLA_GAME_THISCALL player_palette_stand_in(void*) {  // the game fills the palette
  std::memcpy(player_at(kPalette), g_pose->palette.data(), kArmBoneNames * 48);
}
void* VORLA_GAME_THISCALL player_skeleton_stand_in(const void*) { return player_at(kPlayerSkeleton); }
uint32_t VORLA_GAME_THISCALL player_meshes_stand_in(const void*) { return kArmBoneNames; }
void* VORLA_GAME_THISCALL player_mesh_stand_in(const void*, uint32_t index) {
  return player_at(kMeshes + kMeshSize * index);
}
uint8_t VORLA_GAME_THISCALL shoot_dodging_stand_in(const void*) { return 1; }
void* VORLA_GAME_THISCALL skin_stand_in(const void*) { return player_at(0); }
// Reports the ForeTwist bones as carrying no skin weight, so the recorded bindings contain both
// referenced=1 and referenced=0.
uint8_t VORLA_GAME_THISCALL weighted_stand_in(const void*, const char* bone) {
  return std::strstr(bone, "ForeTwist") == nullptr;
}
constexpr ShoulderSeamFunctions kPlayerStandIns{
    player_palette_stand_in, player_skeleton_stand_in, player_meshes_stand_in, player_mesh_stand_in,
    {shoot_dodging_stand_in, aim_setup_stand_in}, skin_stand_in, weighted_stand_in};

TEST_F(AnimationTraceBindingTest, TheCorrectionsSamplesGoIntoTheCapture) {
  LowMemory player(0x8000);
  ASSERT_TRUE(player.ok());
  g_player = &player;
  const arm_pose::Skeleton pose(arm_pose::aiming_left(), arm_pose::mirrored(arm_pose::aiming_left()), 0.3f, -0.3f,
                                kRowMap, kArmBoneNames);
  g_pose = &pose;
  // Cuts an address down to the 32 bits the game's structures hold. That loses nothing as long as
  // the target lies in low memory.
  const auto word = [](const uint8_t* at) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)); };
  const auto put = [&](size_t at, const uint8_t* value) {
    const uint32_t address = word(value);
    std::memcpy(player_at(at), &address, 4);
  };
  const uint32_t vertex = word(player_at(kPlayerVertex));
  // The character leads to its vertex animation through the pointer at +0x404, and from there to
  // the palettes.
  std::memcpy(character_.data() + 0x404, &vertex, 4);
  // Each palette is given as a pair of pointers, its beginning and the end just past the last
  // matrix: the bind palette at +0x12D and +0x131, the current one at +0x13D and +0x141. The
  // offsets are odd, so the pointers are written with memcpy.
  put(kPlayerVertex + 0x12D, player_at(kBindPalette));
  put(kPlayerVertex + 0x131, player_at(kBindPalette + kArmBoneNames * 48));
  put(kPlayerVertex + 0x13D, player_at(kPalette));
  put(kPlayerVertex + 0x141, player_at(kPalette + kArmBoneNames * 48));
  std::memcpy(player_at(kBindPalette), pose.bind_inverse.data(), kArmBoneNames * 48);
  put(kPlayerSkeleton, player_at(kSkeletonTable));
  bind(1, diagnostics_);
  // Has to come after bind(), which installs kSeamStandIns and would replace the player's
  // functions.
  set_palette_seam_functions_for_testing(&kPlayerStandIns);
  // The virtual slots hold the exports the seam resolved.
  put(kSkeletonTable + 100, kf2_->base() + 0x100 + 0x10 * 1);
  put(kSkeletonTable + 104, kf2_->base() + 0x100 + 0x10 * 2);
  for (uint32_t row = 0; row < kArmBoneNames; ++row) {
    const size_t mesh = kMeshes + kMeshSize * row;
    put_game_string(player_at(mesh + 24), kArmBoneTable[row].name, player_at(kNameHeap + 32 * row));
    // The neck, row 0, is the root of this small skeleton and gets no parent pointer; the others
    // point to the mesh of their parent's row.
    if (row != 0) put(mesh + 256, player_at(kMeshes + kMeshSize * static_cast<uint32_t>(kArmBoneTable[row].parent)));
  }
  const float pitch = 1.0f;
  // Replaces the 0.5 from SetUp(), so pitch=1 in the sample shows that the value was read during
  // this test's frames.
  std::memcpy(aim_setup_.data() + 20, &pitch, 4);

  held_.press(VK_SHIFT);
  for (int i = 0; i < 4; ++i) {
    game_frame();
    // The publication follows the frame's aim and weapon updates, because the seam must have noted
    // the player before it can correct and sample that player's palette.
    on_palette_publication(player_at(kPlayerVertex));
  }
  EXPECT_GE(snapshot_shoulder_counters().corrected, 1u);
  const std::vector<TraceLine> lines = trace_lines();
  size_t first = 0;
  while (first < lines.size() && lines[first].kind != "skin_sample") ++first;
  // The checks below use fixed positions up to first + 61, so a shorter trace has to stop the test
  // here.
  ASSERT_LT(first + 61, lines.size());
  EXPECT_NE(lines[first].text.find(" bones=15 result=1 pitch=1 "), std::string::npos) << lines[first].text;
  EXPECT_EQ(lines[first + 1].kind, "skin_bone_bindings");
  EXPECT_NE(lines[first + 1].text.find(" known=1 exception=0x00000000;"), std::string::npos);
  EXPECT_EQ(lines[first + 2].text, "name=Bip01 Neck index=0 referenced=1");
  // The names start two records after the sample, so index 5 is at 2 + 5 = 7. Fifteen of them fill
  // first + 2 to first + 16, and the matrices begin at first + 17.
  EXPECT_EQ(lines[first + 7].text, "name=Bip01 L ForeTwist index=5 referenced=0");
  EXPECT_EQ(lines[first + 17].kind, "skin_bind_inverse");
  EXPECT_EQ(lines[first + 61].kind, "skin_corrected");
  EXPECT_EQ(lines[first].frame, lines[first + 61].frame);
  // Later samples carry no bindings.
  size_t samples = 0, bindings = 0;
  for (const TraceLine& line : lines) {
    samples += line.kind == "skin_sample";
    bindings += line.kind == "skin_bone_bindings";
  }
  EXPECT_GE(samples, 2u);
  EXPECT_EQ(bindings, 1u);
}

TEST_F(AnimationTraceBindingTest, AFileAtItsCapEndsTheCaptureAtTheNextPresent) {
  // Set ahead of bind(), which opens the file that the cap applies to.
  set_animation_trace_bytes_for_testing(4096);
  bind(0, diagnostics_);
  held_.press(VK_SHIFT);
  // The writer reaches the cap on its own thread; each frame asks again.
  for (int i = 0; i < 500 && count_in_log("Animation trace capture ended") == 0; ++i) {
    // With 1 ms a frame, 500 frames move the clock by half a second at most. That is far below the
    // four seconds and leaves room for about 31 poses out of 240, so the file's cap is what ends
    // the capture. The real Sleep gives the writer's thread time to get there.
    game_frame(1);
    Sleep(10);
  }
  EXPECT_EQ(lines_at("ERROR", "Animation trace capture ended: "), 1u);
  EXPECT_EQ(count_in_log(" writer_error=223"), 1u);
  const std::vector<TraceLine> lines = trace_lines();
  ASSERT_FALSE(lines.empty());
  // The file stops with this record, and no session_end is added when the binding is dropped.
  EXPECT_EQ(lines.back().kind, "capture_stopped");
}

}  // namespace
}  // namespace vorla::fixes

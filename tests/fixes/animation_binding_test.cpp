// The shoot-dodge shoulders' binding on fixture game modules: the
// character and skeleton modules with their exports, KF2MFC.dll with the
// palette call, e2mfc.dll of a known build, and an executable that imports
// the two character updates; the keys, the import-slot hooks and their
// rollback, the pin of the runtime, and the hooks' gate.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/fixes/animation_binding.h"
#include "runtime/fixes/animation_binding_testing.h"
#include "runtime/fixes/shoulder_seam.h"
#include "runtime/fixes/shoulder_seam_testing.h"
#include "tests/fixes/kf2_fixture.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"
#include "tests/support/scratch.h"

namespace vorla::fixes {
namespace {

using testing::FixtureGameProcess;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

constexpr char kAimExport[] = "?update2DAiming@X_Character@@QAEXABV?$M_Matrix4x3Template@M@@@Z";
constexpr char kWeaponsExport[] = "?updateWeapons@X_Character@@QAEXABVX_TimeUpdate@@ABV?$M_Matrix4x3Template@M@@@Z";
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
constexpr char kObjectsDigest[] = "98823044e9ba0e9dfd61c0008c1831a2372cfccd7a287314cc93e50b30ae2628";
constexpr char kSharedDigest[] = "02684e6465ea6097a50d01a48d785d98b3197df1966f4ccb1d18e3b576375c54";
constexpr char kAnimationDigest[] = "ae16ab1360d20c1478334e9d55b989b782baf6db8a3f5a67d95537f882b469ee";
constexpr char kRefused[] = "Native animation integration refused: module identity/export/import ownership unavailable";
constexpr char kReady[] = "Native animation observation ready";
constexpr char kSeamReady[] =
    "Shootdodge shoulder skin candidate ready: current bind/palette poses, native aim limit retained";

uint64_t advancing_log_clock() {
  static uint64_t now = 0;
  return now += 10000;
}

int g_aim_updates = 0;
int g_weapon_updates = 0;
int g_dodge_queries = 0;
void VORLA_GAME_THISCALL aim_stand_in(void*, const float*) { ++g_aim_updates; }
void VORLA_GAME_THISCALL weapons_stand_in(void*, const void*, const float*) { ++g_weapon_updates; }
constexpr AnimationHookFunctions kHookStandIns{aim_stand_in, weapons_stand_in};

void VORLA_GAME_THISCALL palette_stand_in(void*) {}
void* VORLA_GAME_THISCALL skeleton_stand_in(const void*) { return nullptr; }
uint32_t VORLA_GAME_THISCALL total_stand_in(const void*) { return 0; }
void* VORLA_GAME_THISCALL mesh_stand_in(const void*, uint32_t) { return nullptr; }
uint8_t VORLA_GAME_THISCALL dodging_stand_in(const void*) {
  ++g_dodge_queries;
  return 0;
}
LowMemory* g_aim_setup = nullptr;
void* VORLA_GAME_THISCALL aim_setup_stand_in(const void*) { return g_aim_setup->data(); }
constexpr ShoulderSeamFunctions kSeamStandIns{palette_stand_in, skeleton_stand_in, total_stand_in, mesh_stand_in,
                                              {dodging_stand_in, aim_setup_stand_in}, nullptr, nullptr};

class AnimationBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  void keys(int trace, int shoulders) {
    testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nAnimationTrace=" + std::to_string(trace) +
                                                   "\r\n[Fixes]\r\nShootdodgeShoulders=" + std::to_string(shoulders) +
                                                   "\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
  }
  size_t count_in_log(const std::string& text) const {
    const std::string all = testing::read_file(folder_ / "VORLA.log");
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  void* aim_export() const { return objects_.data() + 0x10; }
  void* weapons_export() const { return objects_.data() + 0x20; }
  // The game's modules as they are loaded, less what `skip` names.
  void load(const std::string& skip = "") {
    const ModuleHandle objects = process_.add_module(L"X_GameObjectsMFC.dll", objects_.data(), 0x1000);
    const ModuleHandle shared = process_.add_module(L"X_SharedDBMFC.dll", shared_.data(), 0x1000);
    kf2_ = std::make_unique<MappedImage>(kf2_fixture::kf2_image(), reinterpret_cast<const void*>(&on_palette_publication));
    ASSERT_TRUE(kf2_->ok());
    const ModuleHandle kf2 = process_.add_module(L"KF2MFC.dll", *kf2_);
    kf2_fixture::add_kf2_exports(process_, kf2, kf2_->base());
    const ModuleHandle e2mfc = process_.add_module(L"e2mfc.dll", engine_.data(), 0x1000);
    process_.accept_build(e2mfc, GameModuleKind::EngineCore, "core-1.01-original");
    process_.accept_digest(objects, kObjectsDigest);
    if (skip != "shared digest") process_.accept_digest(shared, kSharedDigest);
    process_.accept_digest(kf2, kAnimationDigest);
    process_.add_export(objects, kAimExport, aim_export());
    process_.add_export(objects, kWeaponsExport, weapons_export());
    for (size_t i = 0; i < std::size(kOtherCharacterExports); ++i)
      process_.add_export(objects, kOtherCharacterExports[i], objects_.data() + 0x40 + 0x10 * i);
    for (size_t i = 0; i < std::size(kSkeletonExports); ++i)
      if (skip != "skeleton export" || i != 5) process_.add_export(shared, kSkeletonExports[i], shared_.data() + 0x10 * i);
    PeImageBuilder builder(PeFormat::Native, 0x3000);
    std::vector<testing::FixtureImport> imports = {
        {kAimExport, 1, reinterpret_cast<uintptr_t>(aim_export())},
        {kWeaponsExport, 2, reinterpret_cast<uintptr_t>(weapons_export())}};
    if (skip == "weapons import") imports.pop_back();
    builder.add_import("X_GameObjectsMFC.dll", imports);
    const std::vector<uint8_t> bytes = builder.bytes();
    aim_slot_rva_ = builder.import_slot_rva(0, 0);
    weapons_slot_rva_ = builder.import_slot_rva(0, 1);
    exe_ = std::make_unique<MappedImage>(bytes);
    ASSERT_TRUE(exe_->ok());
    process_.set_process_image(process_.add_module(L"maxpayne2.exe", *exe_));
  }
  void* slot(uint32_t rva) const { return *reinterpret_cast<void**>(exe_->base() + rva); }
  void* aim_slot() const { return slot(aim_slot_rva_); }
  void* weapons_slot() const { return slot(weapons_slot_rva_); }
  // The call's displacement no longer the game's (any of its bytes may match by chance).
  bool seam_installed() const {
    return std::memcmp(kf2_->base() + kf2_fixture::kCallSite, kf2_fixture::kCallBytes.data() + 2, 5) != 0;
  }

  testing::ScratchFolder folder_;
  FixtureGameProcess process_;
  LowMemory objects_{0x1000};
  LowMemory shared_{0x1000};
  LowMemory engine_{0x1000};
  LowMemory aim_setup_{0x100};
  std::unique_ptr<MappedImage> kf2_;
  std::unique_ptr<MappedImage> exe_;
  uint32_t aim_slot_rva_ = 0;
  uint32_t weapons_slot_rva_ = 0;
};

TEST_F(AnimationBindingTest, WithBothKeysOffNothingIsEverDone) {
  keys(0, 0);
  load();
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
  EXPECT_EQ(animation_binding_status_for_testing().frame, 1u);
  update_animation_fix(nullptr);
  EXPECT_EQ(animation_binding_status_for_testing().frame, 2u);
  // A Present on another thread returns at once.
  std::thread([] { update_animation_fix(nullptr); }).join();
  EXPECT_EQ(animation_binding_status_for_testing().frame, 2u);
}

TEST_F(AnimationBindingTest, TheTraceKeyAloneBindsTheHooksWithoutTheSeam) {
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
    forget_animation_binding_for_testing();
    keys(0, 1);
    load(skip);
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
  process_.refuse_protection_calls({3});  // the weapons slot's first change
  update_animation_fix(nullptr);
  EXPECT_EQ(count_in_log(kRefused), 1u);
  EXPECT_EQ(count_in_log("Animation trace rollback lost import ownership"), 0u);
  EXPECT_EQ(aim_slot(), aim_export());
  EXPECT_EQ(weapons_slot(), weapons_export());

  // And when the removal fails too, that is said first.
  forget_animation_binding_for_testing();
  load();
  process_.refuse_protection_calls({3, 4});
  update_animation_fix(nullptr);
  const std::string log = testing::read_file(folder_ / "VORLA.log");
  const size_t rollback = log.find("Animation trace rollback lost import ownership");
  ASSERT_NE(rollback, std::string::npos);
  EXPECT_LT(rollback, log.rfind(kRefused));
  EXPECT_EQ(aim_slot(), reinterpret_cast<void*>(&on_update_2d_aiming));
}

TEST_F(AnimationBindingTest, AFailedRestoreOfASlotsProtectionIsLoggedAndTheHookStands) {
  keys(0, 1);
  load();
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
  process_.refuse_pins(false);
  update_animation_fix(nullptr);
  EXPECT_EQ(count_in_log("Native animation module lifetime could not be pinned"), 1u);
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
  SetLastError(42);
  on_update_2d_aiming(character.data(), aim.data());
  EXPECT_EQ(GetLastError(), 42u);
  EXPECT_EQ(g_aim_updates, 1);
  EXPECT_EQ(animation_binding_status_for_testing().aim_actor, character.data());
  EXPECT_EQ(g_dodge_queries, 1);
  update_animation_fix(nullptr);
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

}  // namespace
}  // namespace vorla::fixes

// The shoulder palette seam's installation on a fixture KF2MFC.dll (the
// call bytes and the palette function's entry at their offsets in a mapped
// image, its five exports, and an e2mfc.dll of a known build) and the hook
// it installs, with x86-64 stand-ins for the game's functions.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/shoulder_seam.h"
#include "runtime/fixes/shoulder_seam_testing.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/kf2_fixture.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"
#include "tests/support/scratch.h"

namespace vorla::fixes {
namespace {

using testing::advancing_log_clock;
using testing::FixtureGameProcess;
using testing::LowMemory;
using testing::MappedImage;
using testing::PeImageBuilder;

using namespace kf2_fixture;

int g_palette_calls = 0;
void* g_palette_vertex = nullptr;
void VORLA_GAME_THISCALL recording_palette_stand_in(void* vertex) {
  ++g_palette_calls;
  g_palette_vertex = vertex;
  // Leaves a last error that differs from the 3 the hook test sets beforehand, so the test can
  // tell whether the hook hands on what the game's function left.
  SetLastError(91);
}
uint8_t VORLA_GAME_THISCALL dodging_player_stand_in(const void*) { return 1; }
void* VORLA_GAME_THISCALL missing_aim_setup_stand_in(const void*) { return nullptr; }  // a fault while noting the actor

constexpr ShoulderSeamFunctions kStandIns{recording_palette_stand_in,
                                          no_skeleton_stand_in,
                                          no_meshes_stand_in,
                                          no_mesh_stand_in,
                                          {dodging_player_stand_in, missing_aim_setup_stand_in},
                                          nullptr,
                                          nullptr};

// Each test loads a fixture image, installs the seam on it and then looks at the call bytes, the
// log or the counters. The seam's state is global and outlives a test, so it is forgotten before
// and after each one, and also before each further installation within a test.
class ShoulderSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_palette_seam_for_testing();
    set_log_clock_for_testing(advancing_log_clock);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
    ASSERT_TRUE(engine_.ok());
    g_palette_calls = 0;
  }
  void TearDown() override {
    set_palette_seam_functions_for_testing(nullptr);
    // Logging has to let go of VORLA.log here, before the scratch folder that holds it is
    // destroyed with the fixture's other members.
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
    forget_palette_seam_for_testing();
  }
  size_t count_in_log(const std::string& text) const {
    const std::string all = testing::read_file(folder_ / "VORLA.log");
    size_t count = 0;
    // The search resumes one character after each hit, so the count is of every place where the
    // text begins.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  // KF2MFC.dll within reach of the hook with its exports; e2mfc.dll of a known build.
  void load(const std::function<void(PeImageBuilder&)>& change = {}, uint32_t size = kImageSize,
            bool engine = true, bool engine_known = true, int missing_export = -1) {
    // The image is mapped near the hook because the patched call holds a signed 32-bit
    // displacement, which reaches about 2 GB either way. On a 64-bit host an image mapped just
    // anywhere could be too far off.
    image_ = std::make_unique<MappedImage>(kf2_image(change, size),
                                           reinterpret_cast<const void*>(&on_palette_publication));
    ASSERT_TRUE(image_->ok());
    module_ = process_.add_module(L"KF2MFC.dll", *image_);
    // An index of -1 leaves every export in place; an index from 0 to 4 drops one of the five.
    add_kf2_exports(process_, module_, image_->base(), missing_export);
    if (!engine) return;
    const ModuleHandle e2mfc = process_.add_module(L"e2mfc.dll", engine_.data(), static_cast<uint32_t>(engine_.size()));
    // Without this the engine module is present but its build is not recognised, which is a
    // refusal of its own.
    if (engine_known) process_.accept_build(e2mfc, GameModuleKind::EngineCore, "core-1.01-original");
  }
  // The calling thread becomes the owner, so a test reaches the correction from its own thread and
  // gets the forwarding alone from any other.
  bool install() { return install_palette_seam(module_, kStandIns.actor, GetCurrentThreadId()); }
  std::vector<uint8_t> call_bytes() const {
    return {image_->base() + kCallSite, image_->base() + kCallSite + 5};
  }
  // A near call: the opcode E8 and a little-endian displacement of 0xFFFFFE7E, which is -386.
  // Counted from the end of the five bytes, the target lies 381 bytes before the opcode.
  const std::vector<uint8_t> original_call{0xE8, 0x7E, 0xFE, 0xFF, 0xFF};

  testing::ScratchFolder folder_;
  FixtureGameProcess process_;
  LowMemory engine_{0x1000};
  std::unique_ptr<MappedImage> image_;
  ModuleHandle module_ = nullptr;
};

TEST_F(ShoulderSeamTest, InstallsTheCallToTheHookAndPinsTheEngine) {
  load();
  const size_t pins = process_.pins();
  ASSERT_TRUE(install());
  const std::vector<uint8_t> call = call_bytes();
  ASSERT_EQ(call[0], 0xE8);
  // The displacement is relative to the instruction after the call, hence the 5 added below.
  // Reading it as signed matters, as the hook may lie below the image.
  const auto displacement = static_cast<int32_t>(read_game_word(call.data() + 1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image_->base() + kCallSite) + 5 + displacement,
            reinterpret_cast<uintptr_t>(&on_palette_publication));
  // One more pin than before: the installation holds on to the engine module it has checked.
  EXPECT_EQ(process_.pins(), pins + 1);
}

TEST_F(ShoulderSeamTest, RefusesWhatItWasNotWrittenForAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> load;
  };
  // The changed byte before the call leaves the call itself intact, which shows that the
  // comparison covers the surroundings too. The changed byte at offset 15 shows the same for the
  // end of the palette function's entry.
  const Case cases[] = {
      {"no engine module", [&] { load({}, kImageSize, false); }},
      {"unknown engine build", [&] { load({}, kImageSize, true, false); }},
      {"an export missing", [&] { load({}, kImageSize, true, true, 4); }},
      {"other call bytes", [&] { load([](PeImageBuilder& b) { b.put(kCallSite - 1, {0xCF}); }); }},
      {"another palette entry", [&] { load([](PeImageBuilder& b) { b.put(kPaletteFunction + 15, {0x91}); }); }},
  };
  for (const Case& c : cases) {
    forget_palette_seam_for_testing();
    c.load();
    EXPECT_FALSE(install()) << c.what;
    EXPECT_EQ(call_bytes(), original_call) << c.what;
  }
  // An image too small to hold the palette function's entry.
  forget_palette_seam_for_testing();
  // The last byte of this image is at offset 14 of the entry, so the byte at offset 15, which a
  // case above shows is compared, lies outside it. The size has to be checked before the bytes
  // are.
  load({}, kPaletteFunction + 15);
  EXPECT_FALSE(install());
}

TEST_F(ShoulderSeamTest, AFailedFlushPutsTheCallBackAndAFailedRestoreOnlyLogs) {
  load();
  // The call is already rewritten when the flush is refused, so the installation must write the
  // old bytes back before it reports failure.
  process_.refuse_flushes(true);
  EXPECT_FALSE(install());
  process_.refuse_flushes(false);
  EXPECT_EQ(call_bytes(), original_call);

  forget_palette_seam_for_testing();
  load();
  // The second protection call is the one that puts the page's old protection back. By then the
  // new call is in place and flushed, so the installation still succeeds and only the error code,
  // 5, is logged.
  process_.refuse_protection_calls({2});
  EXPECT_TRUE(install());
  process_.refuse_protection_calls({});
  EXPECT_EQ(count_in_log("Shootdodge palette call protection restore failed: 5"), 1u);
  EXPECT_EQ(call_bytes()[0], 0xE8);
  EXPECT_NE(call_bytes(), original_call);
}

TEST_F(ShoulderSeamTest, TheHookForwardsOnEveryThreadAndCountsOnlyOnTheOwner) {
  load();
  ASSERT_TRUE(install());
  set_palette_seam_functions_for_testing(&kStandIns);
  LowMemory vertex(0x100);
  SetLastError(3);
  // The counter is compared before and after, which shows that a call with no player noted costs
  // no fault guard.
  const uint64_t guards = fault_guards_entered_for_testing();
  on_palette_publication(vertex.data());
  EXPECT_EQ(GetLastError(), 91u);  // what the game's function left
  EXPECT_EQ(g_palette_calls, 1);
  EXPECT_EQ(g_palette_vertex, vertex.data());
  EXPECT_EQ(snapshot_shoulder_counters().calls, 1u);
  EXPECT_EQ(snapshot_shoulder_counters().eligible, 0u);  // no player noted
  EXPECT_EQ(fault_guards_entered_for_testing(), guards);  // gated out before any guard
  // The game's function must run on any thread, so its count rises to 2, while the correction's
  // counters, kept for the owner alone, stay at 1.
  std::thread([&] { on_palette_publication(vertex.data()); }).join();
  EXPECT_EQ(g_palette_calls, 2);
  EXPECT_EQ(snapshot_shoulder_counters().calls, 1u);
}

TEST_F(ShoulderSeamTest, AFaultWhileNotingThePlayerHaltsTheCorrection) {
  load();
  ASSERT_TRUE(install());
  set_palette_seam_functions_for_testing(&kStandIns);
  // Large enough to hold the character's vertex animation field at 0x404, so the fault comes from
  // the null aim setup and not from reading the character.
  LowMemory character(0x500);
  note_player_actor(character.data());  // its aim setup is null: reading the pitch faults
  EXPECT_EQ(count_in_log("Shootdodge shoulders halted after actor context exception: 0xc0000005"), 1u);
  std::thread([&] { note_player_actor(character.data()); }).join();  // not the owner: nothing
  EXPECT_EQ(count_in_log("Shootdodge shoulders halted"), 1u);
}

}  // namespace
}  // namespace vorla::fixes

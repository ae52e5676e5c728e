// Installing the comic page hooks into a fixture game process. Installation
// patches code and is final for the process, so each case runs in a child
// process of its own, named by the variant it sets in the environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/artwork/pages/comic_hooks.h"
#include "runtime/artwork/pages/comic_hooks_testing.h"
#include "runtime/fixes/game_word.h"
#include "tests/artwork/scratch_log.h"
#include "tests/artwork/pages/page_world.h"
#include "tests/support/child_process.h"

namespace vorla::artwork::test {
namespace {

// Checks that patching a fixture process either goes through completely or leaves the hit-test
// site as it was. run_variant starts a child that runs the disabled test; the child reads its
// variant from the environment, builds a PageWorld to match, calls install_comic_hooks and
// inspects the site bytes, the log and the render callback. Only the variant's name ties these
// steps together, so its text must agree between options_of, the child's branches and the TEST
// that passes it.
constexpr char kInstalled[] =
    "Comic hooks installed: unique render/button contracts; page texture measurement and inverse control hit "
    "mapping";
constexpr char kRefused[] =
    "Comic native hooks refused: unsupported loaded-code contract; 4:3 comic fallback retained";

// getenv returns null when the variable is unset, and a std::string must not be built from null,
// so that case becomes an empty name.
std::string variant() {
  const char* value = std::getenv("VORLA_COMIC_VARIANT");
  return value ? value : "";
}

// Names not listed here, such as "accepted", give a process with nothing wrong. A misspelt name
// therefore gets the same options as "accepted" but ends in the child's last branch, which expects
// a refusal.
WorldOptions options_of(const std::string& name) {
  WorldOptions options;
  options.second_signature = name == "second signature";
  options.wrong_operand = name == "wrong operand";
  options.import = name != "no import";
  options.boundary = name != "no boundary";
  options.accept_digests = name != "digests refused";
  options.engine_loaded = name != "engine missing";
  return options;
}

void expect_installed(PageWorld& world, const ScratchLog& log) {
  const std::vector<uint8_t> site = world.site_bytes();
  // 0xE9 is a near jump of five bytes, opcode and 32-bit displacement. The load it replaces is six
  // bytes long, so a nop (0x90) fills the last one.
  ASSERT_EQ(site[0], 0xE9);
  EXPECT_EQ(site[5], 0x90);
  int32_t displacement = 0;
  std::memcpy(&displacement, site.data() + 1, 4);
  // A near jump counts its displacement from the end of the instruction, hence site + 5.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(world.hit_test_site()) + 5 + static_cast<intptr_t>(displacement),
            reinterpret_cast<uintptr_t>(&map_comic_control_point));
  // The trampoline runs the moved load, then continues after the jump.
  const uint8_t* trampoline = comic_hit_trampoline_for_testing();
  ASSERT_NE(trampoline, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(trampoline, trampoline + 6),
            (std::vector<uint8_t>{0x8A, 0x81, 0x09, 0x07, 0x00, 0x00}));
  ASSERT_EQ(trampoline[6], 0xE9);
  std::memcpy(&displacement, trampoline + 7, 4);
  // The jump back starts at byte 6 and ends at byte 11 of the trampoline. It must land on site +
  // 6, the first instruction the patch left whole.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(trampoline) + 11 + static_cast<intptr_t>(displacement),
            reinterpret_cast<uintptr_t>(world.hit_test_site()) + 6);
  EXPECT_EQ(log.count(kInstalled), 1u) << log.text();
  EXPECT_EQ(PageWorld::registered_callback(), &render_comic_page);
  EXPECT_EQ(world.process().pins(), 3u) << "engine, driver and X_ModesMFC.dll";
}

// The DISABLED_ prefix keeps gtest from running this body in an ordinary pass, where no variant is
// set and the patch would stay in the shared process.
TEST(ComicInstallChild, DISABLED_InstallsOrRefuses) {
  ScratchLog log;
  PageWorld world(options_of(variant()));
  ASSERT_TRUE(world.ok());
  const std::vector<uint8_t> native = world.site_bytes();
  if (variant() == "artwork aspect off") log.settings("[Visuals]\r\nArtworkAspect=0\r\n");
  // The trampoline's protection, the site made writable, the site's protection restored.
  if (variant() == "protection not restored") world.process().refuse_protection_calls({3});
  install_comic_hooks(1920, 1080, true);

  if (variant() == "accepted") {
    expect_installed(world, log);
    EXPECT_EQ(log.count("Comic hook protection restoration failed"), 0u);
  } else if (variant() == "protection not restored") {
    expect_installed(world, log);
    // ERROR_ACCESS_DENIED, as the fixture process refuses.
    EXPECT_EQ(log.count("Comic hook protection restoration failed: error=5"), 1u) << log.text();
  } else if (variant() == "digests refused") {
    // Tried once, silently; a later call with the digests in order no longer tries.
    EXPECT_EQ(world.site_bytes(), native);
    world.accept_digests();
    install_comic_hooks(1920, 1080, true);
    EXPECT_EQ(world.site_bytes(), native);
    // "Comic " begins the installed, refused and protection messages alike, so one count of zero
    // rules out all three.
    EXPECT_EQ(log.count("Comic "), 0u) << log.text();
  } else if (variant() == "engine missing") {
    // Nothing to try until the engine is loaded.
    EXPECT_EQ(world.site_bytes(), native);
    EXPECT_EQ(log.count("Comic "), 0u) << log.text();
    world.load_engine();
    world.accept_digests();
    install_comic_hooks(1920, 1080, true);
    expect_installed(world, log);
  } else if (variant() == "artwork aspect off") {
    EXPECT_EQ(world.site_bytes(), native);
    EXPECT_FALSE(comic_layout_active());
    log.settings("");
    // Installing now succeeds in the same process, which shows that the earlier call with the
    // setting off did not use up the attempt.
    install_comic_hooks(1920, 1080, true);
    expect_installed(world, log);
  } else {
    EXPECT_EQ(world.site_bytes(), native);
    EXPECT_EQ(log.count(kRefused), 1u) << log.text();
    EXPECT_EQ(log.count(kInstalled), 0u);
    EXPECT_EQ(PageWorld::registered_callback(), nullptr);
    EXPECT_EQ(comic_hit_trampoline_for_testing(), nullptr);
  }
}

void run_variant(const std::string& name) {
  SCOPED_TRACE(name);
  const testing::ChildResult child = testing::run_test_in_child(
      "ComicInstallChild.DISABLED_InstallsOrRefuses", {},
      {L"VORLA_COMIC_VARIANT=" + std::wstring(name.begin(), name.end())});
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  // gtest also exits with 0 when its filter matches no test, so the exit code alone would let a
  // renamed child test pass unnoticed.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(ComicInstall, AcceptedModulesGetTheJumpTheTrampolineAndTheRenderCallback) { run_variant("accepted"); }

TEST(ComicInstall, AnUnprovenExecutableIsRefusedWithItsSiteUnchanged) {
  for (const char* name : {"second signature", "wrong operand", "no import", "no boundary"}) run_variant(name);
}

TEST(ComicInstall, AProtectionNotRestoredIsReportedAndTheHooksStay) { run_variant("protection not restored"); }

TEST(ComicInstall, UnacceptedDigestsEndTheAttemptSilently) { run_variant("digests refused"); }

TEST(ComicInstall, AMissingEngineDefersTheAttempt) { run_variant("engine missing"); }

TEST(ComicInstall, ArtworkAspectOffDefersTheAttempt) { run_variant("artwork aspect off"); }

}  // namespace
}  // namespace vorla::artwork::test

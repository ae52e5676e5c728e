// Installing the HUD aspect hooks into a fixture game process. Installation
// is final for the process, so each case runs in a child process of its own,
// named by the variant it sets in the environment.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/artwork/hud/hud_hooks.h"
#include "tests/artwork/hud/hud_world.h"
#include "tests/artwork/scratch_log.h"
#include "tests/support/child_process.h"

namespace vorla::artwork::test {
namespace {

// Runs the HUD hook installer against fixture modules and checks the pointer slots and the log
// after each outcome. The parent tests start one child process per variant; the child builds a
// HudWorld, breaks what the variant names, records the slots and calls install_hud_aspect. The
// hooks go in, or the attempt is refused for the life of the process, or it is deferred and can
// succeed later. Order matters in the child: identities are accepted before anything is spoiled,
// and the slots are read just before the call.
constexpr char kInstalled[] =
    "HUD aspect installed: native text, sprite and advanced-sprite geometry; original logical metrics restored "
    "after execution; bullet-time/painkiller group offset=12 logical pixels";
constexpr char kModulesRefused[] = "HUD aspect refused: unsupported engine/helper/modes module; native UI preserved";
constexpr char kDispatchRefused[] =
    "HUD aspect refused: sprite/text dispatch verification failed; native UI preserved";
constexpr char kScopeUnavailable[] = "HUD scope unavailable: unsupported or missing driver module";
// The comic hooks are asked to install with the HUD hooks in place; the
// fixture process has no executable for them, so they refuse.
constexpr char kComicAsked[] = "Comic native hooks refused";

std::string variant() {
  // An unset variable gives an empty name, since a std::string can't be built from a null pointer.
  const char* value = std::getenv("VORLA_HUD_VARIANT");
  return value ? value : "";
}

struct Slots {
  // The three pointers that installation replaces, compared as a whole so that a partial install
  // shows up.
  uint32_t sprite, text, import;
  bool operator==(const Slots&) const = default;
};
Slots slots_of(const HudWorld& world) {
  return {world.word_at(WorldModule::Engine, kSpriteSlot), world.word_at(WorldModule::Engine, kTextSlot),
          world.word_at(WorldModule::Helpers, kImportSlot)};
}

// Breaks the one thing the variant names.
void spoil(HudWorld& world, const std::string& name) {
  // Each variant changes one value, so a refusal can be traced to the single check that it fails.
  if (name == "slot 20") world.put_word_at(WorldModule::Engine, kTextSlot20, 0x1234);
  if (name == "slot 21") world.put_word_at(WorldModule::Engine, kTextSlot21, 0x1234);
  if (name == "thunk opcode") world.base(WorldModule::Helpers)[kThunk + 1] = 0x15;
  if (name == "thunk operand") world.put_word_at(WorldModule::Helpers, kThunk + 2, 0x1234);
  if (name == "thunk slot") world.put_word_at(WorldModule::Helpers, kThunkSlots[1], 0x1234);
  if (name == "sprite pointer") world.put_word_at(WorldModule::Engine, kSpriteSlot, 0x1234);
  if (name == "text pointer") world.put_word_at(WorldModule::Engine, kTextSlot, 0x1234);
  if (name == "import pointer") world.put_word_at(WorldModule::Helpers, kImportSlot, 0x1234);
  // Protection calls are picked by number. Refusing the second stops the install with the native
  // slots in place; refusing the fifth leaves the hooks installed and logs a restore error.
  if (name == "protection") world.process().refuse_protection_calls({2});
  if (name == "protection restore") world.process().refuse_protection_calls({5});
}

// googletest skips tests with the DISABLED_ prefix unless told otherwise, which keeps an ordinary
// run from installing hooks in the parent process.
TEST(HudInstallChild, DISABLED_InstallsOrRefuses) {
  ScratchLog log;
  HudWorld world;
  ASSERT_TRUE(world.ok());
  const std::string name = variant();
  world.accept_identities(name != "no driver");
  // Loaded again, a module is one of no known build.
  if (name == "engine digest") world.load(WorldModule::Engine);
  if (name == "modes digest") world.load(WorldModule::Modes);
  if (name == "aspect off") log.settings("[Visuals]\r\nHUDAspect=0\r\n");
  if (name == "helpers missing") world.unload(WorldModule::Helpers);
  spoil(world, name);
  // The engine's two table slots share one read-only page.
  uint8_t* table_page = world.base(WorldModule::Engine) + (kSpriteSlot & ~0xFFFu);
  // One VirtualProtect call covers both slots only while they share a 4 KB page.
  static_assert((kSpriteSlot & ~0xFFFu) == (kTextSlot & ~0xFFFu));
  DWORD previous = 0;
  if (name == "accepted") {
    // Starting from a read-only page makes the installer lift the protection itself, and the query
    // after the install can tell whether it was put back.
    ASSERT_TRUE(VirtualProtect(table_page, 0x1000, PAGE_READONLY, &previous));
  }
  // Read after spoiling, so a refusal has to leave even a broken pointer as it found it.
  const Slots native = slots_of(world);
  const bool installed = install_hud_aspect(1920, 1080);

  if (name == "accepted" || name == "no driver" || name == "protection restore") {
    EXPECT_TRUE(installed);
    EXPECT_EQ(log.count(kInstalled), 1u) << log.text();
    const uint32_t sprite_hook = word_of(reinterpret_cast<const void*>(&hook_mode_sprite_dispatch));
    // The sprite hook goes into two slots, the engine's own and the helper module's import; the
    // text hook goes into one.
    EXPECT_EQ(slots_of(world), (Slots{sprite_hook, word_of(reinterpret_cast<const void*>(&hook_mode_text_dispatch)),
                                      sprite_hook}));
    EXPECT_EQ(world.process().pins(), 3u);
    if (name == "accepted") {
      MEMORY_BASIC_INFORMATION page{};
      ASSERT_NE(VirtualQuery(table_page, &page, sizeof page), 0u);
      EXPECT_EQ(page.Protect, static_cast<DWORD>(PAGE_READONLY)) << "the page's own protection is back";
    }
    // (They need the driver too.)
    EXPECT_EQ(log.count(kComicAsked), name == "no driver" ? 0u : 1u) << log.text();
    // (4 / 3) / (1920 / 1080) = 0.75, and a 32:9 safe area is wider than the 16:9 output, so the
    // bounds stay at 0 and 640.
    EXPECT_EQ(log.count("HUD canvas: output=1920x1080 scale=[0.750000 1.000000] horizontal_bounds=[0.000 "
                        "640.000]/640 safe_area=32:9 centered_selectors=1"),
              1u)
        << log.text();
    EXPECT_EQ(hud_driver_verified(), name != "no driver");
    EXPECT_EQ(log.count(kScopeUnavailable), name == "no driver" ? 1u : 0u);
    EXPECT_EQ(log.count("HUD hook page protection restore failed: error=5"), name == "protection restore" ? 1u : 0u)
        << log.text();
    // Later calls keep the hooks and only follow the size.
    EXPECT_TRUE(install_hud_aspect(1920, 1080));
    EXPECT_EQ(log.count(kInstalled), 1u);
    // The size is unchanged, so no second canvas line is logged.
    EXPECT_EQ(log.count("HUD canvas:"), 1u);
    return;
  }

  EXPECT_FALSE(installed);
  EXPECT_EQ(slots_of(world), native);
  EXPECT_EQ(log.count(kInstalled), 0u) << log.text();
  EXPECT_EQ(log.count(kComicAsked), 0u) << log.text();
  EXPECT_EQ(log.count("HUD canvas:"), 0u);
  // Deferred variants log neither refusal. Of the rest, the identity variants log the module
  // refusal and the others the dispatch refusal, never both.
  const bool deferred = name == "aspect off" || name == "helpers missing";
  const bool identity = name == "engine digest" || name == "modes digest";
  EXPECT_EQ(log.count(kModulesRefused), identity ? 1u : 0u) << log.text();
  EXPECT_EQ(log.count(kDispatchRefused), deferred || identity ? 0u : 1u) << log.text();
  if (!deferred) {
    // A refusal is final: the repaired process is not tried again.
    HudWorld repaired;
    repaired.accept_identities();
    log.settings("");
    // Good modules aren't enough here: the process remembers the refusal and doesn't work it out
    // again from what is loaded.
    EXPECT_FALSE(install_hud_aspect(1920, 1080));
    EXPECT_EQ(log.count(kInstalled), 0u);
    return;
  }
  // Nothing was tried: with the setting back and the module loaded it installs.
  log.settings("");
  if (name == "helpers missing") {
    world.load(WorldModule::Helpers);
    // The newly loaded module counts as an unknown build until identities are accepted again.
    world.accept_identities();
  }
  EXPECT_TRUE(install_hud_aspect(1920, 1080)) << log.text();
  EXPECT_EQ(log.count(kInstalled), 1u);
}

void run_variant(const std::string& name) {
  SCOPED_TRACE(name);
  // The name travels in the environment, widened character by character, which works because the
  // variant names are plain ASCII.
  const testing::ChildResult child = testing::run_test_in_child(
      "HudInstallChild.DISABLED_InstallsOrRefuses", {},
      {L"VORLA_HUD_VARIANT=" + std::wstring(name.begin(), name.end())});
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  // A filter that matches no test also exits with 0, so the output must show that one test ran and
  // passed.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(HudInstall, VerifiedModulesGetTheHooksTheCanvasAndTheComicHooks) {
  // A missing driver costs the scope and the comic hooks, and a failed restore just adds a log
  // line; the HUD hooks go in either way.
  for (const char* name : {"accepted", "no driver", "protection restore"}) run_variant(name);
}

TEST(HudInstall, UnverifiedModulesOrDispatchLeaveEverySlotAsItWas) {
  // The two digest names fail on module identity and the rest on dispatch verification.
  for (const char* name : {"engine digest", "modes digest", "slot 20", "slot 21", "thunk opcode", "thunk operand", "thunk slot",
                           "sprite pointer", "text pointer", "import pointer", "protection"})
    run_variant(name);
}

TEST(HudInstall, AspectOffOrAMissingModuleDefersTheAttempt) {
  // Neither case may use up the process's one attempt, so the child puts the cause right and
  // installs in the same process.
  for (const char* name : {"aspect off", "helpers missing"}) run_variant(name);
}

}  // namespace
}  // namespace vorla::artwork::test

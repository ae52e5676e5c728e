// The diagnostic hotkeys on real windows, with keys sent through the
// desktop's input queue, acting on the audio emulation's shared words.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/audio/audio_shared_state.h"
#include "runtime/audio/audio_shared_state_testing.h"
#include "runtime/diagnostics/diagnostics_testing.h"
#include "runtime/diagnostics/input_probe.h"
#include "tests/diagnostics/diagnostics_test_support.h"
#include "tests/support/fixtures/game_modules.h"

namespace vorla {
namespace {

using testing::DiagnosticsSettings;
using testing::HeldKeys;
using testing::SharedDesktop;
using testing::TestWindow;

// Diagnostics mode with no other switch, which is enough for both keys to act in the tests below.
constexpr char kEnabled[] = "[Diagnostics]\r\nMode=Diagnostics\r\n";
constexpr char kCaptureLine[] = "Audio: F8 capture requested; previous 8 seconds retained";
constexpr char kComparisonEnabledLine[] =
    "Audio: debug comparison enabled; N cycles OFF/ON/DRY/WET for this session; "
    "game EAX setting remains authoritative";

// Each case runs as a scenario that may be run again when the shared
// desktop moved the foreground under it, so each starts from fresh words.
class DiagnosticHotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both windows are needed: one receives the keys, the other takes the foreground away from it.
    ASSERT_NE(game_.get(), nullptr);
    ASSERT_NE(other_.get(), nullptr);
  }
  void start_scenario() {
    // A repeated run may have been cut off between a press and its release, so held keys are let
    // go before anything else. The request counter is not reset, which is why tests compare it
    // with a value read beforehand.
    keys_.release_all();
    settings_.clear_log();
    audio::audio_engine_count.store(1);
    audio::audio_capture_available.store(1);
    audio::audio_comparison_mode.store(0);
    audio::set_game_eax_enabled_for_testing(1);
    forget_diagnostic_hotkeys_for_testing();
  }
  void TearDown() override {
    // The audio words are shared by the whole process, so they are put back for whichever test
    // comes next.
    forget_diagnostic_hotkeys_for_testing();
    audio::audio_engine_count.store(0);
    audio::audio_capture_available.store(0);
    audio::audio_comparison_mode.store(0);
    audio::set_game_eax_enabled_for_testing(1);
  }

  void configure(const std::string& ini) {
    ASSERT_TRUE(settings_.apply(ini));
    // What the poller decided under the old settings must be dropped, or the new ones would not be
    // taken up at the next frame.
    forget_diagnostic_hotkeys_for_testing();
  }
  void frame() {
    // Checked on both sides of the poll, since another program can take the foreground before it
    // or during it, and either would spoil the result.
    desktop_.check();
    poll_diagnostic_hotkeys(game_.get());
    desktop_.check();
  }
  // A full press and release of `key` in the game window, a frame each.
  void tap(WORD key) {
    // The poller sees keys only when a frame runs, so the press and the release each need their
    // own; without the second, the next tap would look like one long hold.
    keys_.press(key);
    frame();
    keys_.release(key);
    frame();
  }
  uint32_t requests() const { return audio::audio_capture_requests.load(); }

  DiagnosticsSettings settings_;
  TestWindow game_{L"game", 200, 150};
  TestWindow other_{L"other", 200, 150};
  // Members are destroyed in reverse order, so the desktop and the held keys go before the windows
  // they work with.
  HeldKeys keys_;
  SharedDesktop desktop_;
};

TEST_F(DiagnosticHotkeysTest, F8HeldWhileTheGameComesToTheFrontIsNotAPressAndAFreshPressIs) {
  desktop_.run([&] {
    start_scenario();
    configure(kEnabled);
    ASSERT_TRUE(desktop_.bring_to_front(other_.get()));
    const uint32_t before = requests();
    keys_.press(VK_F8);
    // Makes sure the key is really down first; otherwise the unchanged count below would prove
    // nothing.
    ASSERT_NE(GetAsyncKeyState(VK_F8) & 0x8000, 0);
    frame();
    ASSERT_TRUE(desktop_.bring_to_front(game_.get()));
    // Two frames: the first finds the key already down as the game gains the keyboard, and the
    // second shows that it does not turn into a press later.
    frame();
    frame();
    EXPECT_EQ(requests(), before) << "held from before the game had the keyboard";
    // Only a release seen in a frame makes the next press count.
    keys_.release(VK_F8);
    frame();
    keys_.press(VK_F8);
    frame();
    EXPECT_EQ(requests(), before + 1);
    frame();
    EXPECT_EQ(requests(), before + 1) << "a held key is one press";
    keys_.release(VK_F8);
    frame();
    EXPECT_EQ(settings_.count(kCaptureLine), 1u) << settings_.log();

    // Pressed while another window is in front: nothing, then nothing either
    // in the first frame back, since the key was already down.
    ASSERT_TRUE(desktop_.bring_to_front(other_.get()));
    frame();
    keys_.press(VK_F8);
    frame();
    EXPECT_EQ(requests(), before + 1);
    ASSERT_TRUE(desktop_.bring_to_front(game_.get()));
    frame();
    EXPECT_EQ(requests(), before + 1);
    keys_.release(VK_F8);
    frame();

    // Went down while another window was in front, first seen with the game
    // in front: the keyboard was not the game's at the previous frame.
    ASSERT_TRUE(desktop_.bring_to_front(other_.get()));
    frame();
    keys_.press(VK_F8);
    ASSERT_TRUE(desktop_.bring_to_front(game_.get()));
    frame();
    EXPECT_EQ(requests(), before + 1);
    keys_.release(VK_F8);
    frame();
    // The ignored hold leaves nothing behind: once released, an ordinary tap works at once.
    tap(VK_F8);
    EXPECT_EQ(requests(), before + 2);
  });
}

TEST_F(DiagnosticHotkeysTest, FourNPressesCycleBackToOffAndTheGameEaxSettingDecidesTheEffect) {
  desktop_.run([&] {
    start_scenario();
    // The requested mode is the same in both cases; only the effective one follows the game's EAX
    // setting, which holds it at OFF when 0.
    const struct {
      uint8_t eax;
      const char* lines[4];
    } cases[] = {
        {1,
         {"requested=ON game_EAX=1 effective=ON", "requested=DRY game_EAX=1 effective=DRY",
          "requested=WET game_EAX=1 effective=WET", "requested=OFF game_EAX=1 effective=OFF"}},
        {0,
         {"requested=ON game_EAX=0 effective=OFF", "requested=DRY game_EAX=0 effective=OFF",
          "requested=WET game_EAX=0 effective=OFF", "requested=OFF game_EAX=0 effective=OFF"}},
    };
    ASSERT_TRUE(desktop_.bring_to_front(game_.get()));
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.eax));
      settings_.clear_log();
      configure(kEnabled);
      audio::set_game_eax_enabled_for_testing(c.eax);
      audio::audio_comparison_mode.store(0);
      // One frame with the game in front and N up, so the first tap is seen as a fresh press.
      frame();
      // The stored word is what was requested: ON is 1, DRY 2, WET 3, then back to 0. It advances
      // even when EAX is 0 and nothing is heard of it.
      const uint32_t expected_modes[] = {1, 2, 3, 0};
      for (int press = 0; press < 4; ++press) {
        tap('N');
        EXPECT_EQ(audio::audio_comparison_mode.load(), expected_modes[press]);
        EXPECT_EQ(settings_.count(std::string("Audio: N comparison ") + c.lines[press]), 1u)
            << settings_.log();
      }
      EXPECT_EQ(settings_.count("Audio: N comparison"), 4u);
      // Nine frames have run by now, one before the taps and two for each of four, yet the line
      // appears once.
      EXPECT_EQ(settings_.count(kComparisonEnabledLine), 1u) << "decided once";
    }
  });
}

TEST_F(DiagnosticHotkeysTest, SettingsAndTheAudioEngineDecideWhichKeysAct) {
  desktop_.run([&] {
    start_scenario();
    struct Case {
      const char* name;
      const char* ini;
      uint32_t engines;
      uint8_t capture_available;
      bool f8_acts, n_acts, announces_comparison;
    };
    // The three results are separate. Without capture taps only F8 falls silent. Without an engine
    // neither key acts, but the comparison is still announced. A Mode of None or an unknown word
    // wins over any other switch, while an absent Mode leaves the decision to the capture switch.
    const Case cases[] = {
        {"gate open", kEnabled, 1, 1, true, true, true},
        {"Mode None", "[Diagnostics]\r\nMode=None\r\nInputProbe=1\r\n", 1, 1, false, false, false},
        {"unknown Mode", "[Diagnostics]\r\nMode=Loud\r\nOverlay=1\r\n", 1, 1, false, false, false},
        {"empty Mode, no switch", "[Audio]\r\nDebugToggle=1\r\n", 1, 1, false, false, false},
        {"empty Mode, capture switch", "[Audio]\r\nDiagnosticCapture=1\r\n", 1, 1, true, true,
         true},
        {"comparison turned off", "[Diagnostics]\r\nMode=Overlay\r\n[Audio]\r\nDebugToggle=0\r\n",
         1, 1, true, false, false},
        {"no capture taps", kEnabled, 1, 0, false, true, true},
        {"no engine yet", kEnabled, 0, 1, false, false, true},
        {"nothing to act on",
         "[Diagnostics]\r\nMode=Overlay\r\n[Audio]\r\nDebugToggle=0\r\n", 1, 0, false, false,
         false},
    };
    ASSERT_TRUE(desktop_.bring_to_front(game_.get()));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      settings_.clear_log();
      configure(c.ini);
      audio::audio_engine_count.store(c.engines);
      audio::audio_capture_available.store(c.capture_available);
      audio::audio_comparison_mode.store(0);
      // Read anew for each row, because the counter keeps running from one row to the next.
      const uint32_t before = requests();
      // Lets the poller take in the row's settings and see both keys up before the first tap.
      frame();
      tap(VK_F8);
      tap('N');
      EXPECT_EQ(requests(), before + (c.f8_acts ? 1 : 0));
      EXPECT_EQ(settings_.count(kCaptureLine), c.f8_acts ? 1u : 0u);
      EXPECT_EQ(audio::audio_comparison_mode.load(), c.n_acts ? 1u : 0u);
      EXPECT_EQ(settings_.count("Audio: N comparison"), c.n_acts ? 1u : 0u);
      EXPECT_EQ(settings_.count(kComparisonEnabledLine), c.announces_comparison ? 1u : 0u);
    }
  });
}

TEST_F(DiagnosticHotkeysTest, TheSteamOverlayHoldingTheKeyboardDisarmsTheKeys) {
  desktop_.run([&] {
    start_scenario();
    configure(kEnabled);
    ASSERT_TRUE(desktop_.bring_to_front(game_.get()));
    const uint32_t before = requests();
    {
      // Loaded under the file name the poller looks for; leaving the block unloads it again.
      testing::LoadedFixture overlay(testing::fixture_game_file("gameoverlayrenderer.dll"));
      ASSERT_NE(overlay.handle(), nullptr);
      // The cast goes through void* because compilers warn about converting directly between
      // unlike function pointer types.
      const auto set_using = reinterpret_cast<void (*)(int)>(
          reinterpret_cast<void*>(GetProcAddress(overlay.handle(), "VorlaFixtureSetUsingKeyboard")));
      ASSERT_NE(set_using, nullptr);
      set_using(1);
      frame();
      tap(VK_F8);
      EXPECT_EQ(requests(), before);
      set_using(0);
      // With the keyboard back, one frame with F8 up is needed before a press counts.
      frame();
      tap(VK_F8);
      EXPECT_EQ(requests(), before + 1);
    }
    // A module of that name that cannot answer is taken to hold the keyboard.
    testing::ScratchFolder folder;
    // The same file name on a module that does not report keyboard use. The folder is declared
    // outside the block below, so it outlives the loaded module.
    std::filesystem::copy_file(testing::test_program_folder() / "vorla_fixture_module.dll",
                               folder / "gameoverlayrenderer.dll");
    {
      testing::LoadedFixture mute(folder / "gameoverlayrenderer.dll");
      ASSERT_NE(mute.handle(), nullptr);
      frame();
      tap(VK_F8);
      EXPECT_EQ(requests(), before + 1);
    }
    // A frame without the module returns the keyboard to the game, so the tap after it counts.
    frame();
    tap(VK_F8);
    EXPECT_EQ(requests(), before + 2) << "the overlay gone, the keyboard is the game's";
  });
}

}  // namespace
}  // namespace vorla

// When F8 starts a render capture: whose window has the foreground, and a
// held key starting only one capture.

#include "runtime/diagnostics/render_capture_trigger.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

TEST(RenderCaptureTrigger, OnlyTheGameWindowOrItsRootOfThisProcessCounts) {
  constexpr uintptr_t kGame = 0x100, kRoot = 0x200, kOther = 0x300;
  struct Case {
    const char* name;
    CaptureForegroundFacts facts;
    bool in_foreground;
  };
  const Case cases[] = {
      {"game window", {kGame, 7, 7, kGame, kRoot}, true},
      {"root of the game window", {kRoot, 7, 7, kGame, kRoot}, true},
      {"game window that is its own root", {kGame, 7, 7, kGame, kGame}, true},
      {"another window of this process", {kOther, 7, 7, kGame, kRoot}, false},
      {"another process's window", {kGame, 8, 7, kGame, kRoot}, false},
      {"no foreground window", {0, 0, 7, kGame, kRoot}, false},
      {"no game window", {kOther, 7, 7, 0, 0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(capture_game_in_foreground(c.facts), c.in_foreground) << c.name;
}

TEST(RenderCaptureTrigger, HoldingTheKeyStartsOneCaptureAndAFreshPressTheNext) {
  struct Step {
    bool foreground;
    bool key_down;
    bool starts;
  };
  const Step steps[] = {
      {true, false, false},
      {true, true, true},    // pressed
      {true, true, false},   // held over presents
      {true, true, false},
      {true, false, false},  // released
      {true, true, true},    // pressed again
      {false, true, false},  // focus lost while held clears the hold
      {true, true, true},    // so regaining the foreground with the key down counts
      {false, false, false},
      {false, true, false},  // another window in front: nothing
  };
  bool held = false;
  int index = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(capture_key_press_starts(step.foreground, step.key_down, held), step.starts)
        << "step " << index;
    EXPECT_EQ(held, step.foreground && step.key_down) << "step " << index;
    ++index;
  }
}

}  // namespace
}  // namespace vorla

// F8 arms the render profile's temporal capture while the device window is
// in front: the keys go through the desktop's input queue.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/effects/mp2_profile_fixture.h"
#include "tests/support/desktop.h"

namespace vorla::games::mp2::testing {
namespace {

using vk::testing::occurrences;
using vorla::testing::bring_to_front;

constexpr const char* kArmed = "MP2 GTAO temporal capture armed: ";

class RenderProfileHotkeyTest : public RenderProfileTest {
 protected:
  // One frame with a world scene; the capture flag its ambient occlusion
  // carried.
  uint8_t world_frame() {
    begin_world_scene();
    draw(4);
    end_scene();
    present();
    const std::vector<SeenScope> applied = ambient_occlusion();
    EXPECT_EQ(applied.size(), 1u) << log();
    return applied.empty() ? 0xFF : applied[0].frame.frame_flags[0];
  }

  // Presents once with F8 held, once with it released.
  void tap_f8() {
    keys.press(VK_F8);
    present();
    keys.release(VK_F8);
    present();
  }

  vorla::testing::HeldKeys keys;
};

TEST_F(RenderProfileHotkeyTest, HoldingF8ArmsOneCaptureOfThreeFramesUpToSixteen) {
  ASSERT_NO_FATAL_FAILURE(start("", "Mode=Overlay\r\nRenderTrace=1\r\n"));
  ASSERT_TRUE(bring_to_front(window.get()));
  EXPECT_EQ(world_frame(), 0);
  keys.press(VK_F8);
  ASSERT_NO_FATAL_FAILURE(present());
  EXPECT_EQ(occurrences(log(), "MP2 GTAO temporal capture armed: capture=1 frames=3 limit=16"), 1u) << log();
  // Still held: the three frames carry the capture, the fourth does not.
  std::vector<uint8_t> flags;
  for (int i = 0; i < 4; ++i) flags.push_back(world_frame());
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 1, 1, 0}));
  keys.release(VK_F8);
  ASSERT_NO_FATAL_FAILURE(present());
  EXPECT_EQ(occurrences(log(), kArmed), 1u) << "held, it armed once\n" << log();

  for (int press = 2; press <= 17; ++press) ASSERT_NO_FATAL_FAILURE(tap_f8());
  EXPECT_EQ(occurrences(log(), kArmed), 16u) << log();
  EXPECT_EQ(occurrences(log(), "capture=16 frames=3 limit=16"), 1u) << log();
}

TEST_F(RenderProfileHotkeyTest, F8DoesNothingBehindAnotherWindowOrWithoutHotkeys) {
  ASSERT_NO_FATAL_FAILURE(start("", "Mode=Overlay\r\nRenderTrace=1\r\n"));
  EXPECT_EQ(world_frame(), 0);
  {
    vorla::testing::TestWindow other{L"other window", 32, 24};
    ASSERT_TRUE(bring_to_front(other.get()));
    ASSERT_NO_FATAL_FAILURE(tap_f8());
  }
  EXPECT_EQ(occurrences(log(), kArmed), 0u) << log();
  device.reset();

  ASSERT_NO_FATAL_FAILURE(start("", "Mode=None\r\nRenderTrace=1\r\n"));
  ASSERT_TRUE(bring_to_front(window.get()));
  EXPECT_EQ(world_frame(), 0);
  ASSERT_NO_FATAL_FAILURE(tap_f8());
  EXPECT_EQ(world_frame(), 0);
  EXPECT_EQ(occurrences(log(), kArmed), 0u) << log();
}

}  // namespace
}  // namespace vorla::games::mp2::testing

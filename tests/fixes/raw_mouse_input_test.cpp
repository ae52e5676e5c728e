// The raw mouse's input as values: packets into sums and button
// transitions, wheel notches, and the desktop cursor over the menu canvas.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/fixes/raw_mouse_input.h"

namespace vorla::fixes {
namespace {

TEST(RawMouseInput, PacketsAddRelativeMotionAndQueueButtonChangesInOrder) {
  auto state = std::make_unique<RawMouseState>();
  PacketCounts counts{};
  // A packet is written as flags, button flags, wheel, x and y, followed by its time. The relative
  // ones add up to x = 3 + 1 = 4 and y = -2 + 1 = -1.
  accumulate_mouse_packet(*state, {0, 0, 0, 3, -2}, 10, counts);
  accumulate_mouse_packet(*state, {1, 0, 0, 5000, 5000}, 11, counts);  // absolute: counted only
  accumulate_mouse_packet(*state, {0, 0x0001 | 0x0010, 0, 1, 1}, 12, counts);  // left and middle down
  accumulate_mouse_packet(*state, {0, 0x0001, 0, 0, 0}, 13, counts);           // left down again: nothing
  accumulate_mouse_packet(*state, {0, 0x0002 | 0x0100, 0, 0, 0}, 14, counts);  // left up, fifth down
  accumulate_mouse_packet(*state, {0, 0x0008, 0, 0, 0}, 15, counts);           // right up, never down
  EXPECT_EQ(state->sum_x, 4);
  EXPECT_EQ(state->sum_y, -1);
  EXPECT_EQ(counts.packets, 6u);
  EXPECT_EQ(counts.absolute_ignored, 1u);
  const ButtonQueue& queue = state->buttons;
  ASSERT_EQ(queue.length, 4u);
  // Rows are button, pressed and time. Times 13 and 15 are missing because those packets changed
  // no button's state, and within packet 14 the release comes before the press.
  const uint32_t expected[][3] = {{0, 1, 12}, {2, 1, 12}, {0, 0, 14}, {4, 1, 14}};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(queue.transitions[i].position, expected[i][0]) << i;
    EXPECT_EQ(queue.transitions[i].pressed, expected[i][1]) << i;
    EXPECT_EQ(queue.transitions[i].time, expected[i][2]) << i;
  }
  EXPECT_EQ(queue.state[2], kKeyPressed);
  EXPECT_EQ(queue.state[4], kKeyPressed);
  EXPECT_EQ(queue.state[0], 0);
}

TEST(RawMouseInput, TheWheelTurnsOneNotchPerUpdate) {
  auto state = std::make_unique<RawMouseState>();
  PacketCounts counts{};
  // 240 is two notches of 120, and each call takes one, so the third finds nothing left.
  accumulate_mouse_packet(*state, {0, 0x400, 240, 0, 0}, 1, counts);
  accumulate_mouse_packet(*state, {0, 0, 120, 0, 0}, 2, counts);  // no wheel flag: ignored
  EXPECT_EQ(take_wheel_notch(state->sum_wheel), 1);
  EXPECT_EQ(take_wheel_notch(state->sum_wheel), 1);
  EXPECT_EQ(take_wheel_notch(state->sum_wheel), 0);
  accumulate_mouse_packet(*state, {0, 0x400, -150, 0, 0}, 3, counts);
  EXPECT_EQ(take_wheel_notch(state->sum_wheel), -1);
  // -150 gives one notch back and keeps -30, which is less than a notch but is not thrown away.
  EXPECT_EQ(state->sum_wheel, -30);
  EXPECT_EQ(take_wheel_notch(state->sum_wheel), 0);
}

TEST(RawMouseInput, TheMenuCanvasIsTheFittedAreaOfTheClient) {
  // The height limits the fit: 1080 × 4/3 = 1440 wide, leaving (1920 - 1440) / 2 = 240 on each
  // side. In the square client the width does: 1024 / (4/3) = 768 high, with 128 above.
  const Canvas fitted = menu_canvas(1920, 1080, true, 4.0f / 3.0f);
  EXPECT_FLOAT_EQ(fitted.left, 240);
  EXPECT_FLOAT_EQ(fitted.top, 0);
  EXPECT_FLOAT_EQ(fitted.width, 1440);
  EXPECT_FLOAT_EQ(fitted.height, 1080);
  const Canvas tall = menu_canvas(1024, 1024, true, 4.0f / 3.0f);
  EXPECT_FLOAT_EQ(tall.width, 1024);
  EXPECT_FLOAT_EQ(tall.height, 768);
  EXPECT_FLOAT_EQ(tall.top, 128);
  const Canvas whole = menu_canvas(1920, 1080, false, 4.0f / 3.0f);
  EXPECT_FLOAT_EQ(whole.left, 0);
  EXPECT_FLOAT_EQ(whole.width, 1920);

  // The offset needs both flags and a wide enough aspect: 16:9 (about 1.78) gets it and 1.7 does
  // not.
  EXPECT_EQ(desktop_cursor_offset(true, true, 16.0f / 9.0f), 13.333335f);
  EXPECT_EQ(desktop_cursor_offset(true, true, 1.7f), 0.0f);
  EXPECT_EQ(desktop_cursor_offset(true, false, 16.0f / 9.0f), 0.0f);
  EXPECT_EQ(desktop_cursor_offset(false, true, 16.0f / 9.0f), 0.0f);
}

TEST(RawMouseInput, CanvasAndClientPositionsConvertBothWays) {
  const Canvas canvas = menu_canvas(1920, 1080, true, 4.0f / 3.0f);
  // The canvas has 640 × 480 units, so x = 240 + 320 × 1440 / 640 = 960.
  const ClientPixel centre = canvas_to_client(canvas, {320, 240});
  EXPECT_EQ(centre.x, 960);
  EXPECT_EQ(centre.y, 540);
  const ClientPixel rounded = canvas_to_client(canvas, {0.3f, 0.3f});  // 0.675 pixels: the nearest
  EXPECT_EQ(rounded.x, 241);
  EXPECT_EQ(rounded.y, 1);
  const CanvasPoint back = client_to_canvas(canvas, {960, 540});
  EXPECT_FLOAT_EQ(back.x, 320);
  EXPECT_FLOAT_EQ(back.y, 240);
  // Points outside the canvas are clamped to its nearest edge, each axis for itself.
  const CanvasPoint outside = client_to_canvas(canvas, {10, 2000});  // in the bar, below the client
  EXPECT_FLOAT_EQ(outside.x, 0);
  EXPECT_FLOAT_EQ(outside.y, 480);
  // A canvas without width has no scale to divide by, so the answer is the origin.
  const CanvasPoint empty = client_to_canvas(Canvas{0, 0, 0, 480}, {100, 100});
  EXPECT_EQ(empty.x, 0.0f);
  EXPECT_EQ(empty.y, 0.0f);
}

}  // namespace
}  // namespace vorla::fixes

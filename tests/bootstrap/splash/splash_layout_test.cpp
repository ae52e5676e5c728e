// The splash's geometry and its endless progress bar.

#include <gtest/gtest.h>

#include "bootstrap/splash/splash_layout.h"

namespace vorla::splash {
namespace {

void expect_rect(const Rect& actual, const Rect& expected) {
  EXPECT_EQ(actual.left, expected.left);
  EXPECT_EQ(actual.top, expected.top);
  EXPECT_EQ(actual.right, expected.right);
  EXPECT_EQ(actual.bottom, expected.bottom);
}

TEST(SplashLayout, ScalingRoundsHalfUp) {
  const struct {
    int value;
    float scale;
    int expected;
  } cases[] = {
      {510, 1.0f, 510}, {510, 1.5f, 765}, {302, 1.5f, 453}, {183, 1.5f, 275},
      {262, 1.5f, 393}, {20, 1.5f, 30},   {29, 1.25f, 36},  {17, 1.25f, 21},
      {1, 1.5f, 2},     {0, 2.0f, 0},     {17, 2.0f, 34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " x " << c.scale);
    EXPECT_EQ(scaled(c.value, c.scale), c.expected);
  }
}

TEST(SplashLayout, WindowIsCentredInTheWorkArea) {
  // Work area of 1280 x 720 with a 40-pixel task bar at the bottom.
  expect_rect(centred_window({0, 0, 1280, 680}, 1.0f), {385, 189, 895, 491});
  // At 144 DPI the window is 765 x 453.
  expect_rect(centred_window({0, 0, 1920, 1040}, 1.5f), {577, 293, 1342, 746});
  // A work area that does not start at the origin, with an odd remainder.
  expect_rect(centred_window({100, 50, 711, 400}, 1.0f), {150, 74, 660, 376});
  // Narrower than the window: the negative half truncates toward zero.
  expect_rect(centred_window({0, 0, 401, 302}, 1.0f), {-54, 0, 456, 302});
}

TEST(SplashLayout, PhaseStepsEvery12MsThroughACycleOf255) {
  const struct {
    uint64_t elapsed;
    uint32_t phase;
  } cases[] = {{0, 0},        {11, 0},        {12, 1},   {12 * 254, 254}, {12 * 255, 0},
               {12 * 255 + 11, 0}, {12 * 256, 1}, {0xFFFFFFFFFFFFFFFFull, static_cast<uint32_t>((0xFFFFFFFFFFFFFFFFull / 12) % 255)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_EQ(progress_phase(c.elapsed), c.phase);
  }
}

TEST(SplashLayout, SegmentMovesAndReentersAtTheLeft) {
  const struct {
    uint32_t phase;
    int left;
    int right;
    bool wraps;
    int wrapped_right;
  } cases[] = {
      {0, 227, 272, false, 0},   {100, 327, 372, false, 0}, {210, 437, 482, false, 0},
      {211, 438, 482, true, 228}, {230, 457, 482, true, 247}, {254, 481, 482, true, 271},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const ProgressSegments bar = progress_segments(c.phase);
    expect_rect(bar.track, {227, 236, 482, 239});
    expect_rect(bar.segment, {c.left, 235, c.right, 240});
    EXPECT_EQ(bar.wraps, c.wraps);
    if (c.wraps) expect_rect(bar.wrapped, {227, 235, c.wrapped_right, 240});
  }
}

TEST(SplashLayout, CoverAndTextsScaleWithTheWindow) {
  // At scale 1.5 the cover lands at 30, 30 with size 275 x 393.
  expect_rect(scaled(Rect{20, 20, 20 + 183, 20 + 262}, 1.5f), {30, 30, 305, 423});
  expect_rect(scaled(Rect{225, 55, 495, 99}, 1.5f), {338, 83, 743, 149});
}

}  // namespace
}  // namespace vorla::splash

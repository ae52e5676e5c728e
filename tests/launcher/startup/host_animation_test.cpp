// The settings window's eased feedback.

#include "runtime/launcher/startup/host_animation.h"

#include <gtest/gtest.h>

namespace vorla::launcher::startup::host {
namespace {

TEST(HostAnimation, EasedWeightsAndColours) {
  EXPECT_FLOAT_EQ(eased(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(eased(0.5f), 0.5f);
  EXPECT_FLOAT_EQ(eased(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(eased(0.25f), 0.15625f);
  // The accent bar of a fully hovered row: red 28 + 187, green 31 + 35, blue 36 + 19.
  EXPECT_EQ(animated_colour(28, 31, 36, 187, 35, 19, 1.0f), 0x3742D7u);
  EXPECT_EQ(animated_colour(28, 31, 36, 187, 35, 19, 0.0f), 0x241F1Cu);
  // The close glyph's channels move both ways and are truncated.
  EXPECT_EQ(animated_colour(181, 187, 192, 64, -89, -107, 0.5f), (213u) | (142u << 8) | (138u << 16));
}

TEST(HostAnimation, AHoverTakes150MillisecondsAndAPulse250) {
  HoverWeights weights;
  weights.rows.assign(3, 0.0f);
  weights.controls.assign(19, 0.0f);
  weights.press_pulse = 1.0f;
  EXPECT_FALSE(step_hover_weights(weights, 1, 7, 75));
  EXPECT_FLOAT_EQ(weights.rows[1], 0.5f);
  EXPECT_FLOAT_EQ(weights.controls[7], 0.5f);
  EXPECT_FLOAT_EQ(weights.rows[0], 0.0f);
  EXPECT_FLOAT_EQ(weights.press_pulse, 0.7f);
  EXPECT_FALSE(step_hover_weights(weights, 1, 7, 75));
  EXPECT_FLOAT_EQ(weights.rows[1], 1.0f);
  EXPECT_NEAR(weights.press_pulse, 0.4f, 1e-6);
  EXPECT_TRUE(step_hover_weights(weights, 1, 7, 100));
  EXPECT_FLOAT_EQ(weights.press_pulse, 0.0f);

  // A long pause moves at most the whole way; the hover leaves.
  EXPECT_TRUE(step_hover_weights(weights, -1, -1, 5000));
  EXPECT_FLOAT_EQ(weights.rows[1], 0.0f);
  EXPECT_FLOAT_EQ(weights.controls[7], 0.0f);
}

}  // namespace
}  // namespace vorla::launcher::startup::host

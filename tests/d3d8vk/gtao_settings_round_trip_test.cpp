// The ambient occlusion settings travel from the device's record through the
// IR's execution policy to the renderer's copy without losing a field.

#include <gtest/gtest.h>

#include "runtime/d3d8vk/bridge/bridge_records.h"
#include "runtime/vk/gtao_settings_copy.h"

namespace vorla::vk::irbridge {
namespace {

// The two parameters have types of the same name from different namespaces, so the fields are
// compared one by one. `enabled` is passed separately because the policy may turn it off while the
// rest stays as sent.
void expect_same(const GtaoSettings& sent, const vk::GtaoSettings& copied, uint8_t enabled) {
  EXPECT_EQ(copied.enabled, enabled);
  EXPECT_EQ(copied.allow_fogged_composition, sent.allow_fogged_composition);
  EXPECT_EQ(copied.temporal, sent.temporal);
  EXPECT_EQ(copied.temporal_variance_clamp, sent.temporal_variance_clamp);
  EXPECT_EQ(copied.authored_normals, sent.authored_normals);
  EXPECT_EQ(copied.quality, sent.quality);
  EXPECT_EQ(copied.resolution_divisor, sent.resolution_divisor);
  EXPECT_EQ(copied.view, sent.view);
  EXPECT_EQ(copied.denoise_passes, sent.denoise_passes);
  EXPECT_EQ(copied.smooth_radius, sent.smooth_radius);
  EXPECT_EQ(copied.neighborhood_radius, sent.neighborhood_radius);
  EXPECT_EQ(copied.radius, sent.radius);
  EXPECT_EQ(copied.strength, sent.strength);
}

TEST(GtaoSettingsRoundTrip, EveryFieldReachesTheRendererCopy) {
  GtaoSettings defaults;
  // The three records give fields different values, so a dropped or swapped field shows up in at
  // least one of them. The fractions, such as 2.25 and 0.125, are exact in binary and can be
  // compared with EXPECT_EQ.
  GtaoSettings changed{1, 1, 1, 0, 0, 3, 4, 5, 1, 3, 1, 2.25f, 0.5f};
  GtaoSettings clamp_only{1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 0.125f, 1.0f};
  for (const GtaoSettings& sent : {defaults, changed, clamp_only}) {
    RendererConfiguration configuration;
    configuration.gtao = sent;
    expect_same(sent, gtao_settings_of(execution_policy_of(configuration)), sent.enabled);
  }
}

TEST(GtaoSettingsRoundTrip, TheForcedOffSwitchTurnsTheCopyOffAndKeepsTheRest) {
  RendererConfiguration configuration;
  configuration.gtao = GtaoSettings{1, 1, 1, 0, 0, 1, 2, 5, 2, 2, 1, 1.0f, 0.25f};
  // This switch overrides the record's own flag: the copy must come out with enabled 0, while
  // every other field still matches what was sent.
  configuration.reserved = 1;
  expect_same(configuration.gtao, gtao_settings_of(execution_policy_of(configuration)), 0);
}

}  // namespace
}  // namespace vorla::vk::irbridge

// The ambient occlusion settings as read from a real settings file, and the
// thread DPI context put back before its scope ends.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/launcher/launcher_services.h"
#include "tests/support/scratch.h"

namespace vorla::launcher {
namespace {

// All cases run in one process, so TearDown clears the paths given to configure_logging while the
// scratch folder still exists; the next case must not inherit a settings path that has gone.
class GtaoSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }

  // read_gtao_settings takes no path and reads the file last given to configure_logging, so the
  // file must be written and configured first. Repeated calls in one case replace the same
  // VORLA.ini.
  GtaoSettings read_with(const std::string& text) {
    vorla::testing::write_file(folder_ / "VORLA.ini", text);
    EXPECT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(), nullptr, nullptr));
    GtaoSettings settings;
    // Every field is written, whatever the record held before.
    settings.enabled = 7;
    // Like 7 for the switch, 99 is a value no case expects, so a field left unwritten fails its
    // check instead of passing by chance.
    settings.view = 99;
    read_gtao_settings(settings);
    return settings;
  }

  vorla::testing::ScratchFolder folder_;
};

TEST_F(GtaoSettingsTest, WithoutTheKeysTheEffectIsOffWithItsDefaults) {
  const GtaoSettings s = read_with("[Diagnostics]\r\nLogLevel=1\r\n");
  EXPECT_EQ(s.enabled, 0);
  EXPECT_EQ(s.allow_fogged_composition, 0);
  EXPECT_EQ(s.temporal, 0);
  EXPECT_EQ(s.temporal_variance_clamp, 1);
  EXPECT_EQ(s.authored_normals, 1u);
  EXPECT_EQ(s.quality, 2u);
  EXPECT_EQ(s.resolution_divisor, 2u);
  EXPECT_EQ(s.view, 5u);
  EXPECT_EQ(s.denoise_passes, 3u);
  EXPECT_EQ(s.smooth_radius, 1u);
  EXPECT_EQ(s.neighborhood_radius, 2u);
  EXPECT_FLOAT_EQ(s.radius, 0.5f);
  EXPECT_FLOAT_EQ(s.strength, 0.75f);
}

// A nonzero entry counts as on and is stored as 1, so GTAO=2 gives 1.
TEST_F(GtaoSettingsTest, OnlyOverhaulGtaoTurnsTheEffectOn) {
  EXPECT_EQ(read_with("[Overhaul]\r\nGTAO=1\r\n").enabled, 1);
  EXPECT_EQ(read_with("[Overhaul]\r\nGTAO=2\r\n").enabled, 1);
  EXPECT_EQ(read_with("[Overhaul]\r\nGTAO=0\r\n").enabled, 0);
  EXPECT_EQ(read_with("[GTAO]\r\nGTAO=1\r\nEnabled=1\r\n").enabled, 0) << "the switch lives in [Overhaul]";
}

TEST_F(GtaoSettingsTest, ValuesAreClampedToWhatTheEffectSupports) {
  // The radius entry is in hundredths: 90000 would be 900 and stops at 500.
  const GtaoSettings high = read_with(
      "[GTAO]\r\nResolutionDivisor=3\r\nQuality=9\r\nDenoisePasses=8\r\nSmoothRadius=4\r\n"
      "TemporalCurrentNeighborhoodRadius=5\r\nView=6\r\nRadiusHundredths=90000\r\nStrength=250\r\n"
      "AllowFoggedComposition=5\r\nAuthoredNormals=0\r\nTemporal=1\r\nTemporalCurrentVarianceClamp=0\r\n");
  // An unsupported divisor falls back to 2 instead of moving to the nearest bound.
  EXPECT_EQ(high.resolution_divisor, 2u) << "only 1, 2 and 4 divide the resolution";
  EXPECT_EQ(high.quality, 3u);
  EXPECT_EQ(high.denoise_passes, 3u);
  EXPECT_EQ(high.smooth_radius, 3u);
  EXPECT_EQ(high.neighborhood_radius, 2u);
  EXPECT_EQ(high.view, 5u);
  EXPECT_FLOAT_EQ(high.radius, 500.0f);
  EXPECT_FLOAT_EQ(high.strength, 1.0f);
  EXPECT_EQ(high.allow_fogged_composition, 1);
  EXPECT_EQ(high.authored_normals, 0u);
  EXPECT_EQ(high.temporal, 1);
  EXPECT_EQ(high.temporal_variance_clamp, 0);

  // Zero is raised where the effect needs a minimum: passes and neighbourhood radius become 1, the
  // radius one hundredth. The other entries keep it.
  const GtaoSettings low = read_with(
      "[GTAO]\r\nResolutionDivisor=4\r\nQuality=0\r\nDenoisePasses=0\r\nSmoothRadius=0\r\n"
      "TemporalCurrentNeighborhoodRadius=0\r\nView=0\r\nRadiusHundredths=0\r\nStrength=0\r\n");
  EXPECT_EQ(low.resolution_divisor, 4u);
  EXPECT_EQ(low.quality, 0u);
  EXPECT_EQ(low.denoise_passes, 1u) << "at least one pass";
  EXPECT_EQ(low.smooth_radius, 0u);
  EXPECT_EQ(low.neighborhood_radius, 1u);
  EXPECT_EQ(low.view, 0u);
  EXPECT_FLOAT_EQ(low.radius, 0.01f);
  EXPECT_FLOAT_EQ(low.strength, 0.0f);
}

// The results match an unsigned reading: -1 becomes 4294967295, above every cap. A divisor of -4
// is simply unsupported and gives 2.
TEST_F(GtaoSettingsTest, NegativeEntriesTakeTheUpperBound) {
  const GtaoSettings s = read_with("[GTAO]\r\nQuality=-1\r\nRadiusHundredths=-5\r\nStrength=-1\r\nResolutionDivisor=-4\r\n");
  EXPECT_EQ(s.quality, 3u);
  EXPECT_FLOAT_EQ(s.radius, 500.0f);
  EXPECT_FLOAT_EQ(s.strength, 1.0f);
  EXPECT_EQ(s.resolution_divisor, 2u);
}

TEST(ThreadDpiContext, RestoreBringsBackTheSavedContextOnce) {
  const DPI_AWARENESS_CONTEXT before = GetThreadDpiAwarenessContext();
  {
    PerMonitorDpiScope scope = enter_per_monitor_dpi_scope();
    ASSERT_TRUE(scope.entered());
    restore_thread_dpi_context(scope);
    // Context handles are opaque, so equality is asked of the API instead of comparing values.
    EXPECT_TRUE(AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(), before));
    EXPECT_FALSE(scope.entered());
    // What the thread sets after the restore is its own: the scope's end
    // must not undo it.
    SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
    // The first restore emptied the scope, so this call must leave the system-aware setting in
    // place.
    restore_thread_dpi_context(scope);
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_SYSTEM_AWARE);
  }
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_SYSTEM_AWARE);
  // The awareness belongs to the thread that later tests also run on.
  SetThreadDpiAwarenessContext(before);
}

}  // namespace
}  // namespace vorla::launcher

/*
 * Checks the shared audio state as it stands before an engine runs, and that unknown mode values
 * such as 4 are named OFF, so a stray number still yields a name.
 */
#include "runtime/audio/audio_shared_state.h"

#include <gtest/gtest.h>

namespace vorla::audio {
namespace {

TEST(AudioSharedState, ComparisonStartsOnSoThatReverbIsHeardByDefault) {
  EXPECT_EQ(audio_comparison_mode.load(), static_cast<uint32_t>(AudioComparisonMode::On));
  EXPECT_EQ(audio_engine_count.load(), 0u);
}

TEST(AudioSharedState, ComparisonModeNames) {
  const struct {
    uint32_t mode;
    const char* name;
  } cases[] = {{0, "OFF"}, {1, "ON"}, {2, "DRY"}, {3, "WET"}, {4, "OFF"}, {0xFFFFFFFFu, "OFF"}};
  for (const auto& c : cases) EXPECT_STREQ(audio_comparison_name(c.mode), c.name) << c.mode;
}

}  // namespace
}  // namespace vorla::audio

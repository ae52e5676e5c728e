/*
 * Reads the WAV header for 32-bit float samples at 48000 Hz back field by field and checks the
 * sizes that follow from the channel and sample counts.
 */
#include "runtime/audio/float_wave.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorla::audio {
namespace {

uint32_t le32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }
uint16_t le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

TEST(FloatWaveHeader, Fields) {
  struct Case {
    uint16_t channels;
    uint32_t samples;
  };
  for (const Case c : {Case{2, 0}, Case{2, 192000}, Case{1, 7}}) {
    const auto h = float_wave_header(c.channels, c.samples);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[0]), 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes: 48 of the 56 header bytes plus the data, so
    // 192000 samples give 768048.
    EXPECT_EQ(le32(&h[4]), c.samples * 4 + 48);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[8]), 8), "WAVEfmt ");
    EXPECT_EQ(le32(&h[16]), 16u);
    EXPECT_EQ(le16(&h[20]), 3u);
    EXPECT_EQ(le16(&h[22]), c.channels);
    EXPECT_EQ(le32(&h[24]), 48000u);
    EXPECT_EQ(le32(&h[28]), c.channels * 192000u);
    EXPECT_EQ(le16(&h[32]), c.channels * 4u);
    EXPECT_EQ(le16(&h[34]), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[36]), 4), "fact");
    EXPECT_EQ(le32(&h[40]), 4u);
    // Counts frames, not samples: 192000 samples in 2 channels are 96000.
    EXPECT_EQ(le32(&h[44]), c.samples / c.channels);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[48]), 4), "data");
    EXPECT_EQ(le32(&h[52]), c.samples * 4);
  }
}

}  // namespace
}  // namespace vorla::audio

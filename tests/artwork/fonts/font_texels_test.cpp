// Decoding game font textures: 32-bit rows copied (alpha forced for X8),
// and DXT3 / DXT5 blocks whose texels are known by construction.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/artwork/fonts/font_texels.h"

namespace vorla::artwork {
namespace {

constexpr uint32_t kFormatDxt1 = 0x31545844;
constexpr uint32_t kFormatR5G6B5 = 23;

uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return (a << 24) | (r << 16) | (g << 8) | b; }

// A colour block: endpoints c0, c1 (5:6:5) and texel i using index i % 4.
std::vector<uint8_t> colour_block(uint16_t c0, uint16_t c1) {
  return {static_cast<uint8_t>(c0), static_cast<uint8_t>(c0 >> 8), static_cast<uint8_t>(c1),
          static_cast<uint8_t>(c1 >> 8), 0xE4, 0xE4, 0xE4, 0xE4};
}

// DXT3 alpha: texel i has the 4-bit alpha i.
const std::vector<uint8_t> kRampAlpha{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// DXT5 alpha: endpoints a0, a1, texel i using index i for i < 8, else 0.
std::vector<uint8_t> interpolated_alpha(uint8_t a0, uint8_t a1) {
  uint64_t indices = 0;
  for (uint64_t i = 0; i < 8; ++i) indices |= i << (3 * i);
  std::vector<uint8_t> block{a0, a1};
  for (int i = 0; i < 6; ++i) block.push_back(static_cast<uint8_t>(indices >> (8 * i)));
  return block;
}

std::vector<uint32_t> decode(uint32_t format, uint32_t width, uint32_t height, size_t pitch,
                             const std::vector<uint8_t>& bits) {
  std::vector<uint32_t> pixels;
  EXPECT_TRUE(decode_texture_texels(format, width, height, pitch, bits.data(), pixels));
  EXPECT_EQ(pixels.size(), size_t{width} * height);
  return pixels;
}

TEST(FontTexels, Dxt3HasExplicitAlphaAndFourColoursInEitherEndpointOrder) {
  // Pure red and pure blue: the thirds are (170, 0, 85) and (85, 0, 170).
  const std::vector<uint32_t> red_first = decode(kFormatDxt3, 4, 4, 16, join(kRampAlpha, colour_block(0xF800, 0x001F)));
  const uint32_t red_palette[4] = {0xFF0000, 0x0000FF, 0xAA0055, 0x5500AA};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(red_first[i], ((i * 17) << 24) | red_palette[i % 4]) << i;
  // The smaller endpoint first is still four colours, never transparent black.
  const std::vector<uint32_t> blue_first = decode(kFormatDxt3, 4, 4, 16, join(kRampAlpha, colour_block(0x001F, 0xF800)));
  const uint32_t blue_palette[4] = {0x0000FF, 0xFF0000, 0x5500AA, 0xAA0055};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(blue_first[i], ((i * 17) << 24) | blue_palette[i % 4]) << i;
}

TEST(FontTexels, Dxt565ChannelsWidenByRepeatingTheirHighBits) {
  // r = 16, g = 32, b = 16 of 31, 63, 31: 132, 130, 132.
  const std::vector<uint32_t> pixels = decode(kFormatDxt3, 4, 4, 16, join(kRampAlpha, colour_block(0x8410, 0x8410)));
  EXPECT_EQ(pixels[0] & 0xFFFFFF, 0x848284u);
}

TEST(FontTexels, Dxt5InterpolatesEightOrSixAlphaValues) {
  const uint32_t white = 0xFFFF;
  const std::vector<uint32_t> eight = decode(kFormatDxt5, 4, 4, 16, join(interpolated_alpha(200, 60), colour_block(white, white)));
  const uint32_t eight_values[8] = {200, 60, 180, 160, 140, 120, 100, 80};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(eight[i], argb(i < 8 ? eight_values[i] : 200, 255, 255, 255)) << i;
  const std::vector<uint32_t> six = decode(kFormatDxt5, 4, 4, 16, join(interpolated_alpha(60, 200), colour_block(white, white)));
  const uint32_t six_values[8] = {60, 200, 88, 116, 144, 172, 0, 255};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(six[i], argb(i < 8 ? six_values[i] : 60, 255, 255, 255)) << i;
}

TEST(FontTexels, BlocksPastTheEdgeAreDropped) {
  // 5 x 3: two blocks across (a red one, a blue one) in one block row, with
  // room to spare in the pitch.
  std::vector<uint8_t> bits = join(join(kRampAlpha, colour_block(0xF800, 0xF800)), join(kRampAlpha, colour_block(0x001F, 0x001F)));
  bits.resize(40, 0xCD);
  const std::vector<uint32_t> pixels = decode(kFormatDxt3, 5, 3, 40, bits);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 5; ++x) {
      const uint32_t texel = y * 4 + x % 4;
      EXPECT_EQ(pixels[y * 5 + x], ((texel * 17) << 24) | (x < 4 ? 0xFF0000u : 0x0000FFu)) << x << "," << y;
    }
  }
}

TEST(FontTexels, ThirtyTwoBitRowsAreCopiedAndX8GetsOpaqueAlpha) {
  // Two rows of two pixels, eight bytes of padding after each.
  std::vector<uint8_t> bits(32, 0xEE);
  const uint32_t row0[2] = {0x11223344, 0x00ABCDEF};
  const uint32_t row1[2] = {0x80FF0000, 0x7F00FF00};
  std::memcpy(bits.data(), row0, 8);
  std::memcpy(bits.data() + 16, row1, 8);
  EXPECT_EQ(decode(kFormatA8R8G8B8, 2, 2, 16, bits), (std::vector<uint32_t>{0x11223344, 0x00ABCDEF, 0x80FF0000, 0x7F00FF00}));
  EXPECT_EQ(decode(kFormatX8R8G8B8, 2, 2, 16, bits), (std::vector<uint32_t>{0xFF223344, 0xFFABCDEF, 0xFFFF0000, 0xFF00FF00}));
}

TEST(FontTexels, RefusesWhatItCannotDecode) {
  const std::vector<uint8_t> bits(4096 * 4 * 2, 0);
  struct Case {
    const char* what;
    uint32_t format, width, height;
    size_t pitch;
    const void* bits;
  };
  const Case cases[] = {
      {"pitch below width x 4", kFormatA8R8G8B8, 4, 1, 15, bits.data()},
      {"pitch below one block row", kFormatDxt3, 5, 4, 31, bits.data()},
      {"width 4097", kFormatA8R8G8B8, 4097, 1, 4097 * 4, bits.data()},
      {"height 0", kFormatX8R8G8B8, 4, 0, 16, bits.data()},
      {"null bits", kFormatDxt5, 4, 4, 16, nullptr},
      {"DXT1", kFormatDxt1, 4, 4, 16, bits.data()},
      {"R5G6B5", kFormatR5G6B5, 4, 4, 16, bits.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> pixels{7};
    EXPECT_FALSE(decode_texture_texels(c.format, c.width, c.height, c.pitch, c.bits, pixels));
    EXPECT_EQ(pixels, std::vector<uint32_t>{7});
  }
  std::vector<uint32_t> pixels;
  EXPECT_TRUE(decode_texture_texels(kFormatA8R8G8B8, 4096, 1, 4096 * 4, bits.data(), pixels)) << "4096 is the widest";
}

}  // namespace
}  // namespace vorla::artwork

/*
 * Unpacks a font texture into one 32-bit value per pixel. Plain formats are copied row by row;
 * block formats go through decode_blocks, which joins an alpha half and a colour half for each 4
 * by 4 block. Everything is decoded into a local vector that replaces the caller's at the very
 * end, so a refusal leaves the caller's pixels alone.
 */
#include "runtime/artwork/fonts/font_texels.h"

#include <array>
#include <cstring>
#include <utility>

namespace vorla::artwork {
namespace {

constexpr uint32_t kBlockSide = 4;
constexpr size_t kBlockBytes = 16;

uint16_t u16_at(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

uint32_t u32_at(const uint8_t* at) {
  // Copied bytewise because the address need not be aligned for a 32-bit read.
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

struct Rgb {
  uint32_t r, g, b;
};

// 5:6:5 widened to 8 bits per channel by repeating the high bits.
Rgb expand_565(uint16_t colour) {
  const uint32_t r = (colour >> 11) & 0x1F;
  const uint32_t g = (colour >> 5) & 0x3F;
  const uint32_t b = colour & 0x1F;
  // Repeating the high bits reaches both ends of the range: 31 becomes 248 | 7 = 255 and 0 stays
  // 0.
  return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
}

// The colour half of a DXT3 or DXT5 block: always four colours, the two
// between the endpoints at a third and two thirds.
std::array<uint32_t, 16> decode_colours(const uint8_t* block) {
  const Rgb c0 = expand_565(u16_at(block));
  const Rgb c1 = expand_565(u16_at(block + 2));
  const Rgb palette[4] = {c0,
                          c1,
                          {(2 * c0.r + c1.r) / 3, (2 * c0.g + c1.g) / 3, (2 * c0.b + c1.b) / 3},
                          {(c0.r + 2 * c1.r) / 3, (c0.g + 2 * c1.g) / 3, (c0.b + 2 * c1.b) / 3}};
  // Two bits per texel, lowest bits first, row by row from the top left.
  const uint32_t indices = u32_at(block + 4);
  std::array<uint32_t, 16> texels{};
  for (uint32_t i = 0; i < 16; ++i) {
    const Rgb& c = palette[(indices >> (2 * i)) & 3];
    texels[i] = (c.r << 16) | (c.g << 8) | c.b;
  }
  return texels;
}

// Explicit 4-bit alpha, widened by repetition.
std::array<uint32_t, 16> decode_explicit_alpha(const uint8_t* block) {
  std::array<uint32_t, 16> alpha{};
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t nibble = (block[i / 2] >> (4 * (i % 2))) & 0xF;
    // 17 spreads 0..15 evenly over 0..255: 8 becomes 136 and 15 becomes 255.
    alpha[i] = nibble * 17;
  }
  return alpha;
}

// Two endpoints and 3-bit indices: eight interpolated values when the first
// endpoint is larger, else six and the two extremes.
std::array<uint32_t, 16> decode_interpolated_alpha(const uint8_t* block) {
  const uint32_t a0 = block[0];
  const uint32_t a1 = block[1];
  std::array<uint32_t, 8> values{a0, a1};
  if (a0 > a1) {
    // Endpoints 255 and 0 give 218 for i = 1 and 36 for i = 6.
    for (uint32_t i = 1; i <= 6; ++i) values[i + 1] = ((7 - i) * a0 + i * a1) / 7;
  } else {
    // Endpoints 0 and 255 give 51, 102, 153 and 204; equal endpoints take this branch too.
    for (uint32_t i = 1; i <= 4; ++i) values[i + 1] = ((5 - i) * a0 + i * a1) / 5;
    values[6] = 0;
    values[7] = 255;
  }
  // Sixteen 3-bit indices fill 48 bits and cross byte borders, so the six bytes are joined before
  // any is extracted.
  uint64_t indices = 0;
  for (uint32_t i = 0; i < 6; ++i) indices |= uint64_t{block[2 + i]} << (8 * i);
  std::array<uint32_t, 16> alpha{};
  for (uint32_t i = 0; i < 16; ++i) alpha[i] = values[(indices >> (3 * i)) & 7];
  return alpha;
}

void decode_blocks(uint32_t format, uint32_t width, uint32_t height, size_t pitch, const uint8_t* bits,
                   std::vector<uint32_t>& pixels) {
  // Rounds up, so a width of 6 takes two blocks.
  const uint32_t blocks_wide = (width + kBlockSide - 1) / kBlockSide;
  const uint32_t blocks_high = (height + kBlockSide - 1) / kBlockSide;
  for (uint32_t by = 0; by < blocks_high; ++by) {
    for (uint32_t bx = 0; bx < blocks_wide; ++bx) {
      const uint8_t* block = bits + by * pitch + bx * kBlockBytes;
      const std::array<uint32_t, 16> alpha =
          format == kFormatDxt3 ? decode_explicit_alpha(block) : decode_interpolated_alpha(block);
      // Alpha fills the first 8 bytes of a block and colour the last 8.
      const std::array<uint32_t, 16> colours = decode_colours(block + 8);
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t x = bx * kBlockSide + i % kBlockSide;
        const uint32_t y = by * kBlockSide + i / kBlockSide;
        // Blocks on the right and bottom edges may reach past the texture; their surplus texels
        // are dropped.
        if (x < width && y < height) pixels[size_t{y} * width + x] = (alpha[i] << 24) | colours[i];
      }
    }
  }
}

}  // namespace

bool decode_texture_texels(uint32_t format, uint32_t width, uint32_t height, size_t pitch, const void* bits,
                           std::vector<uint32_t>& pixels) {
  // The side limit also keeps the size products below small.
  if (!bits || width == 0 || height == 0 || width > kLargestTexelSide || height > kLargestTexelSide) return false;
  const auto* bytes = static_cast<const uint8_t*>(bits);
  std::vector<uint32_t> decoded(size_t{width} * height);
  if (format == kFormatA8R8G8B8 || format == kFormatX8R8G8B8) {
    if (pitch < size_t{width} * 4) return false;
    // Advances by pitch in the source but by width in the result, which drops row padding.
    for (uint32_t y = 0; y < height; ++y) std::memcpy(&decoded[size_t{y} * width], bytes + y * pitch, width * 4);
    // The top byte carries no alpha in this format, so the pixels are made opaque.
    if (format == kFormatX8R8G8B8)
      for (uint32_t& pixel : decoded) pixel |= 0xFF000000u;
  } else if (format == kFormatDxt3 || format == kFormatDxt5) {
    // Here a row is a row of blocks: width 6 needs at least 2 * 16 = 32 bytes.
    if (pitch < size_t{(width + kBlockSide - 1) / kBlockSide} * kBlockBytes) return false;
    decode_blocks(format, width, height, pitch, bytes, decoded);
  } else {
    return false;
  }
  pixels = std::move(decoded);
  return true;
}

}  // namespace vorla::artwork

#pragma once
// The six texture formats of the Vulkan device, and the extent and rectangle
// rules that textures, surfaces and copies share. Plain values: no Windows
// header, so the rules are checked on the host too.

#include <array>
#include <cstdint>
#include <optional>

namespace vorla::vk {

struct TextureFormatInfo {
  uint32_t format;          // D3DFORMAT
  uint32_t capability_bit;  // also the IR image format code
  uint32_t block_width;
  uint32_t block_height;
  uint32_t block_bytes;
};

constexpr uint32_t four_character_code(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}

inline constexpr uint32_t kFormatA8R8G8B8 = 21;
inline constexpr uint32_t kFormatX8R8G8B8 = 22;
inline constexpr uint32_t kFormatV8U8 = 60;
inline constexpr uint32_t kFormatDxt1 = four_character_code('D', 'X', 'T', '1');
inline constexpr uint32_t kFormatDxt3 = four_character_code('D', 'X', 'T', '3');
inline constexpr uint32_t kFormatDxt5 = four_character_code('D', 'X', 'T', '5');
inline constexpr uint32_t kFormatD24S8 = 75;
inline constexpr uint32_t kFormatD16 = 80;

inline constexpr std::array<TextureFormatInfo, 6> kTextureFormats{{
    {kFormatA8R8G8B8, 0, 1, 1, 4},
    {kFormatX8R8G8B8, 1, 1, 1, 4},
    {kFormatV8U8, 2, 1, 1, 2},
    {kFormatDxt1, 3, 4, 4, 8},
    {kFormatDxt3, 4, 4, 4, 16},
    {kFormatDxt5, 5, 4, 4, 16},
}};

constexpr const TextureFormatInfo* find_texture_format(uint32_t format) {
  for (const TextureFormatInfo& row : kTextureFormats) {
    if (row.format == format) return &row;
  }
  return nullptr;
}

// The format has a row and the renderer's support word has its bit.
constexpr bool texture_format_supported(uint32_t format, uint32_t support_word) {
  const TextureFormatInfo* row = find_texture_format(format);
  return row != nullptr && ((support_word >> row->capability_bit) & 1) != 0;
}

// Non-zero, at most 16384 on each side and at most 16M texels in all.
constexpr bool texture_extent_valid(uint32_t width, uint32_t height) {
  return width != 0 && height != 0 && width <= 16384 && height <= 16384 &&
         16777216 / height >= width;
}

// 1 + the halvings of the larger side down to 1.
constexpr uint32_t full_level_count(uint32_t width, uint32_t height) {
  uint32_t largest = width > height ? width : height;
  uint32_t levels = 1;
  while (largest > 1) {
    largest /= 2;
    ++levels;
  }
  return levels;
}

constexpr uint32_t blocks_across(uint32_t texels, uint32_t block) { return (texels + block - 1) / block; }

constexpr uint32_t level_pitch(const TextureFormatInfo& row, uint32_t width) {
  return blocks_across(width, row.block_width) * row.block_bytes;
}

constexpr uint32_t level_size(const TextureFormatInfo& row, uint32_t width, uint32_t height) {
  return level_pitch(row, width) * blocks_across(height, row.block_height);
}

// A rectangle in texels, as the platform's RECT holds it.
struct TexelRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// Not empty and inside a level of this extent.
constexpr bool rect_in_extent(const TexelRect& r, uint32_t width, uint32_t height) {
  return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top &&
         int64_t{r.right} <= int64_t{width} && int64_t{r.bottom} <= int64_t{height};
}

// Left and top on block edges; right and bottom on block edges or on the
// level's own edge (a level narrower than a block ends inside one).
constexpr bool rect_block_aligned(const TexelRect& r, const TextureFormatInfo& row, uint32_t width,
                                  uint32_t height) {
  const auto on_edge = [](int64_t value, uint32_t block) { return value % block == 0; };
  return on_edge(r.left, row.block_width) && on_edge(r.top, row.block_height) &&
         (on_edge(r.right, row.block_width) || int64_t{r.right} == int64_t{width}) &&
         (on_edge(r.bottom, row.block_height) || int64_t{r.bottom} == int64_t{height});
}

}  // namespace vorla::vk

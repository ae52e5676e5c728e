#pragma once
// Host pixel data and the regions of the renderer's image transfers, and the
// formats those transfers know the block geometry of.

#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

#include "runtime/vk/texture_formats.h"

namespace vorla::vk {

// One image level in host memory: rows of blocks, `row_pitch` bytes apart.
struct ImagePixels {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t row_pitch = 0;
  std::vector<uint8_t> bytes;  // ceil(height / block height) rows
};

// Coordinates are texels.
struct UploadRegion {
  uint32_t mip = 0;
  const ImagePixels* source = nullptr;
  uint32_t source_x = 0;
  uint32_t source_y = 0;
  uint32_t target_x = 0;
  uint32_t target_y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layer = 0;
};

// A whole mip of one layer.
struct TextureLevel {
  uint32_t mip = 0;
  uint32_t layer = 0;
  const ImagePixels* pixels = nullptr;
};

// Right and bottom are exclusive.
struct ImageRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct CopyRegion {
  uint32_t source_x = 0;
  uint32_t source_y = 0;
  uint32_t target_x = 0;
  uint32_t target_y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct TransferFormatInfo {
  uint32_t d3d_format;  // 0 for the renderer's internal formats
  int32_t format;       // VkFormat
  uint32_t block_width;
  uint32_t block_height;
  uint32_t block_bytes;
  uint32_t alpha_ignored;
  const char* name;

  uint64_t region_bytes(uint32_t width, uint32_t height) const {
    return uint64_t{(height + block_height - 1) / block_height} * row_bytes(width);
  }
  uint32_t row_bytes(uint32_t width) const { return (width + block_width - 1) / block_width * block_bytes; }
};

// The largest upload or download staged at once.
inline constexpr uint64_t kMaxTransferStagingBytes = 134217728;  // 128 MiB

// Internal formats first, then the texture format table; null when the
// format cannot be transferred.
inline const TransferFormatInfo* find_transfer_format(int32_t format) {
  static constexpr TransferFormatInfo kInternal[] = {
      {0, VK_FORMAT_R8G8B8A8_SNORM, 1, 1, 4, 0, "packed RGBA8 signed"},
      {0, VK_FORMAT_R32G32B32A32_SFLOAT, 1, 1, 16, 0, "RGBA32F"},
      {0, VK_FORMAT_R5G6B5_UNORM_PACK16, 1, 1, 2, 1, "RGB565 UNORM"},
      {0, VK_FORMAT_R4G4B4A4_UNORM_PACK16, 1, 1, 2, 0, "RGBA4 UNORM"},
      {0, VK_FORMAT_R8_UNORM, 1, 1, 1, 0, "auxiliary R8 UNORM"},
      {0, VK_FORMAT_R16G16B16A16_SFLOAT, 1, 1, 8, 0, "receiver RGBA16F"},
      {0, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 1, 4, 0, "receiver authored packed10"},
  };
  static constexpr auto kTextureRows = [] {
    std::array<TransferFormatInfo, std::size(kVulkanTextureFormats)> rows{};
    for (size_t i = 0; i < rows.size(); ++i) {
      const VulkanTextureFormat& t = kVulkanTextureFormats[i];
      rows[i] = {t.d3d_format, t.format, t.block_width, t.block_height, t.block_bytes, t.alpha_ignored, t.name};
    }
    return rows;
  }();
  for (const TransferFormatInfo& row : kInternal)
    if (row.format == format) return &row;
  for (const TransferFormatInfo& row : kTextureRows)
    if (row.format == format) return &row;
  return nullptr;
}

}  // namespace vorla::vk

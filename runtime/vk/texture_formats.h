#pragma once
// The Direct3D 8 texture formats the renderer samples, with their Vulkan
// formats and block geometry. Which rows a device supports is decided when
// the session starts.

#include <cstdint>
#include <span>

#include "runtime/vk/vulkan_api.h"

namespace vorla::vk {

struct VulkanTextureFormat {
  uint32_t d3d_format;
  int32_t format;  // VkFormat
  uint32_t block_width;
  uint32_t block_height;
  uint32_t block_bytes;
  uint32_t alpha_ignored;
  const char* name;
  uint32_t mapping[4];  // VkComponentSwizzle of the sampled view: r, g, b, a
};
static_assert(sizeof(void*) != 4 || sizeof(VulkanTextureFormat) == 44);

inline constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

inline constexpr uint32_t kD3dFormatA8R8G8B8 = 21;
inline constexpr uint32_t kD3dFormatX8R8G8B8 = 22;
inline constexpr uint32_t kD3dFormatV8U8 = 60;
inline constexpr uint32_t kD3dFormatDxt1 = fourcc('D', 'X', 'T', '1');
inline constexpr uint32_t kD3dFormatDxt3 = fourcc('D', 'X', 'T', '3');
inline constexpr uint32_t kD3dFormatDxt5 = fourcc('D', 'X', 'T', '5');
static_assert(kD3dFormatDxt1 == 0x31545844u && kD3dFormatDxt5 == 0x35545844u);

inline constexpr uint32_t kIdentity = VK_COMPONENT_SWIZZLE_IDENTITY;
inline constexpr uint32_t kOne = VK_COMPONENT_SWIZZLE_ONE;

inline constexpr VulkanTextureFormat kVulkanTextureFormats[] = {
    {kD3dFormatA8R8G8B8, VK_FORMAT_B8G8R8A8_UNORM, 1, 1, 4, 0, "ARGB8", {kIdentity, kIdentity, kIdentity, kIdentity}},
    {kD3dFormatX8R8G8B8, VK_FORMAT_B8G8R8A8_UNORM, 1, 1, 4, 1, "XRGB8", {kIdentity, kIdentity, kIdentity, kIdentity}},
    // Bump maps: the two signed channels, blue and alpha read as one.
    {kD3dFormatV8U8, VK_FORMAT_R8G8_SNORM, 1, 1, 2, 0, "V8U8", {kIdentity, kIdentity, kOne, kOne}},
    {kD3dFormatDxt1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 4, 8, 0, "DXT1", {kIdentity, kIdentity, kIdentity, kIdentity}},
    {kD3dFormatDxt3, VK_FORMAT_BC2_UNORM_BLOCK, 4, 4, 16, 0, "DXT3", {kIdentity, kIdentity, kIdentity, kIdentity}},
    {kD3dFormatDxt5, VK_FORMAT_BC3_UNORM_BLOCK, 4, 4, 16, 0, "DXT5", {kIdentity, kIdentity, kIdentity, kIdentity}},
};

// The row of a Direct3D format, null when the renderer cannot sample it.
inline const VulkanTextureFormat* find_vulkan_texture_format(uint32_t d3d_format) {
  for (const VulkanTextureFormat& row : kVulkanTextureFormats)
    if (row.d3d_format == d3d_format) return &row;
  return nullptr;
}

}  // namespace vorla::vk

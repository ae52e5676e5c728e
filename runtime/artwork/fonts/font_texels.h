#pragma once
// The pixels of a game font texture as 0xAARRGGBB, from the formats the
// game's fonts come in: 32-bit colour with or without alpha, and the block
// compressed DXT3 and DXT5. Free of platform headers.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorla::artwork {

// Direct3D 8 format numbers.
inline constexpr uint32_t kFormatA8R8G8B8 = 21;
inline constexpr uint32_t kFormatX8R8G8B8 = 22;
inline constexpr uint32_t kFormatDxt3 = 0x33545844;  // "DXT3"
inline constexpr uint32_t kFormatDxt5 = 0x35545844;  // "DXT5"

inline constexpr uint32_t kLargestTexelSide = 4096;

// Decodes `height` rows (of 4x4 blocks for DXT) `pitch` bytes apart into
// `pixels`, top row first. False for null bits, a side of 0 or above 4096,
// a pitch shorter than one row, or another format; `pixels` is then
// unchanged.
bool decode_texture_texels(uint32_t format, uint32_t width, uint32_t height, size_t pitch, const void* bits,
                           std::vector<uint32_t>& pixels);

}  // namespace vorla::artwork

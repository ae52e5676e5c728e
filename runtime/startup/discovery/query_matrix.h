#pragma once
// The fixed matrix of Direct3D 8 queries the native probe asks per adapter.
// The probe walks these lists and the validator accepts only keys from them,
// so both read the one copy here.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "runtime/startup/discovery/d3d8_records.h"

namespace vorla::startup::discovery::queries {

// Formats checked as textures, volumes and cube maps, in query order.
inline constexpr uint32_t kTextureCheckFormats[] = {
    kFormatR8G8B8, kFormatA8R8G8B8, kFormatX8R8G8B8, kFormatR5G6B5, kFormatX1R5G5B5,
    kFormatA1R5G5B5, 26, 28, 40, 41, 50, 51, kFormatV8U8, 61, 62, 63, 64, 67, 71, 73,
    kFormatD24S8, 77, kFormatD16, 81, 82, 83, 84, 85, kFormatDxt1, kFormatDxt2, kFormatDxt3,
    kFormatDxt4, kFormatDxt5};
static_assert(std::size(kTextureCheckFormats) == 33);

// Formats checked as surfaces and for multisampling, in query order.
inline constexpr uint32_t kSurfaceCheckFormats[] = {kFormatA8R8G8B8, kFormatX8R8G8B8,
                                                    kFormatR5G6B5,   kFormatX1R5G5B5,
                                                    kFormatD24S8,    kFormatD16};
static_assert(std::size(kSurfaceCheckFormats) == 6);

inline constexpr uint32_t kTextureUsages[] = {0, 1, 512};  // plain, render target, dynamic
inline constexpr uint32_t kSurfaceUsages[] = {0, 1, 2};    // plain, render target, depth stencil
// Combinations of write-only (8), software processing (16) and dynamic (512).
inline constexpr uint32_t kBufferUsages[] = {0, 8, 16, 24, 512, 520, 528, 536};
inline constexpr uint32_t kBufferFormats[] = {kFormatVertexData, kFormatIndex16, kFormatIndex32};
inline constexpr uint32_t kDepthFormats[] = {kFormatD24S8, kFormatD16};

inline constexpr uint32_t kResourceSurface = 1;
inline constexpr uint32_t kResourceTexture = 3;
inline constexpr uint32_t kResourceVolumeTexture = 4;
inline constexpr uint32_t kResourceCubeTexture = 5;
inline constexpr uint32_t kResourceVertexBuffer = 6;
inline constexpr uint32_t kResourceIndexBuffer = 7;
inline constexpr uint32_t kTextureResources[] = {kResourceTexture, kResourceVolumeTexture,
                                                 kResourceCubeTexture};

inline constexpr uint32_t kMaxMultisampleType = 16;

// Queries of one available adapter with `e` display formats seen: GetDeviceCaps,
// GetAdapterDisplayMode, then per display format the device types, texture,
// surface and buffer formats and depth matches, then the multisample types.
constexpr uint32_t adapter_query_count(uint32_t e) {
  const uint32_t per_format = static_cast<uint32_t>(
      2 * e + 2 + std::size(kTextureCheckFormats) * std::size(kTextureResources) *
                      std::size(kTextureUsages) +
      std::size(kSurfaceCheckFormats) * std::size(kSurfaceUsages) +
      std::size(kBufferUsages) * std::size(kBufferFormats) + 2 * e);
  const uint32_t multisample =
      static_cast<uint32_t>(std::size(kSurfaceCheckFormats) * 2 * (kMaxMultisampleType + 1));
  return 1 + 1 + e * per_format + multisample;
}
static_assert(adapter_query_count(2) == 904 && adapter_query_count(3) == 1265);

template <typename T, size_t N>
constexpr bool contains(const T (&list)[N], T value) {
  for (const T& item : list) {
    if (item == value) return true;
  }
  return false;
}

}  // namespace vorla::startup::discovery::queries

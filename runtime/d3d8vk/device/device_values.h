#pragma once
// Checks and words the device's state calls share: finite values, the world
// transform's number, and "%lu" fields.

#include <windows.h>

#include <d3d8.h>

#include <cmath>
#include <cstdint>

namespace vorla::vk::device_values {

inline constexpr uint32_t kWorldTransform = 256;  // D3DTS_WORLD

inline unsigned long ul(uint32_t value) { return static_cast<unsigned long>(value); }

inline bool finite(float value) { return std::isfinite(value); }
inline bool finite(const D3DCOLORVALUE& c) { return finite(c.r) && finite(c.g) && finite(c.b) && finite(c.a); }
inline bool finite(const D3DVECTOR& v) { return finite(v.x) && finite(v.y) && finite(v.z); }

}  // namespace vorla::vk::device_values

#pragma once
// The records both diagnostic overlays share: the vertex of every overlay
// triangle, a coloured text line, the per-frame counters the caller fills,
// the memory readout and the palette. Plain data, no platform types.

#include <cstdint>
#include <string>

namespace vorla {

// Pre-transformed and coloured (XYZRHW | DIFFUSE), so it draws with no
// transform, texture or shader of its own.
struct OverlayVertex {
  float x;
  float y;
  float z;
  float rhw;
  uint32_t color;  // ARGB
};
static_assert(sizeof(OverlayVertex) == 20, "the overlay's vertex stride is 20 bytes");

struct OverlayLine {
  std::string text;
  uint32_t color;  // ARGB
};

// Filled by whoever draws the overlay; the native overlay sets `frame` only.
struct OverlayCounters {
  uint64_t frame = 0;
  uint64_t upload_bytes = 0;
  uint32_t draws = 0;
  double render_fps = 0.0;
  double render_frame_ms = 0.0;
  uint8_t render_valid = 0;
  double submits_per_second = 0.0;
  uint8_t submit_valid = 0;
  uint8_t has_render_lines = 0;  // the render and display lines replace the plain rate line
  double display_fps = 0.0;
  double mode_hz = 0.0;
  uint8_t display_timing = 0;  // the driver reports display timing
  uint8_t display_fps_valid = 0;
  uint8_t mode_valid = 0;
};

// The process and address-space part of what the composer reads about
// memory, as the memory sampler measures it; sizes in bytes, the age in ms.
struct MemoryMeasurement {
  uint64_t working_set = 0;
  uint64_t private_commit = 0;
  uint64_t virtual_total = 0;
  uint64_t virtual_available = 0;
  uint64_t largest_free = 0;
  uint64_t largest_age_ms = 0;
  uint32_t address_bits = 0;
  uint8_t process_valid = 0;
  uint8_t virtual_valid = 0;
  uint8_t largest_valid = 0;
  uint8_t laa_known = 0;
  uint8_t laa = 0;
};

// What the composer reads about memory.
struct MemoryReadout : MemoryMeasurement {
  uint8_t sampling = 0;  // an address-space scan is running
  uint64_t gpu_usage = 0;
  uint64_t gpu_budget = 0;
  uint64_t gpu_heap = 0;
  uint8_t gpu_valid = 0;
  uint8_t gpu_budget_valid = 0;
  uint8_t gpu_is_vram = 0;
};

namespace overlay_colors {
inline constexpr uint32_t kPanel = 0xD0081018;
inline constexpr uint32_t kTitle = 0xFF80E8C8;  // also the error count without errors
inline constexpr uint32_t kNormal = 0xFFE0E8F0;
inline constexpr uint32_t kCompactError = 0xFFFFA080;
inline constexpr uint32_t kWarning = 0xFFFF8080;  // also ERROR log lines
inline constexpr uint32_t kInfo = 0xFF80C8FF;
inline constexpr uint32_t kDebug = 0xFFC8A0FF;
inline constexpr uint32_t kSecondary = 0xFFA0A8B8;  // also TRACE log lines
}  // namespace overlay_colors

}  // namespace vorla

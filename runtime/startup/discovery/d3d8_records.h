#pragma once
// Direct3D 8 records as discovery stores them, written for code that must
// stay free of Windows headers. Each one has the size and member order of
// its Direct3D 8 counterpart, so the probe can copy a query's answer in and
// the factory can copy it out byte for byte.

#include <cstdint>

namespace vorla::startup::discovery {

// D3DCAPS8: 53 four-byte members; the eight floats are the ones a reader
// must check for infinities and NaNs.
struct Caps8 {
  uint32_t device_type;
  uint32_t adapter_ordinal;
  uint32_t caps;
  uint32_t caps2;
  uint32_t caps3;
  uint32_t presentation_intervals;
  uint32_t cursor_caps;
  uint32_t dev_caps;
  uint32_t primitive_misc_caps;
  uint32_t raster_caps;
  uint32_t z_cmp_caps;
  uint32_t src_blend_caps;
  uint32_t dest_blend_caps;
  uint32_t alpha_cmp_caps;
  uint32_t shade_caps;
  uint32_t texture_caps;
  uint32_t texture_filter_caps;
  uint32_t cube_texture_filter_caps;
  uint32_t volume_texture_filter_caps;
  uint32_t texture_address_caps;
  uint32_t volume_texture_address_caps;
  uint32_t line_caps;
  uint32_t max_texture_width;
  uint32_t max_texture_height;
  uint32_t max_volume_extent;
  uint32_t max_texture_repeat;
  uint32_t max_texture_aspect_ratio;
  uint32_t max_anisotropy;
  float max_vertex_w;
  float guard_band_left;
  float guard_band_top;
  float guard_band_right;
  float guard_band_bottom;
  float extents_adjust;
  uint32_t stencil_caps;
  uint32_t fvf_caps;
  uint32_t texture_op_caps;
  uint32_t max_texture_blend_stages;
  uint32_t max_simultaneous_textures;
  uint32_t vertex_processing_caps;
  uint32_t max_active_lights;
  uint32_t max_user_clip_planes;
  uint32_t max_vertex_blend_matrices;
  uint32_t max_vertex_blend_matrix_index;
  float max_point_size;
  uint32_t max_primitive_count;
  uint32_t max_vertex_index;
  uint32_t max_streams;
  uint32_t max_stream_stride;
  uint32_t vertex_shader_version;
  uint32_t max_vertex_shader_const;
  uint32_t pixel_shader_version;
  float max_pixel_shader_value;

  bool operator==(const Caps8&) const = default;
};
inline constexpr uint32_t kCaps8Words = 53;
static_assert(sizeof(Caps8) == 212, "D3DCAPS8 is 53 four-byte members");
static_assert(sizeof(float) == 4 && sizeof(Caps8) == kCaps8Words * 4);

struct Guid8 {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  bool operator==(const Guid8&) const = default;
};
static_assert(sizeof(Guid8) == 16);

// D3DADAPTER_IDENTIFIER8. The 64-bit driver version is aligned to 8 on every
// Windows target, which leaves four bytes of tail padding: 1072 in all.
struct AdapterIdentifier8 {
  char driver[512];
  char description[512];
  alignas(8) uint64_t driver_version;
  uint32_t vendor_id;
  uint32_t device_id;
  uint32_t sub_sys_id;
  uint32_t revision;
  Guid8 device_identifier;
  uint32_t whql_level;

  bool operator==(const AdapterIdentifier8&) const = default;
};
static_assert(sizeof(AdapterIdentifier8) == 1072);

// D3DDISPLAYMODE.
struct DisplayMode8 {
  uint32_t width;
  uint32_t height;
  uint32_t refresh_rate;
  uint32_t format;

  bool operator==(const DisplayMode8&) const = default;
};
static_assert(sizeof(DisplayMode8) == 16);

constexpr uint32_t make_four_cc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// The D3DFORMAT values discovery names.
inline constexpr uint32_t kFormatUnknown = 0;
inline constexpr uint32_t kFormatR8G8B8 = 20;
inline constexpr uint32_t kFormatA8R8G8B8 = 21;
inline constexpr uint32_t kFormatX8R8G8B8 = 22;
inline constexpr uint32_t kFormatR5G6B5 = 23;
inline constexpr uint32_t kFormatX1R5G5B5 = 24;
inline constexpr uint32_t kFormatA1R5G5B5 = 25;
inline constexpr uint32_t kFormatV8U8 = 60;
inline constexpr uint32_t kFormatD24S8 = 75;
inline constexpr uint32_t kFormatD16 = 80;
inline constexpr uint32_t kFormatVertexData = 100;
inline constexpr uint32_t kFormatIndex16 = 101;
inline constexpr uint32_t kFormatIndex32 = 102;
inline constexpr uint32_t kFormatDxt1 = make_four_cc('D', 'X', 'T', '1');
inline constexpr uint32_t kFormatDxt2 = make_four_cc('D', 'X', 'T', '2');
inline constexpr uint32_t kFormatDxt3 = make_four_cc('D', 'X', 'T', '3');
inline constexpr uint32_t kFormatDxt4 = make_four_cc('D', 'X', 'T', '4');
inline constexpr uint32_t kFormatDxt5 = make_four_cc('D', 'X', 'T', '5');

// Formats an adapter can scan out: R8G8B8 through A1R5G5B5.
constexpr bool is_display_format(uint32_t format) {
  return format >= kFormatR8G8B8 && format <= kFormatA1R5G5B5;
}

inline constexpr uint32_t kDeviceTypeHal = 1;

}  // namespace vorla::startup::discovery

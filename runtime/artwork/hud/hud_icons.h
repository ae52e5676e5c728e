#pragma once
// The HUD's small block-compressed bitmaps and their sharper replacements:
// which game texture is which (its exact format, size and the CRC-32 of its
// texel blocks), the replacements' run-encoded pixels, and the scope's
// corrected aperture with its soft black surround. Plain data and
// arithmetic, no device.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorla::artwork {

inline constexpr uint32_t kFourccDxt3 = 0x33545844;  // 'DXT3'
inline constexpr uint32_t kFourccDxt5 = 0x35545844;  // 'DXT5'

// One replacement: the game texture it stands for and its run data, pairs
// of 32-bit words (run length, 0xAARRGGBB colour) filling the image row by
// row. A row whose artwork is not supplied has no run data.
struct HudIconAsset {
  std::string_view name;
  uint32_t format;
  uint32_t width, height;
  uint32_t source_crc;
  uint32_t replacement_width, replacement_height;
  std::span<const uint32_t> runs;
};

inline constexpr size_t kHudIconAssetCount = 11;
// The table, in its fixed order.
std::span<const HudIconAsset> hud_icon_assets();
// How many rows carry run data.
size_t hud_icon_assets_with_artwork();
// Does any row have this format and size?
bool is_hud_icon_candidate(uint32_t format, uint32_t width, uint32_t height);
// The first row of this format, size and CRC.
const HudIconAsset* find_hud_icon_asset(uint32_t format, uint32_t width, uint32_t height, uint32_t crc);

// Bytes of one row of 4 x 4 blocks (16-byte blocks).
uint32_t hud_icon_block_row_bytes(uint32_t width);
// CRC-32 over the first row-size bytes of each block row, rows `pitch`
// apart; nothing when the pitch is smaller than a row.
std::optional<uint32_t> hud_icon_block_crc(const uint8_t* bits, uint32_t pitch, uint32_t width, uint32_t height);

// The replacement's A8R8G8B8 pixels; false unless the runs cover exactly
// its width x height with no empty run.
bool decode_hud_icon_runs(const HudIconAsset& asset, std::vector<uint32_t>& pixels);

// The scope overlay: its texture coordinates as the game sets them.
inline constexpr size_t kScopeTexcoords = 8;
bool is_scope_texcoords(const std::array<float, kScopeTexcoords>& uv);
// Spread about the centre by the canvas scale.
std::array<float, kScopeTexcoords> corrected_scope_texcoords(const std::array<float, kScopeTexcoords>& uv,
                                                             float scale_x, float scale_y);

// The surround: pre-transformed vertices with a black diffuse colour.
struct ScopeFeatherVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
};
static_assert(sizeof(ScopeFeatherVertex) == 20);
inline constexpr uint32_t kScopeFeatherFvf = 0x44;
inline constexpr size_t kScopeFeatherVertices = 9 * 96 * 6;
// A ring band fading into opaque black between 0.6 and 0.72 of the shorter
// extent, then black out to the corners; empty for a zero size.
std::vector<ScopeFeatherVertex> build_scope_feather(uint32_t width, uint32_t height);

}  // namespace vorla::artwork

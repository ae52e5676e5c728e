/*
 * Matches HUD textures against a constant table by format, size and block checksum, expands
 * run-encoded replacements into pixels, and computes the scope overlay's coordinates and surround.
 * For icons, hud_icon_block_crc produces the checksum that find_hud_icon_asset needs, and
 * decode_hud_icon_runs expands the runs of the row it returns. The scope functions are separate
 * from that path and work on plain numbers. Nothing here changes shared state, so each result
 * depends on the arguments and the table alone.
 */
#include "runtime/artwork/hud/hud_icons.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "runtime/artwork/pack/archive_index.h"

namespace vorla::artwork {

namespace {

// Run data is supplied with the artwork; until then every row has none.
constexpr std::array<HudIconAsset, kHudIconAssetCount> kAssets{{
    {"BulletTime_Background", kFourccDxt5, 16, 64, 0xDC7A87AC, 128, 512, {}},
    {"BulletTime_Background_2", kFourccDxt5, 16, 64, 0x0C03F347, 128, 512, {}},
    {"BulletTime_Foreground", kFourccDxt5, 16, 64, 0x1EFB4CA6, 128, 512, {}},
    {"Health_Max_Background", kFourccDxt5, 64, 128, 0x4FA7AF7F, 512, 1024, {}},
    {"Health_Max_Foreground", kFourccDxt5, 64, 128, 0x8F38D1CE, 512, 1024, {}},
    {"Health_Mona_Background", kFourccDxt5, 64, 128, 0x5CD0FA31, 512, 1024, {}},
    {"Health_Mona_Foreground", kFourccDxt5, 64, 128, 0x86ECBC71, 512, 1024, {}},
    {"Health_Vinnie_Background", kFourccDxt3, 64, 128, 0x4429ACF0, 512, 1024, {}},
    {"Health_Vinnie_Foreground", kFourccDxt3, 64, 128, 0x4BEB2FD9, 512, 1024, {}},
    {"Painkiller", kFourccDxt5, 16, 32, 0x5953338B, 128, 256, {}},
    {"WeaponInventory", kFourccDxt3, 128, 1024, 0x1F6702DD, 512, 4096, {}},
}};
static_assert(kAssets.size() == kHudIconAssetCount);

// Four u, v pairs in the order top left, top right, bottom right, bottom left.
constexpr std::array<float, kScopeTexcoords> kScopeTexcoordsNative{0.15f, 0.15f, 0.85f, 0.15f,
                                                                   0.85f, 0.85f, 0.15f, 0.85f};
// Limits a decoded image to 4096 x 4096 pixels, 64 MiB at four bytes each, before
// decode_hud_icon_runs reserves memory.
constexpr uint32_t kMaxReplacementSide = 4096;

}  // namespace

std::span<const HudIconAsset> hud_icon_assets() { return kAssets; }

size_t hud_icon_assets_with_artwork() {
  return static_cast<size_t>(
      std::count_if(kAssets.begin(), kAssets.end(), [](const HudIconAsset& asset) { return !asset.runs.empty(); }));
}

// Only narrows the choice: a 16 x 64 DXT5 texture fits three rows, and just the checksum in
// find_hud_icon_asset tells them apart.
bool is_hud_icon_candidate(uint32_t format, uint32_t width, uint32_t height) {
  return std::any_of(kAssets.begin(), kAssets.end(), [&](const HudIconAsset& asset) {
    return asset.format == format && asset.width == width && asset.height == height;
  });
}

const HudIconAsset* find_hud_icon_asset(uint32_t format, uint32_t width, uint32_t height, uint32_t crc) {
  for (const HudIconAsset& asset : kAssets)
    if (asset.format == format && asset.width == width && asset.height == height && asset.source_crc == crc)
      return &asset;
  return nullptr;
}

// Rounds the width up to whole blocks: 16 texels take 4 blocks or 64 bytes, 5 texels take 2 blocks
// or 32 bytes.
uint32_t hud_icon_block_row_bytes(uint32_t width) { return (width + 3) / 4 * 16; }

// Packs the block rows together before hashing, so padding between them cannot change the
// checksum. A 64 x 128 texture gives 32 rows of 256 bytes, 8192 bytes in all.
std::optional<uint32_t> hud_icon_block_crc(const uint8_t* bits, uint32_t pitch, uint32_t width, uint32_t height) {
  const uint32_t row = hud_icon_block_row_bytes(width);
  if (!bits || pitch < row) return std::nullopt;
  const uint32_t rows = (height + 3) / 4;
  std::vector<uint8_t> blocks(static_cast<size_t>(row) * rows);
  for (uint32_t i = 0; i < rows; ++i)
    std::copy_n(bits + static_cast<size_t>(i) * pitch, row, blocks.begin() + static_cast<ptrdiff_t>(i) * row);
  return asset_pack::zip_crc32(blocks.data(), blocks.size());
}

bool decode_hud_icon_runs(const HudIconAsset& asset, std::vector<uint32_t>& pixels) {
  pixels.clear();
  const uint32_t width = asset.replacement_width;
  const uint32_t height = asset.replacement_height;
  if (width < 1 || width > kMaxReplacementSide || height < 1 || height > kMaxReplacementSide ||
      asset.runs.size() % 2 != 0)
    return false;
  const size_t total = static_cast<size_t>(width) * height;
  pixels.reserve(total);
  for (size_t i = 0; i < asset.runs.size(); i += 2) {
    const uint32_t length = asset.runs[i];
    // Comparing with the room left, not with a sum, keeps a huge run length from wrapping. The
    // vector never grows past the total, so the subtraction cannot go below zero.
    if (length == 0 || length > total - pixels.size()) return false;
    pixels.insert(pixels.end(), length, asset.runs[i + 1]);
  }
  // Runs that stop short fail here, as does a row without run data. After a failure the vector may
  // hold part of an image, so the result must be checked before the pixels are used.
  return pixels.size() == total;
}

bool is_scope_texcoords(const std::array<float, kScopeTexcoords>& uv) {
  for (size_t i = 0; i < kScopeTexcoords; ++i)
    if (!std::isfinite(uv[i]) || !(std::fabs(uv[i] - kScopeTexcoordsNative[i]) <= 0.00001f)) return false;
  return true;
}

std::array<float, kScopeTexcoords> corrected_scope_texcoords(const std::array<float, kScopeTexcoords>& uv,
                                                             float scale_x, float scale_y) {
  std::array<float, kScopeTexcoords> corrected{};
  // Even indexes are u and odd ones v. With a scale of 2, 0.15 becomes -0.35 / 2 + 0.5 = 0.325 and
  // 0.85 becomes 0.675; neither scale may be zero.
  for (size_t i = 0; i < kScopeTexcoords; ++i)
    corrected[i] = (uv[i] - 0.5f) / (i % 2 == 0 ? scale_x : scale_y) + 0.5f;
  return corrected;
}

std::vector<ScopeFeatherVertex> build_scope_feather(uint32_t width, uint32_t height) {
  std::vector<ScopeFeatherVertex> vertices;
  if (width == 0 || height == 0) return vertices;
  vertices.reserve(kScopeFeatherVertices);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  // Three quarters of the width stands against the height, so a 4:3 canvas gives equal values. At
  // 1920 x 1080 the result is 1080, with an inner radius of 648 and an outer one of 777.6.
  const float shorter = std::min(0.75f * w, h);
  const float inner = 0.6f * shorter;
  const float outer = 0.72f * shorter;
  // The full diagonal is twice the distance from centre to corner, so the straight edges of the
  // last ring still lie outside the canvas.
  const float far = std::sqrt(w * w + h * h);
  const float cx = w / 2.0f;
  const float cy = h / 2.0f;
  constexpr int kRings = 9;
  constexpr int kSegments = 96;
  // Smoothstep from 0 to 255, placed in the top byte with the colour bytes left black: t = 0.5
  // gives 127.5, rounded to 128.
  auto alpha = [](float t) {
    return static_cast<uint32_t>(std::lround(255.0f * t * t * (3.0f - 2.0f * t))) << 24;
  };
  // Rings 0 to 7 each cover an eighth of the fade. Ring 8 starts at t = 1 and has its end clamped
  // to 1, so it is opaque throughout and reaches out to the diagonal.
  for (int k = 0; k < kRings; ++k) {
    const float t0 = static_cast<float>(k) / 8.0f;
    const float t1 = std::min(static_cast<float>(k + 1) / 8.0f, 1.0f);
    const float r0 = inner + (outer - inner) * t0;
    const float r1 = k == kRings - 1 ? far : inner + (outer - inner) * t1;
    const uint32_t a0 = alpha(t0);
    const uint32_t a1 = alpha(t1);
    for (int j = 0; j < kSegments; ++j) {
      const float q0 = 2.0f * std::numbers::pi_v<float> * static_cast<float>(j) / kSegments;
      const float q1 = 2.0f * std::numbers::pi_v<float> * static_cast<float>(j + 1) / kSegments;
      auto point = [&](float r, float q, uint32_t colour) {
        // Direct3D 8 puts pixel centres at whole coordinates for pre-transformed vertices, hence
        // the half-pixel shift.
        return ScopeFeatherVertex{cx + r * std::cos(q) - 0.5f, cy + r * std::sin(q) - 0.5f, 0.0f, 1.0f, colour};
      };
      const ScopeFeatherVertex inner0 = point(r0, q0, a0), inner1 = point(r0, q1, a0);
      const ScopeFeatherVertex outer0 = point(r1, q0, a1), outer1 = point(r1, q1, a1);
      // Two triangles share the inner1 to outer0 edge.
      vertices.insert(vertices.end(), {inner0, inner1, outer0, outer0, inner1, outer1});
    }
  }
  return vertices;
}

}  // namespace vorla::artwork

// The HUD icon table, the block CRC that recognises a game texture, the
// replacement run decode, and the scope's aperture and surround.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "runtime/artwork/hud/hud_icons.h"
#include "tests/artwork/forced_crc.h"

namespace vorla::artwork {
namespace {

// Checks how a native texture is recognised as a HUD icon, and how replacement pixels and the
// scope surround are produced. Recognition narrows in steps: format and size make a candidate, a
// CRC is taken over its block rows, and the lookup needs all of these to match. Replacement images
// are stored as runs, which the decoder expands into the caller's vector. The scope tests are
// separate from that path and cover the overlay's texture coordinates and the black vertices
// around its aperture.
TEST(HudIcons, TheTableAnswersByFormatSizeAndCrc) {
  ASSERT_EQ(hud_icon_assets().size(), kHudIconAssetCount);
  EXPECT_TRUE(is_hud_icon_candidate(kFourccDxt5, 16, 64));
  EXPECT_TRUE(is_hud_icon_candidate(kFourccDxt3, 128, 1024));
  EXPECT_FALSE(is_hud_icon_candidate(kFourccDxt3, 16, 64));   // the bullet-time bars are DXT5
  EXPECT_FALSE(is_hud_icon_candidate(kFourccDxt5, 64, 16));
  const HudIconAsset* vinnie = find_hud_icon_asset(kFourccDxt3, 64, 128, 0x4BEB2FD9);
  ASSERT_NE(vinnie, nullptr);
  EXPECT_EQ(vinnie->name, "Health_Vinnie_Foreground");
  EXPECT_EQ(find_hud_icon_asset(kFourccDxt5, 64, 128, 0x4BEB2FD9), nullptr);
  EXPECT_EQ(find_hud_icon_asset(kFourccDxt5, 16, 64, 0x12345678), nullptr);
  // No artwork is supplied with the tree: no row carries run data.
  EXPECT_EQ(hud_icon_assets_with_artwork(), 0u);
}

TEST(HudIcons, TheBlockCrcCoversEachBlockRowOnceWhateverThePitch) {
  // 16 x 64 DXT5: 4 blocks of 16 bytes a row, 16 rows.
  const uint32_t row = hud_icon_block_row_bytes(16);
  ASSERT_EQ(row, 64u);
  // Widths round up to whole 4-pixel blocks, so 13 pixels need the same 4 blocks as 16.
  EXPECT_EQ(hud_icon_block_row_bytes(13), 64u);
  std::vector<uint8_t> packed(static_cast<size_t>(row) * 16);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 7);
  test::force_crc(packed, 8, 0xDC7A87AC);
  // The buffer was adjusted to have this CRC, so the expected value is set by the test and not
  // copied from the function's own result.
  EXPECT_EQ(hud_icon_block_crc(packed.data(), row, 16, 64), 0xDC7A87ACu);

  // The same blocks with padding between rows.
  const uint32_t pitch = row + 32;
  // The 0xEE filler would change the CRC if it were read, so a match shows that just 64 bytes of
  // each 96-byte row are taken.
  std::vector<uint8_t> padded(static_cast<size_t>(pitch) * 16, 0xEE);
  for (size_t r = 0; r < 16; ++r) std::copy_n(packed.begin() + r * row, row, padded.begin() + r * pitch);
  EXPECT_EQ(hud_icon_block_crc(padded.data(), pitch, 16, 64), 0xDC7A87ACu);

  // A pitch of 63 would make the 64-byte rows overlap, so there is no value to give.
  EXPECT_FALSE(hud_icon_block_crc(packed.data(), row - 1, 16, 64).has_value());
  EXPECT_FALSE(hud_icon_block_crc(nullptr, row, 16, 64).has_value());
}

struct DecodeCase {
  const char* what;
  std::vector<uint32_t> runs;
  bool decoded;
};

TEST(HudIcons, RunsDecodeOnlyWhenTheyCoverTheImageExactly) {
  // Runs are pairs of a pixel count and a colour, and the counts must add up to 4 x 4 = 16. An
  // empty run is refused even though 16 + 0 adds up.
  const DecodeCase cases[] = {
      {"exact", {10, 0xFF000000, 6, 0x80FFFFFF}, true},
      {"one pixel short", {10, 0xFF000000, 5, 0x80FFFFFF}, false},
      {"one pixel over", {10, 0xFF000000, 7, 0x80FFFFFF}, false},
      {"an empty run", {16, 0xFF000000, 0, 0x80FFFFFF}, false},
      {"an odd word count", {16, 0xFF000000, 1}, false},
      {"no runs", {}, false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const HudIconAsset asset{"test", kFourccDxt5, 4, 4, 0, 4, 4, c.runs};
    // Old contents show that decoding replaces the vector: appending would leave 19 pixels, not
    // 16.
    std::vector<uint32_t> pixels{1, 2, 3};
    EXPECT_EQ(decode_hud_icon_runs(asset, pixels), c.decoded);
    if (c.decoded) {
      ASSERT_EQ(pixels.size(), 16u);
      // Pixels 9 and 10 lie on the two sides of the run boundary.
      EXPECT_EQ(pixels[9], 0xFF000000u);
      EXPECT_EQ(pixels[10], 0x80FFFFFFu);
      EXPECT_EQ(pixels[15], 0x80FFFFFFu);
    }
  }
  // One run of one pixel, while the sizes below need 0, 0 and 4097 pixels.
  const std::vector<uint32_t> one{1, 0};
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}, {4097, 1}}) {
    std::vector<uint32_t> pixels;
    EXPECT_FALSE(decode_hud_icon_runs({"test", kFourccDxt5, 4, 4, 0, w, h, one}, pixels)) << w << "x" << h;
  }
}

TEST(HudScope, TheOverlaysTexcoordsAndTheirCorrection) {
  const std::array<float, kScopeTexcoords> native{0.15f, 0.15f, 0.85f, 0.15f, 0.85f, 0.85f, 0.15f, 0.85f};
  EXPECT_TRUE(is_scope_texcoords(native));
  // Each coordinate is spoiled by itself, so none can be left out of the comparison. 0.00002 is
  // too far off; 0.000005, tried below, is close enough.
  for (size_t i = 0; i < kScopeTexcoords; ++i) {
    std::array<float, kScopeTexcoords> off = native;
    off[i] += 0.00002f;
    EXPECT_FALSE(is_scope_texcoords(off)) << i;
    off[i] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(is_scope_texcoords(off)) << i;
  }
  std::array<float, kScopeTexcoords> near = native;
  near[3] += 0.000005f;
  EXPECT_TRUE(is_scope_texcoords(near));

  const std::array<float, kScopeTexcoords> spread = corrected_scope_texcoords(native, 0.75f, 1.0f);
  // Coordinates spread about the centre, 0.5, as they are divided by the scale: 0.5 - 0.35 / 0.75
  // = 0.0333 and 0.5 + 0.35 / 0.75 = 0.9667. The y scale of 1 leaves 0.15 and 0.85 alone.
  EXPECT_NEAR(spread[0], 0.5f - 0.35f / 0.75f, 1e-6f);
  EXPECT_NEAR(spread[1], 0.15f, 1e-6f);
  EXPECT_NEAR(spread[2], 0.5f + 0.35f / 0.75f, 1e-6f);
  EXPECT_NEAR(spread[5], 0.85f, 1e-6f);
}

TEST(HudScope, TheFeatherFadesFromTheApertureIntoBlackOutToTheCorners) {
  EXPECT_TRUE(build_scope_feather(0, 480).empty());
  EXPECT_TRUE(build_scope_feather(640, 0).empty());
  // 16:9: the shorter extent is the height.
  const std::vector<ScopeFeatherVertex> feather = build_scope_feather(64, 36);
  ASSERT_EQ(feather.size(), kScopeFeatherVertices);
  // The half-pixel shift suits pre-transformed vertices in Direct3D 9 and earlier, where pixel
  // centres lie on whole coordinates.
  const float cx = 32.0f - 0.5f, cy = 18.0f - 0.5f;
  float least = 1e9f, most = 0.0f;
  std::set<uint32_t> colours;
  for (const ScopeFeatherVertex& v : feather) {
    const float r = std::hypot(v.x - cx, v.y - cy);
    least = std::min(least, r);
    most = std::max(most, r);
    EXPECT_EQ(v.z, 0.0f);
    EXPECT_EQ(v.rhw, 1.0f);
    EXPECT_EQ(v.diffuse & 0xFFFFFF, 0u);
    colours.insert(v.diffuse >> 24);
  }
  EXPECT_NEAR(least, 0.6f * 36.0f, 1e-3f);
  // The outermost radius is the full diagonal, about 73.4 and twice the distance to a corner, so
  // the black reaches past the corners.
  EXPECT_NEAR(most, std::hypot(64.0f, 36.0f), 1e-3f);
  // The ring at 0.72 H is opaque, transparent at the aperture, the smoothstep between.
  EXPECT_EQ(feather.front().diffuse, 0u);
  EXPECT_EQ(*colours.rbegin(), 255u);
  EXPECT_TRUE(colours.count(128));  // t = 1/2
  EXPECT_TRUE(colours.count(11));   // t = 1/8: 255 x 0.04296875 = 10.96
  // Eight bands of 96 segments with 6 vertices each, 4608 in all, come before the first vertex of
  // the opaque surround.
  const ScopeFeatherVertex& outer_first = feather[8 * 96 * 6];
  EXPECT_NEAR(std::hypot(outer_first.x - cx, outer_first.y - cy), 0.72f * 36.0f, 1e-3f);
  // A tall output: the shorter extent is three quarters of the width.
  const std::vector<ScopeFeatherVertex> tall = build_scope_feather(40, 64);
  // 0.75 x 40 = 30 is less than 64, so the aperture radius is 18.
  EXPECT_NEAR(std::hypot(tall.front().x - 19.5f, tall.front().y - 31.5f), 0.6f * 30.0f, 1e-3f);
}

}  // namespace
}  // namespace vorla::artwork

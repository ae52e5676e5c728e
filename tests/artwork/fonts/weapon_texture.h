// The game's weapon-name texture for the tests: a DXT3 texture with a tint
// in each row's cell; four of its bytes may be chosen (force_crc at
// kFreeBytes) so that its CRC-32 is the game's.
#pragma once

#include <cstring>
#include <vector>

#include "runtime/artwork/fonts/weapon_rows.h"
#include "tests/artwork/fonts/game_font_fixture.h"

namespace vorla::artwork::test {

inline constexpr size_t kLevelBytes = 128 * 1024;  // 64 DXT3 blocks of 16 bytes across, 128 block rows
inline constexpr size_t kFreeBytes = kLevelBytes - 16;  // the alpha of the last block: no row looks there

inline uint32_t expand_565(uint16_t c) {
  const uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
}
inline uint16_t row_colour(uint32_t row) { return static_cast<uint16_t>(0xF800 | ((row * 3) << 5) | (31 - row)); }

// The level of the game's weapon-name texture: an opaque block of each
// row's colour in its cell, `blank_row` left out.
inline std::vector<uint8_t> weapon_level(int blank_row = -1) {
  std::vector<uint8_t> level(kLevelBytes, 0);
  for (uint32_t r = 0; r < kWeaponRowCount; ++r) {
    if (static_cast<int>(r) == blank_row) continue;
    const WeaponRow& row = kWeaponRows[r];
    uint8_t* block = &level[size_t{row.cell_row * 8 + 2} * 1024 + (row.first_column / 4 + 3) * 16];
    std::memset(block, 0xFF, 8);
    const uint16_t colour = row_colour(r);
    std::memcpy(block + 8, &colour, 2);
    std::memcpy(block + 10, &colour, 2);
  }
  return level;
}

// On Wine's device unless another is given.
inline Com<IDirect3DTexture8> weapon_texture(const std::vector<uint8_t>& level, D3DFORMAT format = D3DFMT_DXT3,
                                             UINT height = 512, IDirect3DDevice8* device = test_device()) {
  IDirect3DTexture8* created = nullptr;
  EXPECT_EQ(device->CreateTexture(256, height, 1, 0, format, D3DPOOL_MANAGED, &created), D3D_OK);
  Com<IDirect3DTexture8> texture(created);
  if (!created) return texture;
  D3DLOCKED_RECT locked{};
  EXPECT_EQ(created->LockRect(0, &locked, nullptr, 0), D3D_OK);
  const size_t row_bytes = format == D3DFMT_DXT1 ? 512 : 1024;
  for (UINT r = 0; r < height / 4; ++r)
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + r * locked.Pitch, &level[r * 1024], row_bytes);
  created->UnlockRect(0);
  return texture;
}

}  // namespace vorla::artwork::test

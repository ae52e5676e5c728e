// A game HUD texture forged to a chosen block CRC: the game's bitmaps are
// recognised by the CRC of their blocks, and four chosen bytes reach any
// value.
#pragma once

#include <d3d8.h>

#include <cstring>
#include <vector>

#include "tests/artwork/forced_crc.h"
#include "tests/support/system_direct3d.h"

namespace vorla::artwork::test {

// A managed one-level DXT texture whose blocks have the CRC asked for; null
// when the device refuses it.
inline vorla::testing::Com<IDirect3DTexture8> forged_icon(IDirect3DDevice8* device, D3DFORMAT format, UINT width,
                                                   UINT height, uint32_t crc, uint8_t seed = 1) {
  IDirect3DTexture8* texture = nullptr;
  if (FAILED(device->CreateTexture(width, height, 1, 0, format, D3DPOOL_MANAGED, &texture))) return nullptr;
  vorla::testing::Com<IDirect3DTexture8> owned(texture);
  const uint32_t row = (width + 3) / 4 * 16;
  const uint32_t rows = (height + 3) / 4;
  std::vector<uint8_t> blocks(static_cast<size_t>(row) * rows);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(i * 13 + seed);
  force_crc(blocks, 4, crc);
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return nullptr;
  for (uint32_t r = 0; r < rows; ++r)
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + static_cast<size_t>(r) * locked.Pitch,
                blocks.data() + static_cast<size_t>(r) * row, row);
  texture->UnlockRect(0);
  return owned;
}

}  // namespace vorla::artwork::test

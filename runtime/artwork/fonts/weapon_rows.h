#pragma once
// The game's weapon rows as live text: the 17 rows of its weapon-name
// texture (one tint each), the run list of a row (the names in the style-1
// face with their tints, then a count such as 12/60 in the style-0 face
// with digits of equal width, right-aligned). Free of platform headers.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/artwork/fonts/text_mesh_layout.h"

namespace vorla::artwork {

inline constexpr uint32_t kWeaponRowCount = 17;
inline constexpr uint32_t kWeaponTextureWidth = 256;
inline constexpr uint32_t kWeaponTextureHeight = 512;
// CRC-32 of the first 128 block rows (1024 bytes each) of the game's texture.
inline constexpr uint32_t kWeaponTextureCrcs[] = {0x7AB103ED, 0x333B17D9};

struct WeaponRow {
  std::u16string_view english;
  std::u16string_view russian;
  uint32_t cell_row;      // a 1/16 band of the texture
  uint32_t first_column;  // 1/256 of its width
  uint32_t end_column;
};
extern const std::array<WeaponRow, kWeaponRowCount> kWeaponRows;

// The tint of each row: the RGB of the brightest pixel (alpha 0x80 or more)
// of its cell in the decoded 256 x 512 texture. False when a row has none.
bool weapon_row_tints(const std::vector<uint32_t>& pixels, std::array<uint32_t, kWeaponRowCount>& tints);

// One weapon name of a row.
struct WeaponRowItem {
  std::string_view text;  // in the game's code page
  uint32_t colour = 0;    // 0x00RRGGBB
  float alpha = 0.0f;     // above 0, at most 255
};

// The run list of a row: one style-1 run per name, then the count text (at
// most 24 of '0'-'9', ' ' and '/') as a style-0 suffix run. False, `row`
// untouched, for 0 or more than 17 names, a name of 0 or more than 128
// bytes or holding a zero byte, an alpha out of range, or a bad count text.
bool build_weapon_row_runs(const WeaponRowItem* items, uint32_t count, std::string_view count_text,
                           WeaponRowText& row);

}  // namespace vorla::artwork

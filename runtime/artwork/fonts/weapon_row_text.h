#pragma once
// Weapon rows drawn as live text in the replaced Univers font: the game's
// weapon-name texture recognised by its CRC-32 with the tint of each row,
// and a row's mesh built by borrowing one of the engine's text objects,
// letting the engine build a mesh for the row's characters and rewriting
// it with the row's runs. Device thread only.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>
#include <string_view>

#include "runtime/artwork/fonts/game_fonts.h"
#include "runtime/artwork/fonts/weapon_rows.h"
#include "runtime/core/game_abi.h"

namespace vorla::artwork {

// The engine's text update (a member function of the text object).
using TextUpdate = uint8_t(VORLA_GAME_THISCALL*)(void* text_object);

// Whether `texture` is the game's weapon-name texture; `colour` receives
// the tint of `row` whenever the texture has a record.
bool inspect_weapon_text_source(IDirect3DTexture8* texture, uint32_t row, uint32_t& colour);

// Builds the row into the text object's mesh; false (the caller keeps the
// game's own row) when the font, the names or the engine do not allow it.
bool build_weapon_row_mesh(void* text_object, const WeaponRowItem* items, uint32_t count,
                           std::string_view count_text, float x, float y, float scale_x, float scale_y,
                           TextUpdate update);

// The borrowing proper: the object's fields set for the row, the engine's
// update, the rewrite; the object's own fields are put back in every case
// and its rebuild flag set.
bool apply_weapon_row_text(void* text_object, const WeaponRowText& row, float x, float y, float scale_x,
                           float scale_y, const GameFontSource& source, const FontAtlas& atlas, TextUpdate update);

}  // namespace vorla::artwork

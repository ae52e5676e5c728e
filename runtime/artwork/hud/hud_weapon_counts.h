#pragma once
// The HUD weapon rows' plain rules: which weapon an icon sprite shows (its
// texture coordinates cut one band of the weapon-name texture), the count
// texts' digits, and the count text that follows a row's names.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/artwork/fonts/weapon_rows.h"

namespace vorla::artwork {

// The table row whose band the eight texture coordinates (four u, v pairs)
// cut, or null.
const WeaponRow* weapon_row_of_sprite(const std::array<float, 8>& texcoords);

// 1 to 10 decimal digits, or none when `empty_allowed`.
bool is_decimal_digits(std::string_view bytes, bool empty_allowed);

// A count, one digit written with a leading '0'.
void append_padded_count(std::string& text, std::string_view digits);

// The first name's bytes followed by the counts: " A", " A / B", " B" (a
// single-count row has no B). False for a name of 0 or more than 128 bytes
// or counts that are not digits.
bool compose_weapon_count_text(std::string_view name, std::string_view first, std::string_view second, bool single,
                               std::string& text);

}  // namespace vorla::artwork

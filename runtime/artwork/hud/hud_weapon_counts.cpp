/*
 * Identifies a weapon from an icon's texture coordinates and composes the count text that follows
 * its name. The functions keep no state, and compose_weapon_count_text checks its input with
 * is_decimal_digits before it pads and appends.
 */
#include "runtime/artwork/hud/hud_weapon_counts.h"

#include <algorithm>
#include <cmath>

namespace vorla::artwork {

namespace {

constexpr size_t kMostDigits = 10;
constexpr size_t kMostNameBytes = 128;
constexpr float kTexcoordTolerance = 0.00001f;

}  // namespace

const WeaponRow* weapon_row_of_sprite(const std::array<float, 8>& texcoords) {
  if (!std::all_of(texcoords.begin(), texcoords.end(), [](float value) { return std::isfinite(value); }))
    return nullptr;
  for (const WeaponRow& row : kWeaponRows) {
    // The texture is cut into 16 bands, so cell row 3 spans v from 0.1875 to 0.25. Band 0 is
    // shared: first column 0 takes the left half, another column runs from column / 256 to the
    // right edge.
    const float top = static_cast<float>(row.cell_row) / 16.0f;
    const float bottom = static_cast<float>(row.cell_row + 1) / 16.0f;
    float left = 0.0f;
    float right = 1.0f;
    if (row.cell_row == 0) {
      left = static_cast<float>(row.first_column) / 256.0f;
      right = row.first_column == 0 ? 0.5f : 1.0f;
    }
    const std::array<float, 8> band{left, top, right, top, right, bottom, left, bottom};
    bool matches = true;
    for (size_t i = 0; i < band.size(); ++i) matches = matches && std::fabs(texcoords[i] - band[i]) <= kTexcoordTolerance;
    if (matches) return &row;
  }
  return nullptr;
}

bool is_decimal_digits(std::string_view bytes, bool empty_allowed) {
  if (bytes.empty()) return empty_allowed;
  return bytes.size() <= kMostDigits &&
         std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void append_padded_count(std::string& text, std::string_view digits) {
  if (digits.size() == 1) text += '0';
  text += digits;
}

bool compose_weapon_count_text(std::string_view name, std::string_view first, std::string_view second, bool single,
                               std::string& text) {
  // All checks precede the first write, so a refused call leaves the text untouched.
  if (name.empty() || name.size() > kMostNameBytes || !is_decimal_digits(first, true) ||
      !is_decimal_digits(second, true) || (single && !second.empty()))
    return false;
  text.assign(name);
  if (!first.empty()) {
    text += ' ';
    append_padded_count(text, first);
  }
  if (!single && !second.empty()) {
    // Counts 5 and 120 give " 05 / 120"; without a first count, 7 gives " 07".
    text += first.empty() ? " " : " / ";
    append_padded_count(text, second);
  }
  return true;
}

}  // namespace vorla::artwork

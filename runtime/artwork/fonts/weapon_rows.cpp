/*
 * Holds the fixed table of weapon rows and does two jobs for drawing them as text. One scans a
 * decoded copy of the name texture and picks a tint per table row from that row's cell; the other
 * joins names and an optional ammunition count into one string with a run describing each piece.
 * Neither keeps state between calls, and both refuse bad input by returning false.
 */
#include "runtime/artwork/fonts/weapon_rows.h"

#include <cmath>
#include <utility>

namespace vorla::artwork {

// Melee and Grenade share band 0 and are told apart by their columns, 0 to 127 and 128 to 223;
// end_column is exclusive.
const std::array<WeaponRow, kWeaponRowCount> kWeaponRows{{
    {u"Melee", u"Удар", 0, 0, 128},
    {u"Grenade", u"Граната", 0, 128, 224},
    {u"Molotov Cocktail", u"Коктейль Молотова", 1, 0, 224},
    {u"9mm Pistol", u"Беретта 9мм", 2, 0, 224},
    {u"Dual 9mm Pistols", u"2 беретты 9мм", 3, 0, 224},
    {u"Desert Eagle", u"«Пустынный орел»", 4, 0, 224},
    {u"Dual Desert Eagles", u"2 «Пустынных орла»", 5, 0, 224},
    {u"Sawed-Off Shotgun", u"Обрез", 6, 0, 224},
    {u"Pump-Action Shotgun", u"Помповое ружье", 7, 0, 224},
    {u"Striker", u"Страйкер", 8, 0, 224},
    {u"Ingram", u"Ингрэм", 9, 0, 224},
    {u"Dual Ingrams", u"2 ингрэма", 10, 0, 224},
    {u"MP5", u"МП5", 11, 0, 224},
    {u"Kalashnikov", u"Автомат Калашникова", 12, 0, 224},
    {u"M4 Carbine", u"Карабин М4", 13, 0, 224},
    {u"Sniper Rifle", u"Снайперская винтовка", 14, 0, 224},
    {u"Dragunov", u"СВД", 15, 0, 224},
}};

namespace {

constexpr uint32_t kBandHeight = 32;
constexpr uint32_t kLongestName = 128;
constexpr size_t kLongestCountText = 24;
constexpr float kLargestAlpha = 255.0f;

bool count_character(char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '/'; }

}  // namespace

bool weapon_row_tints(const std::vector<uint32_t>& pixels, std::array<uint32_t, kWeaponRowCount>& tints) {
  if (pixels.size() != size_t{kWeaponTextureWidth} * kWeaponTextureHeight) return false;
  bool all = true;
  for (uint32_t r = 0; r < kWeaponRowCount; ++r) {
    const WeaponRow& row = kWeaponRows[r];
    uint32_t best = 0;
    for (uint32_t y = row.cell_row * kBandHeight; y < (row.cell_row + 1) * kBandHeight; ++y) {
      for (uint32_t x = row.first_column; x < row.end_column; ++x) {
        const uint32_t pixel = pixels[size_t{y} * kWeaponTextureWidth + x];
        const uint32_t sum = ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF);
        // The strict comparison lets the first of equally bright pixels win. A cell with nothing
        // but black or faint pixels leaves best at 0, so its tint is not written and the result is
        // false, though the other rows still get theirs.
        if ((pixel >> 24) < 0x80 || sum <= best) continue;
        best = sum;
        tints[r] = pixel & 0xFFFFFF;
      }
    }
    if (best == 0) all = false;
  }
  return all;
}

bool build_weapon_row_runs(const WeaponRowItem* items, uint32_t count, std::string_view count_text,
                           WeaponRowText& row) {
  // The limit on count bounds the list at 18 runs: 17 names and one count.
  if (!items || count < 1 || count > kWeaponRowCount || count_text.size() > kLongestCountText) return false;
  WeaponRowText built;
  for (TextRun& run : built.runs) run = {0, 0, 0, 0xFFFFFF, -1.0f, false};
  for (uint32_t i = 0; i < count; ++i) {
    const WeaponRowItem& item = items[i];
    if (item.text.empty() || item.text.size() > kLongestName || item.text.find('\0') != std::string_view::npos ||
        !std::isfinite(item.alpha) || !(item.alpha > 0.0f) || item.alpha > kLargestAlpha)
      return false;
    // The start is the text length before appending: "MP5", "M4 Carbine" and "12/60" give starts
    // 0, 3 and 13 with lengths 3, 10 and 5.
    built.runs[built.run_count++] = {static_cast<uint32_t>(built.text.size()),
                                     static_cast<uint32_t>(item.text.size()), 1, item.colour, item.alpha, false};
    built.text += item.text;
  }
  if (!count_text.empty()) {
    for (char c : count_text)
      if (!count_character(c)) return false;
    built.runs[built.run_count++] = {static_cast<uint32_t>(built.text.size()),
                                     static_cast<uint32_t>(count_text.size()), 0, 0xFFFFFF, -1.0f, true};
    built.text += count_text;
  }
  row = std::move(built);
  return true;
}

}  // namespace vorla::artwork

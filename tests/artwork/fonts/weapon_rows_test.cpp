// The run list of a weapon row and the tints of the weapon-name texture.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/artwork/fonts/weapon_rows.h"

namespace vorla::artwork {
namespace {

// Checks the two steps of a weapon row that need no device. build_weapon_row_runs joins the names
// and the count into one string and describes each part by a run, whose start and length index
// that string; weapon_row_tints finds one colour per row in a 256 x 512 pixel array. Both answer
// false as a whole when one part does not qualify.
TEST(WeaponRows, NamesBecomeStyleOneRunsAndTheCountASuffix) {
  const WeaponRowItem items[] = {{"Ingram", 0xFF8000, 200.0f}, {" + ", 0x00FF00, 255.0f}};
  WeaponRowText row;
  ASSERT_TRUE(build_weapon_row_runs(items, 2, "12/60", row));
  EXPECT_EQ(row.text, "Ingram + 12/60");
  ASSERT_EQ(row.run_count, 3u);
  const TextRun& name = row.runs[0];
  EXPECT_EQ(name.start, 0u);
  EXPECT_EQ(name.length, 6u);
  EXPECT_EQ(name.style, 1u);
  EXPECT_EQ(name.colour, 0xFF8000u);
  EXPECT_EQ(name.alpha, 200.0f);
  EXPECT_FALSE(name.suffix);
  EXPECT_EQ(row.runs[1].start, 6u);
  const TextRun& count = row.runs[2];
  EXPECT_EQ(count.start, 9u);
  EXPECT_EQ(count.length, 5u);
  EXPECT_EQ(count.style, 0u);
  EXPECT_TRUE(count.suffix);
  // Three runs fill slots 0 to 2. Slot 17 is the eighteenth, the room that 17 names and a count
  // need.
  EXPECT_EQ(row.runs[3].alpha, -1.0f) << "unused slots are fresh";
  EXPECT_EQ(row.runs[17].colour, 0xFFFFFFu);

  WeaponRowText without_count;
  ASSERT_TRUE(build_weapon_row_runs(items, 1, "", without_count));
  EXPECT_EQ(without_count.run_count, 1u);
}

TEST(WeaponRows, ABadNameAlphaOrCountRefusesTheWholeRow) {
  const std::string long_name(129, 'a');
  const std::string longest(128, 'a');
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<WeaponRowItem> items;
    std::string count;
    bool built;
  };
  const std::vector<WeaponRowItem> one{{"MP5", 0xFFFFFF, 255.0f}};
  // Each limit is tried from both sides: 128 and 129 bytes, 17 and 18 names, 24 and 25 digits. The
  // name with a zero byte is given its length of 3, since a view of the bare literal would end
  // after the M.
  const Case cases[] = {
      {"a name of 128 bytes", {{longest, 0, 1.0f}}, "", true},
      {"a name of 129 bytes", {{long_name, 0, 1.0f}}, "", false},
      {"an empty name", {{"", 0, 1.0f}}, "", false},
      {"a name with a zero byte", {{std::string_view("M\0P", 3), 0, 1.0f}}, "", false},
      {"alpha 0", {{"MP5", 0, 0.0f}}, "", false},
      {"alpha 255.5", {{"MP5", 0, 255.5f}}, "", false},
      {"alpha NaN", {{"MP5", 0, nan}}, "", false},
      {"17 names", std::vector<WeaponRowItem>(17, one[0]), "", true},
      {"18 names", std::vector<WeaponRowItem>(18, one[0]), "", false},
      {"no name", {}, "1", false},
      {"a count of 24", one, std::string(24, '9'), true},
      {"a count of 25", one, std::string(25, '9'), false},
      {"a count with a letter", one, "12a", false},
      {"a count of spaces and slashes", one, " / ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WeaponRowText row;
    // A marker that shows a refusal writes nothing, not even the names that came before the bad
    // one.
    row.text = "untouched";
    EXPECT_EQ(build_weapon_row_runs(c.items.data(), static_cast<uint32_t>(c.items.size()), c.count, row),
              c.built);
    if (!c.built) {
      EXPECT_EQ(row.text, "untouched");
    }
  }
}

TEST(WeaponRows, EachRowsTintIsItsBrightestInkInItsCell) {
  std::vector<uint32_t> pixels(256 * 512, 0);
  const auto put = [&](uint32_t x, uint32_t y, uint32_t pixel) { pixels[y * 256 + x] = pixel; };
  for (uint32_t r = 0; r < kWeaponRowCount; ++r) {
    const WeaponRow& row = kWeaponRows[r];
    // The dim pixel is fully opaque and the bright one has alpha 0x80, so the choice must go by
    // colour, not alpha. The bright one sits in the last column and line of its cell, which a scan
    // ending one short would miss. Its red differs per row: row 12 gives 0x2C4040.
    put(row.first_column, row.cell_row * 32 + 5, 0xFF000000 | (0x08 + r));  // dimmer
    put(row.end_column - 1, row.cell_row * 32 + 31, 0x80000000 | (0x20 + r) << 16 | 0x4040);
  }
  // Both strays are white, so a scan that took either would return 0xFFFFFF as a tint.
  put(200, 10, 0x7FFFFFFF);   // alpha 0x7F: not ink
  put(230, 10, 0xFFFFFFFF);   // past every row's end column
  std::array<uint32_t, kWeaponRowCount> tints{};
  ASSERT_TRUE(weapon_row_tints(pixels, tints));
  for (uint32_t r = 0; r < kWeaponRowCount; ++r) EXPECT_EQ(tints[r], (0x20 + r) << 16 | 0x4040u) << r;

  // A row without ink is not recognised.
  const WeaponRow& mp5 = kWeaponRows[12];
  // With the dim pixel cleared and the bright one at alpha 0x7F, row 12 has no ink left, and that
  // alone fails the call.
  put(mp5.first_column, mp5.cell_row * 32 + 5, 0);
  put(mp5.end_column - 1, mp5.cell_row * 32 + 31, 0x7F000000 | 0xFFFFFF);
  EXPECT_FALSE(weapon_row_tints(pixels, tints));
}

TEST(WeaponRows, TheTableHasTheGamesSeventeenRows) {
  // Rows are addressed by position, so these entries catch an insertion or a swap that would shift
  // the others.
  EXPECT_EQ(kWeaponRows[0].english, u"Melee");
  EXPECT_EQ(kWeaponRows[1].first_column, 128u);
  EXPECT_EQ(kWeaponRows[16].russian, u"СВД");
  EXPECT_EQ(kWeaponRows[16].cell_row, 15u);
}

}  // namespace
}  // namespace vorla::artwork

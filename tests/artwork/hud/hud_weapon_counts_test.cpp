// The weapon rows' plain rules: the icon's band, the count digits and the
// count text after a row's names.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "runtime/artwork/hud/hud_weapon_counts.h"

namespace vorla::artwork {
namespace {

// Lists a rectangle's corners as x, y pairs: top left, top right, bottom right, bottom left.
// Indices 0 and 1 are therefore the top left corner, and index 7 is the bottom edge.
std::array<float, 8> band(float left, float top, float right, float bottom) {
  return {left, top, right, top, right, bottom, left, bottom};
}

TEST(HudWeaponRows, IconSpritesAreKnownByTheirBand) {
  // Rows are one sixteenth high. Melee and Grenade share the first row, so the left and right
  // edges have to tell them apart.
  const WeaponRow* melee = weapon_row_of_sprite(band(0.0f, 0.0f, 0.5f, 1.0f / 16.0f));
  ASSERT_NE(melee, nullptr);
  EXPECT_EQ(melee->english, u"Melee");
  const WeaponRow* grenade = weapon_row_of_sprite(band(0.5f, 0.0f, 1.0f, 1.0f / 16.0f));
  ASSERT_NE(grenade, nullptr);
  EXPECT_EQ(grenade->english, u"Grenade");
  const WeaponRow* pistol = weapon_row_of_sprite(band(0.0f, 2.0f / 16.0f, 1.0f, 3.0f / 16.0f));
  ASSERT_NE(pistol, nullptr);
  EXPECT_EQ(pistol->english, u"9mm Pistol");
  // A left edge that is off by 0.000009 still matches and one off by 0.00002 does not, so the
  // tolerance lies between the two.
  EXPECT_NE(weapon_row_of_sprite(band(0.000009f, 0.0f, 0.5f, 1.0f / 16.0f)), nullptr);

  EXPECT_EQ(weapon_row_of_sprite(band(0.00002f, 0.0f, 0.5f, 1.0f / 16.0f)), nullptr);
  EXPECT_EQ(weapon_row_of_sprite(band(0.0f, 0.0f, 1.0f, 1.0f / 16.0f)), nullptr);  // the first band is split
  // Exactly one row high, but it starts halfway down a row, so the right height alone must not
  // match.
  EXPECT_EQ(weapon_row_of_sprite(band(0.0f, 0.5f / 16.0f, 1.0f, 1.5f / 16.0f)), nullptr);
  std::array<float, 8> turned = band(0.0f, 2.0f / 16.0f, 1.0f, 3.0f / 16.0f);
  std::swap(turned[0], turned[2]);  // the pairs out of order
  EXPECT_EQ(weapon_row_of_sprite(turned), nullptr);
  std::array<float, 8> broken = band(0.0f, 2.0f / 16.0f, 1.0f, 3.0f / 16.0f);
  // NaN compares false with every number, so a check that only rejects large differences would let
  // this corner pass.
  broken[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(weapon_row_of_sprite(broken), nullptr);
}

TEST(HudWeaponRows, CountsAreUpToTenDigits) {
  EXPECT_TRUE(is_decimal_digits("0", false));
  EXPECT_TRUE(is_decimal_digits("1234567890", false));
  // True admits the empty string and nothing more: the malformed inputs get it and are still
  // refused.
  EXPECT_FALSE(is_decimal_digits("12345678901", true));
  EXPECT_FALSE(is_decimal_digits("12a", true));
  EXPECT_FALSE(is_decimal_digits(" 1", true));
  EXPECT_FALSE(is_decimal_digits("-1", true));
  EXPECT_TRUE(is_decimal_digits("", true));
  EXPECT_FALSE(is_decimal_digits("", false));
}

TEST(HudWeaponRows, CountTextsFollowTheFirstName) {
  struct Case {
    const char* first;
    const char* second;
    bool single;
    const char* text;  // null: refused
  };
  // A lone digit is padded, so 7 becomes 07. Two counts are joined by a slash, and an empty one
  // drops out together with the slash. A single row refuses a second count.
  const Case cases[] = {
      {"12", "60", false, "Desert Eagle 12 / 60"},
      {"7", "60", false, "Desert Eagle 07 / 60"},
      {"12", "5", false, "Desert Eagle 12 / 05"},
      {"", "60", false, "Desert Eagle 60"},
      {"12", "", false, "Desert Eagle 12"},
      {"", "", false, "Desert Eagle"},
      {"3", "", true, "Desert Eagle 03"},
      {"3", "1", true, nullptr},
      {"12345678901", "60", false, nullptr},
      {"12", "6x", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << "|" << c.second << "|" << c.single);
    // Filled beforehand, so a refusal that had already written part of the text fails the
    // comparison below.
    std::string text = "unchanged";
    const bool composed = compose_weapon_count_text("Desert Eagle", c.first, c.second, c.single, text);
    EXPECT_EQ(composed, c.text != nullptr);
    EXPECT_EQ(text, c.text ? c.text : "unchanged");
  }
  std::string text;
  // The counts are valid here, so the name's length decides: 1 to 128 characters pass.
  EXPECT_FALSE(compose_weapon_count_text("", "1", "2", false, text));
  EXPECT_TRUE(compose_weapon_count_text(std::string(128, 'n'), "1", "2", false, text));
  EXPECT_FALSE(compose_weapon_count_text(std::string(129, 'n'), "1", "2", false, text));
}

}  // namespace
}  // namespace vorla::artwork

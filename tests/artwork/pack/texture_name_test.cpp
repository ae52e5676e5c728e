// The canonical form of game texture names.

#include "runtime/artwork/pack/texture_name.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vorla::artwork {
namespace {

std::string normalized(std::string_view name) {
  std::array<char, kMaxGameTextureName> buffer{};
  return std::string(normalize_game_texture_name(name, buffer));
}

TEST(TextureName, GameNamesBecomeCanonicalDataPaths) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"x_as: TEXTURES\\Menu.DDS w/alpha", "data/textures/menu.dds"},
      {"x_as: /data/a.dds", "data/a.dds"},
      {"x_as: data/a.dds", "data/a.dds"},
      {"Data\\Comics\\page1.dds", "data/comics/page1.dds"},
      {"data/a.dds", "data/a.dds"},
      // Refused: a rooted name outside data/, the suffix without the prefix,
      // a drive, a parent or empty component, another extension, a control
      // byte.
      {"x_as: /textures/a.dds", ""},
      {"data/a.dds w/alpha", ""},
      {"c:/data/a.dds", ""},
      {"data/../a.dds", ""},
      {"data//a.dds", ""},
      {"data/./a.dds", ""},
      {"data/a.png", ""},
      {"textures/a.dds", ""},
      {std::string("data/a\x01.dds"), ""},
      {"x_as: ", ""},
      {"", ""},
      {"data/" + std::string(1020, 'a') + ".dds", ""},
  };
  for (const auto& [name, expected] : table) EXPECT_EQ(normalized(name), expected) << name;
}

TEST(TextureName, TheOutputBufferBoundsTheResult) {
  std::array<char, 16> small{};
  EXPECT_EQ(normalize_game_texture_name("data/a.dds", small), "data/a.dds");
  // The data/ prefix must fit as well.
  std::array<char, 14> tight{};
  EXPECT_EQ(normalize_game_texture_name("x_as: menu/a.dds", tight), "");
  std::array<char, 16> enough{};
  EXPECT_EQ(normalize_game_texture_name("x_as: menu/a.dds", enough), "data/menu/a.dds");
}

}  // namespace
}  // namespace vorla::artwork

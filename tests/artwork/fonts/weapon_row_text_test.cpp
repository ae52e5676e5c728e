// Weapon rows as live text: the weapon-name texture (a DXT3 texture of
// Wine's own Direct3D 8 with a tint in each row's cell, four of its bytes
// chosen so that its CRC-32 is the game's), and rows built on a borrowed
// engine text object whose update is a stand-in building bitmap quads.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/artwork/fonts/weapon_row_text.h"
#include "runtime/artwork/pack/archive_index.h"
#include "tests/artwork/fonts/engine_mesh_fixture.h"
#include "tests/artwork/fonts/weapon_texture.h"
#include "tests/artwork/forced_crc.h"

namespace vorla::artwork::test {
namespace {

class WeaponRowTextTest : public EngineMeshTest {};

TEST_F(WeaponRowTextTest, TheGamesTextureIsRecognisedWithItsRowTints) {
  std::vector<uint8_t> level = weapon_level();
  force_crc(level, kFreeBytes, kWeaponTextureCrcs[0]);
  ASSERT_EQ(asset_pack::zip_crc32(level.data(), level.size()), kWeaponTextureCrcs[0]);
  const Com<IDirect3DTexture8> texture = weapon_texture(level);
  for (uint32_t r = 0; r < kWeaponRowCount; ++r) {
    uint32_t colour = 0;
    EXPECT_TRUE(inspect_weapon_text_source(texture.get(), r, colour)) << r;
    EXPECT_EQ(colour, expand_565(row_colour(r))) << r;
  }
  EXPECT_EQ(log_.count("Weapon text source: crc=7ab103ed recognized=1; atlas supplies identity/tint only"), 1u)
      << log_.text();

  // Another 256 x 512 texture: logged, not recognised, not looked at again.
  const Com<IDirect3DTexture8> other = weapon_texture(weapon_level());
  uint32_t colour = 0;
  EXPECT_FALSE(inspect_weapon_text_source(other.get(), 0, colour));
  EXPECT_FALSE(inspect_weapon_text_source(other.get(), 0, colour));
  EXPECT_EQ(log_.count("recognized=0"), 1u);

  // The right CRC with a row without ink is not the game's texture.
  std::vector<uint8_t> blank = weapon_level(12);
  force_crc(blank, kFreeBytes, kWeaponTextureCrcs[0]);
  EXPECT_FALSE(inspect_weapon_text_source(weapon_texture(blank).get(), 0, colour));
  // Nor is DXT1 or 256 x 256.
  EXPECT_FALSE(inspect_weapon_text_source(weapon_texture(level, D3DFMT_DXT1).get(), 0, colour));
  EXPECT_FALSE(inspect_weapon_text_source(weapon_texture(level, D3DFMT_DXT3, 256).get(), 0, colour));
}

TEST_F(WeaponRowTextTest, ATextureThatFaultsIsRefusedAndLoggedOnce) {
  // The game's HUD object holds a pointer that is no texture.
  auto* stale = reinterpret_cast<IDirect3DTexture8*>(uintptr_t{0x10});
  uint32_t colour = 0;
  EXPECT_FALSE(inspect_weapon_text_source(stale, 0, colour));
  EXPECT_FALSE(inspect_weapon_text_source(stale, 1, colour));
  EXPECT_EQ(log_.count("Weapon source inspection failed; native row retained"), 1u) << log_.text();
  EXPECT_EQ(log_.count("Weapon text source:"), 0u);

  // The game's own texture is still recognised.
  std::vector<uint8_t> level = weapon_level();
  force_crc(level, kFreeBytes, kWeaponTextureCrcs[0]);
  EXPECT_TRUE(inspect_weapon_text_source(weapon_texture(level).get(), 0, colour));
}

TEST_F(WeaponRowTextTest, TheSeventeenthTextureIsNotInspected) {
  std::vector<Com<IDirect3DTexture8>> textures;
  uint32_t colour = 0;
  for (int i = 0; i < 16; ++i) {
    textures.push_back(weapon_texture(weapon_level()));
    inspect_weapon_text_source(textures.back().get(), 0, colour);
  }
  std::vector<uint8_t> level = weapon_level();
  force_crc(level, kFreeBytes, kWeaponTextureCrcs[1]);
  const Com<IDirect3DTexture8> game = weapon_texture(level);
  EXPECT_FALSE(inspect_weapon_text_source(game.get(), 0, colour));
  EXPECT_EQ(log_.count("Weapon text source:"), 16u);
}

TEST_F(WeaponRowTextTest, ARowIsBuiltOnTheBorrowedObjectWhichGetsItsOwnFieldsBack) {
  set_text("HB");
  objects_.text[432] = 0;
  const std::vector<uint8_t> own(objects_.text + 344, objects_.text + 436);
  const WeaponRowItem items[] = {{"HB", 0x8040FF, 128.0f}};
  ASSERT_TRUE(build_weapon_row_mesh(objects_.text, items, 1, "12/60", 100, 200, 1, 1, &engine_text_update))
      << log_.text();
  std::vector<uint8_t> after(objects_.text + 344, objects_.text + 436);
  EXPECT_EQ(after[432 - 344], 1) << "the rebuild flag is set";
  after[432 - 344] = 0;
  EXPECT_EQ(after, own);
  EXPECT_EQ(last_update_text(), "HB12/60") << "the engine built the row's characters, right-aligned";
  EXPECT_EQ(last_update_alignment(), 5u);
  // The names take the run's alpha and colour times the text's factors (255).
  for (int corner = 0; corner < 4; ++corner) EXPECT_EQ(g_mesh.vertices[corner].argb, 0x808040FFu);
  EXPECT_EQ(g_mesh.vertices[8].argb, kEngineColour) << "the count keeps the engine's colours";
  EXPECT_EQ(g_mesh.unlocks, 1);
}

TEST_F(WeaponRowTextTest, ARowTheEngineOrTheFontCannotTakeLeavesTheObjectAsItWas) {
  set_text("HB");
  objects_.text[432] = 0;
  const std::vector<uint8_t> own(objects_.text + 344, objects_.text + 436);
  // A name character without a glyph: refused before the object is touched.
  const WeaponRowItem unknown[] = {{"H\x01", 0xFFFFFF, 255.0f}};
  EXPECT_FALSE(build_weapon_row_mesh(objects_.text, unknown, 1, "", 0, 0, 1, 1, &engine_text_update));
  EXPECT_EQ(std::vector<uint8_t>(objects_.text + 344, objects_.text + 436), own);
  EXPECT_EQ(last_update_text(), "");

  // An engine update that answers false: the fields come back, the rebuild flag is set.
  const WeaponRowItem items[] = {{"HB", 0xFFFFFF, 255.0f}};
  EXPECT_FALSE(build_weapon_row_mesh(objects_.text, items, 1, "", 0, 0, 1, 1, &failing_text_update));
  std::vector<uint8_t> after(objects_.text + 344, objects_.text + 436);
  EXPECT_EQ(after[432 - 344], 1);
  after[432 - 344] = 0;
  EXPECT_EQ(after, own);
  EXPECT_EQ(log_.count("Weapon row mesh failed; original HUD elements retained"), 1u);

  // A console font (its own texture) does not qualify.
  const Com<IDirect3DTexture8> console_texture = font_texture(true);
  FontObjects console = font_objects(kConsole, console_texture.get(), 64);
  const std::vector<uint8_t> console_own(console.text + 344, console.text + 436);
  EXPECT_FALSE(build_weapon_row_mesh(console.text, items, 1, "", 0, 0, 1, 1, &engine_text_update));
  EXPECT_EQ(std::vector<uint8_t>(console.text + 344, console.text + 436), console_own);

  // One that faults: the same.
  objects_.text[432] = 0;
  EXPECT_FALSE(build_weapon_row_mesh(objects_.text, items, 1, "", 0, 0, 1, 1, &faulting_text_update));
  after.assign(objects_.text + 344, objects_.text + 436);
  after[432 - 344] = 0;
  EXPECT_EQ(after, own);
}

}  // namespace
}  // namespace vorla::artwork::test

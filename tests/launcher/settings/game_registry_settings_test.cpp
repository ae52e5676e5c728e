// The game's registry settings on a scratch key of the current user, written
// through a value writer that fails chosen calls.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/launcher/settings/game_registry_settings.h"
#include "tests/launcher/settings/registry_scratch.h"
#include "tests/launcher/settings/settings_files.h"

namespace vorla::launcher {
namespace {

using testing::g_failing_registry_writes;
using testing::g_registry_writes;
using testing::kAdvancedSettingsKey;
using testing::recording_registry_writer;
using testing::ScratchRegistryKey;
using testing::SettingsFiles;

// The writer records its calls, failed ones included, in g_registry_writes and fails those whose
// numbers, counted from 1, are in g_failing_registry_writes. Both are globals that outlive a test,
// so SetUp clears them.
class GameRegistrySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_registry_writes.clear();
    g_failing_registry_writes.clear();
  }
  GameRegistrySettings store() const { return {HKEY_CURRENT_USER, key_.path(), recording_registry_writer}; }
  std::vector<std::wstring> written_names() const {
    std::vector<std::wstring> names;
    for (const auto& write : g_registry_writes) names.push_back(write.name);
    return names;
  }

  SettingsFiles files_;
  ScratchRegistryKey key_;
};

// A key that does not exist counts as success: the defaults are loaded, and no log line is
// written.
TEST_F(GameRegistrySettingsTest, AMissingKeyLoadsTheDefaultsSilently) {
  GameRegistrySettings settings(HKEY_CURRENT_USER, key_.path() + L"\\Absent", recording_registry_writer);
  const RegistryResult result = settings.load_game_video_settings();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(settings.values(), field_defaults());
  EXPECT_TRUE(settings.loaded());
  EXPECT_EQ(files_.count("MP2 native launcher settings"), 0u);

  GameRegistrySettings empty(HKEY_CURRENT_USER, L"", recording_registry_writer);
  EXPECT_EQ(empty.load_game_video_settings().status, ERROR_INVALID_PARAMETER);
  // 87 is ERROR_INVALID_PARAMETER. A load changes nothing in the registry, so the rollback counts
  // as complete.
  EXPECT_EQ(files_.count("operation=load-input status=87 rollback_complete=1"), 1u);
}

TEST_F(GameRegistrySettingsTest, InvalidStoredValuesAreCountedFallbackFields) {
  struct Case {
    DWORD antialiasing;
    DWORD color_depth;
    uint32_t fallback_fields;
  };
  // The 18 fields not stored count too.
  const Case cases[] = {{1, 3, 21}, {17, 0, 20}, {16, 2, 19}};
  // Four of the 22 fields are stored, and Decals is text, so at least 19 fall back. Antialiasing 1
  // and color depth 3 are both invalid and make 21; 17 with 0 makes 20; 16 with 2 makes 19.
  for (const Case& c : cases) {
    key_.set_dword(kAdvancedSettingsKey, L"Antialiasing", c.antialiasing);
    key_.set_dword(kAdvancedSettingsKey, L"TextureColorDepth", c.color_depth);
    key_.set_text(kAdvancedSettingsKey, L"Decals", L"2");  // a string is never a value
    key_.set_dword(kAdvancedSettingsKey, L"Fogging", 0);
    GameRegistrySettings settings = store();
    ASSERT_EQ(settings.load_game_video_settings().status, 0);
    const bool aa_valid = c.antialiasing == 0 || (c.antialiasing >= 2 && c.antialiasing <= 16);
    EXPECT_EQ(settings.values()[0], aa_valid ? c.antialiasing : 0u);
    EXPECT_EQ(settings.values()[1], c.color_depth <= 2 ? c.color_depth : 1u);
    EXPECT_EQ(settings.values()[7], 1u);
    // A stored 0 is a value like any other and does not count as missing.
    EXPECT_EQ(settings.values()[12], 0u);
    // The closing line break pins the whole number. The three counts differ, so each round finds
    // its own line in the shared log.
    EXPECT_EQ(files_.count("[DEBUG] MP2 native launcher settings loaded: fields=22 fallback_fields=" +
                           std::to_string(c.fallback_fields) + "\r\n"),
              1u)
        << files_.log();
  }
}

// Fields 1, 3, 6 and 7 are written in index order. The third call fails, so field 7 is not tried,
// and the undo starts with the failed field and works back to the first.
TEST_F(GameRegistrySettingsTest, AFailedTransactionRestoresNewestFirstWithTypeAndData) {
  key_.set_dword(kAdvancedSettingsKey, L"TextureColorDepth", 2);
  // Text in a numeric field loads as a fallback, but the undo must bring back the text itself and
  // not the fallback number.
  key_.set_text(kAdvancedSettingsKey, L"TextureFiltering", L"abc");  // another type
  key_.set_dword(kAdvancedSettingsKey, L"CharacterShadows", 0);
  GameRegistrySettings settings = store();
  ASSERT_EQ(settings.load_game_video_settings().status, 0);
  const FieldValues before = settings.values();

  FieldValues values = before;
  values[1] = 0;
  values[3] = 2;
  values[6] = 2;
  values[7] = 2;
  FieldMask mask{};
  mask[1] = mask[3] = mask[6] = mask[7] = 1;
  g_failing_registry_writes = {3};
  const RegistryResult result = settings.game_settings_registry_transaction(values, mask);
  EXPECT_EQ(result.status, ERROR_ACCESS_DENIED);
  EXPECT_EQ(result.rollback_complete, 1);
  EXPECT_EQ(written_names(), (std::vector<std::wstring>{L"TextureColorDepth", L"TextureFiltering",
                                                        L"CharacterShadows", L"CharacterShadows",
                                                        L"TextureFiltering", L"TextureColorDepth"}));
  // Index 4 is the fifth call, which restores TextureFiltering with its old type.
  EXPECT_EQ(g_registry_writes[4].type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"TextureColorDepth").dword(), 2u);
  const auto filtering = key_.get(kAdvancedSettingsKey, L"TextureFiltering");
  EXPECT_EQ(filtering.type, static_cast<DWORD>(REG_SZ));
  // Three characters and the terminator at two bytes each make 8.
  EXPECT_EQ(filtering.bytes.size(), 8u);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(filtering.bytes.data())), L"abc");
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"CharacterShadows").dword(), 0u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Decals").type, static_cast<DWORD>(REG_NONE));
  // The values in memory stay as loaded when the transaction fails.
  EXPECT_EQ(settings.values(), before);
  EXPECT_EQ(files_.count("operation=transaction-write status=5 rollback_complete=1"), 1u);
}

// Neither value existed before. TripleScreenBuffers is written, AllowTaskSwitching fails, and the
// undo has to delete the first one, since writing a default would leave a value that was not
// there.
TEST_F(GameRegistrySettingsTest, AFailedTransactionDeletesTheValuesItCreated) {
  GameRegistrySettings settings = store();
  ASSERT_EQ(settings.load_game_video_settings().status, 0);
  FieldValues values = settings.values();
  values[4] = 1;
  values[5] = 1;
  FieldMask mask{};
  mask[4] = mask[5] = 1;
  g_failing_registry_writes = {2};
  EXPECT_EQ(settings.game_settings_registry_transaction(values, mask).status, ERROR_ACCESS_DENIED);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"TripleScreenBuffers").type, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"AllowTaskSwitching").type, static_cast<DWORD>(REG_NONE));

  // A complete rollback leaves the store usable: the same values and mask go through without a
  // reload.
  g_failing_registry_writes.clear();
  ASSERT_EQ(settings.game_settings_registry_transaction(values, mask).status, 0);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"TripleScreenBuffers").dword(), 1u);
  EXPECT_EQ(settings.values()[5], 1u);
}

// When the restore fails too, the registry and the values in memory may no longer agree. The store
// then refuses single saves, commits and presets until a load has read the key again.
TEST_F(GameRegistrySettingsTest, AnIncompleteRollbackRequiresAReload) {
  key_.set_dword(kAdvancedSettingsKey, L"Antialiasing", 4);
  GameRegistrySettings settings = store();
  ASSERT_EQ(settings.load_game_video_settings().status, 0);
  FieldValues values = settings.values();
  values[0] = 2;
  FieldMask mask{};
  mask[0] = 1;
  g_failing_registry_writes = {1, 2};  // the write and its restore
  const RegistryResult result = settings.game_settings_registry_transaction(values, mask);
  EXPECT_EQ(result.status, ERROR_ACCESS_DENIED);
  EXPECT_EQ(result.rollback_complete, 0);
  EXPECT_EQ(files_.count("operation=transaction-write status=5 rollback_complete=0"), 1u);

  g_failing_registry_writes.clear();
  EXPECT_EQ(settings.save_game_setting_value(0, 8).status, kReloadRequired);
  EXPECT_EQ(settings.commit_game_settings().status, kReloadRequired);
  EXPECT_EQ(settings.apply_game_preset(kPresetLow, all_fields_mask()).status, kReloadRequired);
  // The single save logs the change line; the commit and the preset share the transaction line,
  // hence two of those.
  EXPECT_EQ(files_.count("operation=change-reload-required status=5023 rollback_complete=0"), 1u);
  EXPECT_EQ(files_.count("operation=transaction-reload-required status=5023 rollback_complete=0"), 2u);
  // These two are the failed write and its failed restore; the three refused calls did not reach
  // the writer.
  EXPECT_EQ(g_registry_writes.size(), 2u);

  ASSERT_EQ(settings.load_game_video_settings().status, 0);
  EXPECT_EQ(settings.save_game_setting_value(0, 8).status, 0);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Antialiasing").dword(), 8u);
  EXPECT_EQ(files_.count("MP2 native launcher setting saved: control=1020 value=8"), 1u);
}

// The first three inputs lie just outside the allowed ones: 1 for antialiasing, 3 for color depth,
// and field 22 where the indexes end at 21. They are turned down before the writer, so the write
// that fails later is still call number 1.
TEST_F(GameRegistrySettingsTest, SingleWritesRefuseValuesOutsideTheTable) {
  GameRegistrySettings settings = store();
  EXPECT_EQ(settings.save_game_setting_value(0, 1).status, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(settings.save_game_setting_value(1, 3).status, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(settings.save_game_setting_value(22, 0).status, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(settings.apply_game_preset(8, all_fields_mask()).status, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(files_.count("operation=change-input status=87 rollback_complete=1"), 3u);
  EXPECT_EQ(files_.count("operation=preset-input status=87"), 1u);
  EXPECT_TRUE(g_registry_writes.empty());

  g_failing_registry_writes = {1};
  EXPECT_EQ(settings.save_game_setting_value(4, 1).status, ERROR_ACCESS_DENIED);
  EXPECT_EQ(settings.values()[4], 0u);
  EXPECT_EQ(files_.count("operation=write-field status=5 rollback_complete=1"), 1u);
}

// Shader version 1.0 does not keep PixelShaderSkinning out of the preset: the stored 1 is
// overwritten with 0, so an earlier setting cannot stay on. Four other fields are left alone,
// which makes 18 writes for 22 fields.
TEST_F(GameRegistrySettingsTest, TheHighPresetWithoutPixelShadersLeavesSkinningOff) {
  key_.set_dword(kAdvancedSettingsKey, L"Antialiasing", 4);
  key_.set_dword(kAdvancedSettingsKey, L"TripleScreenBuffers", 1);
  key_.set_dword(kAdvancedSettingsKey, L"PixelShaderSkinning", 1);
  GameRegistrySettings settings = store();
  ASSERT_EQ(settings.load_game_video_settings().status, 0);
  CapabilitySummary capabilities;
  capabilities.known = 1;
  capabilities.pixel_shader_version = 0xFFFF0100;  // 1.0
  ASSERT_EQ(settings.apply_game_preset(kPresetHigh, field_availability(capabilities)).status, 0);

  const std::vector<std::wstring> names = written_names();
  for (const wchar_t* untouched : {L"Antialiasing", L"TripleScreenBuffers", L"AllowTaskSwitching", L"MultiChannelAudio"})
    EXPECT_EQ(std::count(names.begin(), names.end(), untouched), 0) << untouched;
  EXPECT_EQ(names.size(), 18u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"PixelShaderSkinning").dword(), 0u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Mirrors").dword(), 1u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"TextureResolution").dword(), 2u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"TextureFiltering").dword(), 1u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Antialiasing").dword(), 4u);
  EXPECT_EQ(settings.values()[0], 4u);
  EXPECT_EQ(settings.values()[4], 1u);

  // The low word now reads 1.1. The low preset takes TextureFiltering from 1 to 0, while
  // PostProcessEffects and Sounds still read 1.
  capabilities.pixel_shader_version = 0xFFFF0101;
  ASSERT_EQ(settings.apply_game_preset(kPresetLow, field_availability(capabilities)).status, 0);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"TextureFiltering").dword(), 0u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Flares").dword(), 0u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"PostProcessEffects").dword(), 1u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Sounds").dword(), 1u);
}

// Bit n of a mask stands for n samples, and each mode has two masks. At 32 bits the answer is 2
// when both masks have the bit, 1 when one has it and 0 when neither does. In fullscreen, 4 is in
// both, 2 in the first alone and 8 in neither.
TEST(MultisampleSupport, FollowsThePresentationMode) {
  CapabilitySummary capabilities;
  capabilities.multisample[kFullscreenMultisample] = {1 | (1u << 2) | (1u << 4), 1 | (1u << 4)};
  // Windowed mode has bit 4 in the first mask alone, so 4 samples drop from 2 to 1, and 2 samples
  // drop from 1 to 0.
  capabilities.multisample[kWindowedMultisample] = {1 | (1u << 4), 1};
  struct Case {
    bool exclusive;
    uint32_t bits;
    uint32_t samples;
    uint8_t expected;
  };
  const Case cases[] = {
      {true, 32, 0, 2},  {true, 32, 1, 1},  {true, 32, 17, 1}, {true, 16, 4, 1},  {true, 32, 2, 1},
      {true, 32, 4, 2},  {true, 32, 8, 0},  {false, 32, 4, 1}, {false, 32, 2, 0}, {false, 32, 0, 2},
  };
  // Three cases do not follow the masks and give 1: the sample counts 1 and 17, which are in no
  // mask, and 4 samples at 16 bits, although both fullscreen masks have bit 4.
  for (const Case& c : cases)
    EXPECT_EQ(multisample_support(capabilities, c.exclusive, c.bits, c.samples), c.expected)
        << c.exclusive << " " << c.bits << " " << c.samples;
}

}  // namespace
}  // namespace vorla::launcher

// The configuration-file rows over a scratch configuration file: what they
// read, show and write.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/settings/config_file_settings.h"
#include "runtime/launcher/settings/ini_settings_testing.h"
#include "runtime/launcher/settings/settings_rows.h"
#include "tests/launcher/settings/settings_files.h"
#include "tests/launcher/settings/settings_request.h"

namespace vorla::launcher {
namespace {

using startup::SnapshotRow;
using testing::finished_request;
using testing::kGameGroup;
using testing::row_of;
using testing::set_choice;
using testing::set_switch;
using testing::SettingsFiles;

// Has the signature of WritePrivateProfileStringW and fails as it would, with a last error and
// FALSE, so a save can be refused without touching the file.
int __stdcall refusing_writer(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// The language state and the profile writer outlive a test, so both go back in TearDown. The
// language state is also reset beforehand, so a test starts without a settled language.
class ConfigFileSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_language_state_for_testing(); }
  void TearDown() override {
    set_profile_writer_for_testing(nullptr);
    reset_language_state_for_testing();
  }
  std::vector<SnapshotRow> rows(const ConfigFileSettings& settings) const {
    std::vector<SnapshotRow> out;
    append_config_rows(settings, request_, out);
    append_language_row(out);
    return out;
  }
  uint8_t apply(ConfigFileSettings& settings, const startup::HostAction& action) {
    message_.clear();
    return apply_config_change(settings, request_, action, message_);
  }
  void use_native() {
    request_.saved_renderer = 0;
    request_.effective_renderer = 0;
  }

  SettingsFiles files_;
  startup::SettingsDescribeRequest request_ = finished_request();
  std::wstring message_;
};

// Choice keys keep their meaning on both renderers: 1 is Off, 2 On, 3 Fast and 4 the game's own
// policy. Native therefore leaves a gap at 3 instead of renumbering, and the unknown word
// Sometimes reads as 4.
TEST_F(ConfigFileSettingsTest, VsyncOnNativeHasNoFast) {
  use_native();
  files_.write_ini("[Native]\r\nVSync=Sometimes\r\n[Vulkan]\r\nVSync=Fast\r\n");
  ConfigFileSettings settings = read_config_file_settings();
  EXPECT_EQ(files_.count("Native D3D8 VSync invalid; preserving game policy"), 1u);
  const SnapshotRow& vsync = row_of(rows(settings), kGameGroup, 0x10001);
  EXPECT_EQ(testing::choice_keys(vsync), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_EQ(vsync.selected_key, 4u);
  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x10001, 3)), startup::kValueRefused);

  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x10001, 2)), startup::kAccepted);
  // The section header is part of the search, so the save has to land in [Native]. The [Vulkan]
  // value must survive it for the last check of this test.
  EXPECT_NE(files_.read_ini().find("[Native]\r\nVSync=On"), std::string::npos) << files_.read_ini();
  EXPECT_EQ(row_of(rows(settings), kGameGroup, 0x10001).selected_key, 2u);
  // 65537 is 0x10001 in decimal. The count of 1 also shows that the refused Fast logged no save.
  EXPECT_EQ(files_.count("[INFO] MP2 declarative setting saved: key=65537 apply=upcoming_game"), 1u);

  // On Vulkan the same rows offer Fast, selected from the Vulkan reading.
  request_ = finished_request();
  const SnapshotRow& vulkan = row_of(rows(settings), kGameGroup, 0x10001);
  EXPECT_EQ(testing::choice_keys(vulkan), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(vulkan.selected_key, 3u);
}

// A choice key is the limit plus one: 100 is key 101, and key 121 saves 120. The switch and the
// picker share FPSLimit, so switching off writes 0 there, and switching on brings back the last
// preset, 120.
TEST_F(ConfigFileSettingsTest, TheFrameLimiterAndItsPresets) {
  files_.write_ini("[Vulkan]\r\nFPSLimit=100\r\n");
  ConfigFileSettings settings = read_config_file_settings();
  const SnapshotRow& fps = row_of(rows(settings), kGameGroup, 0x10003);
  EXPECT_EQ(testing::choice_keys(fps), (std::vector<uint64_t>{61, 91, 101, 121, 145, 166, 241}));
  EXPECT_EQ(fps.selected_key, 101u);
  EXPECT_TRUE(fps.enabled);

  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x10003, 121)), startup::kAccepted);
  // The equals sign keeps this search from matching the FPSLimitPreset line, which is checked on
  // its own.
  EXPECT_NE(files_.read_ini().find("FPSLimit=120"), std::string::npos);
  EXPECT_NE(files_.read_ini().find("FPSLimitPreset=120"), std::string::npos);

  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x10002, 0)), startup::kAccepted);
  EXPECT_NE(files_.read_ini().find("FPSLimit=0"), std::string::npos);
  EXPECT_FALSE(row_of(rows(settings), kGameGroup, 0x10003).enabled);
  // Key 61 is in the list, so it is the disabled row and not the value that is refused.
  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x10003, 61)), startup::kRowDisabled);

  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x10002, 1)), startup::kAccepted);
  EXPECT_NE(files_.read_ini().find("FPSLimit=120"), std::string::npos);
}

// Here the choice key is the DPI itself, with nothing added. Switching off row 0x10010 disables
// the two rows after it.
TEST_F(ConfigFileSettingsTest, MouseRows) {
  files_.write_ini("[Input]\r\nRawMouse=1\r\nMouseDPI=1200\r\n");
  ConfigFileSettings settings = read_config_file_settings();
  const SnapshotRow& dpi = row_of(rows(settings), kGameGroup, 0x10011);
  EXPECT_EQ(testing::choice_keys(dpi), (std::vector<uint64_t>{400, 800, 1200, 1600, 3200, 8000}));
  EXPECT_EQ(dpi.selected_key, 1200u);
  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x10011, 3200)), startup::kAccepted);
  EXPECT_NE(files_.read_ini().find("MouseDPI=3200"), std::string::npos);

  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x10010, 0)), startup::kAccepted);
  EXPECT_FALSE(row_of(rows(settings), kGameGroup, 0x10011).enabled);
  EXPECT_FALSE(row_of(rows(settings), kGameGroup, 0x10012).enabled);

  // Neither number is kept: 50 becomes 800 and 300 becomes 100, with one log line for the pair.
  // The settings are read again because the object does not follow the file.
  files_.write_ini("[Input]\r\nMouseDPI=50\r\nMouseSensitivityPercent=300\r\n");
  settings = read_config_file_settings();
  EXPECT_EQ(settings.mouse_dpi, 800u);
  EXPECT_EQ(settings.mouse_sensitivity, 100u);
  EXPECT_EQ(files_.count("Invalid mouse DPI/sensitivity; using 800 DPI and 100 percent"), 1u);
}

// One quality choice saves several values. The search string spans the header and two lines, so it
// fails unless both keys stand together at the top of [GTAO]. The settings object takes over the
// new divisor as well.
TEST_F(ConfigFileSettingsTest, GtaoQualityIsOneBatch) {
  files_.write_ini("[Overhaul]\r\nGTAO=1\r\n");
  ConfigFileSettings settings = read_config_file_settings();
  EXPECT_EQ(row_of(rows(settings), kGameGroup, 0x10007).selected_key, 2u);
  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x10007, 3)), startup::kAccepted);
  EXPECT_NE(files_.read_ini().find("[GTAO]\r\nResolutionDivisor=1\r\nView=5"), std::string::npos) << files_.read_ini();
  EXPECT_EQ(settings.gtao_divisor, 1u);

  use_native();
  const std::vector<SnapshotRow> native_rows = rows(settings);
  EXPECT_FALSE(row_of(native_rows, kGameGroup, 0x10006).enabled);
  EXPECT_EQ(row_of(native_rows, kGameGroup, 0x10006).unavailable_text, L"Requires Vulkan.");
  EXPECT_FALSE(row_of(native_rows, kGameGroup, 0x10007).enabled);
}

TEST_F(ConfigFileSettingsTest, ValuesReadWithTheirFallbacks) {
  struct Case {
    const char* ini;
    uint32_t hud_safe_area;
    uint32_t diagnostics_mode;
    const char* line;
  };
  // A file without the keys gives 2 for both fields. The quotes keep the blank after 16:9, so that
  // text is not taken for the 16:9 that gives 0. Without a Mode, RenderTrace alone gives 1, and
  // Overlay gives 0 even beside it. A Mode decides by itself: lower case is accepted, and an
  // unknown word gives 2 despite Overlay=1.
  const Case cases[] = {
      {"[Visuals]\r\nHUDSafeArea=\"16:9 \"\r\n", 2, 2, nullptr},
      {"[Visuals]\r\nHUDSafeArea=21:9\r\n[Diagnostics]\r\nRenderTrace=1\r\n", 1, 1, nullptr},
      {"[Visuals]\r\nHUDSafeArea=16:9\r\n[Diagnostics]\r\nOverlay=1\r\nRenderTrace=1\r\n", 0, 0, nullptr},
      {"[Diagnostics]\r\nMode=diagnostics\r\n", 2, 1, nullptr},
      {"[Diagnostics]\r\nMode=Verbose\r\nOverlay=1\r\n", 2, 2,
       "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys"},
  };
  for (const Case& c : cases) {
    files_.write_ini(c.ini);
    // The log runs on through all the cases, so only the difference belongs to this one.
    const size_t before = c.line ? files_.count(c.line) : 0;
    const ConfigFileSettings settings = read_config_file_settings();
    EXPECT_EQ(settings.hud_safe_area, c.hud_safe_area) << c.ini;
    EXPECT_EQ(settings.diagnostics_mode, c.diagnostics_mode) << c.ini;
    // Row keys start at 1, so a value of 2 shows as key 3.
    EXPECT_EQ(row_of(rows(settings), kGameGroup, 0x10009).selected_key, c.hud_safe_area + 1) << c.ini;
    if (c.line) {
      EXPECT_EQ(files_.count(c.line) - before, 1u) << c.ini;
    }
  }
}

TEST_F(ConfigFileSettingsTest, RowsThatActOnTheRunningProcess) {
  files_.write_ini("[Overhaul]\r\nSkipStartupMovies=0\r\n");
  refresh_skip_startup_movies_option();
  ConfigFileSettings settings = read_config_file_settings();
  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x10005, 1)), startup::kAccepted);
  EXPECT_TRUE(skip_startup_movies_option());
  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x10005, 0)), startup::kAccepted);
  EXPECT_FALSE(skip_startup_movies_option());

  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x1000E, 5)), startup::kAccepted);
  // The level is the key less one, and it changes in the running process without a restart.
  EXPECT_EQ(current_log_level(), 4);
  EXPECT_EQ(row_of(rows(settings), kGameGroup, 0x1000E).selected_key, 5u);
  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x1000E, 4)), startup::kAccepted);
  EXPECT_EQ(current_log_level(), 3);

  EXPECT_EQ(apply(settings, set_choice(kGameGroup, 0x1000F, 2)), startup::kAccepted);
  EXPECT_EQ(files_.count("Diagnostics settings saved: mode=Diagnostics overlay=0 debug_keys=1; log level unchanged"),
            1u);
  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x10008, 1)), startup::kAccepted);
  EXPECT_EQ(files_.count("Ragdoll collisions configured: enabled=1; applies on next game launch"), 1u);
  // Two movie switches, two log levels, the diagnostics mode and the ragdoll switch make six. The
  // rows that took effect at once log the same text.
  EXPECT_EQ(files_.count("apply=upcoming_game"), 6u);
}

TEST_F(ConfigFileSettingsTest, RefusedChanges) {
  ConfigFileSettings settings = read_config_file_settings();
  // The information line is never a value.
  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x1000D, 0)), startup::kRowDisabled);
  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x10013, 0)), startup::kRowNotFound);
  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x10004, 2)), startup::kValueRefused);
  // The value 1 would be valid for this switch, which leaves the kind as the reason for the
  // refusal.
  startup::HostAction press = set_switch(kGameGroup, 0x10004, 1);
  press.kind = startup::kPress;
  EXPECT_EQ(apply(settings, press), startup::kKindRefused);

  set_profile_writer_for_testing(refusing_writer);
  EXPECT_EQ(apply(settings, set_switch(kGameGroup, 0x1000C, 0)), kChangeRefused);
  EXPECT_EQ(message_, L"Could not save settings. Check that the VORLA configuration is writable.");
  // The object and its row still show 1: a value that did not reach the file is not taken over in
  // memory.
  EXPECT_EQ(settings.artwork_pack, 1u);
  EXPECT_EQ(row_of(rows(settings), kGameGroup, 0x1000C).value, 1);

  // Without a settled language state there is no file to save the language in.
  EXPECT_EQ(apply(settings, set_choice(0, 6, 2)), kChangeRefused);
  EXPECT_EQ(message_, L"Could not save the UI language.");
  EXPECT_EQ(files_.count("apply=upcoming_game"), 0u);
}

TEST_F(ConfigFileSettingsTest, VsyncChoiceLists) {
  const auto texts = [](bool vulkan, int order) {
    std::wstring all;
    for (const VsyncChoice& choice : vsync_choices(vulkan, order))
      all += std::wstring(vsync_setting_text(choice.policy, choice.override_game)) + L" ";
    return all;
  };
  // Order 1 swaps Off and On and nothing else. Game stays last in all four lists, and Fast appears
  // for Vulkan alone.
  EXPECT_EQ(texts(true, 0), L"Off On Fast Game ");
  EXPECT_EQ(texts(true, 1), L"On Off Fast Game ");
  EXPECT_EQ(texts(false, 0), L"Off On Game ");
  EXPECT_EQ(texts(false, 1), L"On Off Game ");
}

}  // namespace
}  // namespace vorla::launcher

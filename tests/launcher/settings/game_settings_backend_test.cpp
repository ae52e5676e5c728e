// The game settings backend over a scratch registry key (standing in for the
// game's), a scratch game folder of custom games and a scratch configuration
// file. Play in a test program meets an executable the handoff does not know.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/settings/display_settings.h"
#include "runtime/launcher/settings/game_settings_backend.h"
#include "runtime/launcher/settings/settings_rows.h"
#include "tests/launcher/settings/registry_scratch.h"
#include "tests/launcher/settings/settings_files.h"
#include "tests/launcher/settings/settings_request.h"
#include "tests/support/scratch.h"

namespace vorla::launcher {
namespace {

using startup::SettingsDescription;
using startup::SnapshotRow;
using testing::finished_request;
using testing::kAdvancedSettingsKey;
using testing::kGameGroup;
using testing::press;
using testing::row_of;
using testing::ScratchRegistryKey;
using testing::set_choice;
using testing::set_switch;
using testing::SettingsFiles;

// First of the 22 consecutive row ids that RowsComeInTheirOrder expects from 0x20000 upward. The
// row shows the registry value Antialiasing, and its choice key is the stored number plus one: 4
// is shown as key 5.
constexpr uint32_t kAntialiasing = 0x20000;

// Builds the key a resolution choice is expected to carry, with 32 as the depth and 0 in the last
// field. Modes listed with 60 or 75 in that field are compared against these keys, so the field
// plays no part in telling choices apart.
uint64_t key_of(uint32_t width, uint32_t height) { return mode_key({width, height, 32, 0}); }

// Each test gets a new fixture, and with it new scratch storage. A test usually fills the
// registry, folder or configuration file first, makes a backend that loads them, then describes
// rows or applies changes. The request is handed over again on every call, so a test can alter
// modes or capabilities between calls and keep the same backend.
class GameSettingsBackendTest : public ::testing::Test {
 protected:
  // The language state lives outside the fixture, so it is reset on both sides of a test. Texts
  // are compared word for word, and a language left over from another test would fail them.
  void SetUp() override { reset_language_state_for_testing(); }
  void TearDown() override {
    reset_language_state_for_testing();
    // RussianTextsThroughout sets this to 0x19; putting 0 back keeps that choice from reaching the
    // tests that run after it.
    set_user_ui_primary_language_for_testing(0);
  }
  // Takes the folder as a parameter so that a test can also pass an empty one and see how a
  // listing that cannot be made is reported.
  std::unique_ptr<startup::SettingsBackend> make(const std::wstring& folder) {
    return create_game_settings_backend_for_testing(key_.path(), folder);
  }
  std::unique_ptr<startup::SettingsBackend> make() { return make(game_folder_.path().wstring()); }
  // Creates the files without content, so what the inventory tests expect rests on the file names
  // alone.
  void add_games(std::initializer_list<const wchar_t*> names) const {
    for (const wchar_t* name : names) vorla::testing::write_file(game_folder_.path() / name, "");
  }
  // Empties message_ before the call, so a text found there afterwards comes from this change and
  // not from an earlier one.
  uint8_t apply(startup::SettingsBackend& backend, const startup::HostAction& action) {
    message_.clear();
    return backend.apply_change(request_, action, message_);
  }
  SettingsDescription describe(startup::SettingsBackend& backend) const { return backend.describe_settings(request_); }

  SettingsFiles files_;
  ScratchRegistryKey key_;
  vorla::testing::ScratchFolder game_folder_;
  // Starts as a request whose checks are complete. Tests then spoil one part of it, which ties the
  // refusal they see to that part.
  startup::SettingsDescribeRequest request_ = finished_request();
  std::wstring message_;
};

// Pins the order of all 48 rows: three launcher rows, then 22, 3 and 19 game rows, and last the
// launcher row 6. Whole lists are compared, so an added, lost or moved row fails the test.
TEST_F(GameSettingsBackendTest, RowsComeInTheirOrder) {
  auto backend = make();
  const SettingsDescription description = describe(*backend);
  std::vector<std::pair<int, uint32_t>> keys;
  for (const SnapshotRow& row : description.rows) keys.emplace_back(row.group, row.id);
  std::vector<std::pair<int, uint32_t>> expected{{0, 4}, {0, 5}, {0, 7}};
  for (uint32_t n = 0; n < 22; ++n) expected.emplace_back(4, 0x20000 + n);
  for (uint32_t n = 0; n < 3; ++n) expected.emplace_back(4, 0x30000 + n);
  // The bound is inclusive here, unlike in the two loops above: ids 0x10000 to 0x10012 make 19
  // rows.
  for (uint32_t n = 0; n <= 0x12; ++n) expected.emplace_back(4, 0x10000 + n);
  expected.emplace_back(0, 6);
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(description.rows.back().pinned);
  // These two ids are neighbours, so the pair fixes the exact place where page 1 ends and page 2
  // begins.
  EXPECT_EQ(row_of(description.rows, kGameGroup, 0x20012).page, 2);
  EXPECT_EQ(row_of(description.rows, kGameGroup, 0x20011).page, 1);
  // If Play is blocked, the failure output shows the reason. The wide text is narrowed character
  // by character, which is enough for English.
  EXPECT_TRUE(description.play_ready) << std::string(description.play_blocked_text.begin(),
                                                     description.play_blocked_text.end());
  // The count of one also shows that describing the rows does not log a second load. The 22 fields
  // match the 22 rows from 0x20000.
  EXPECT_EQ(files_.count("[INFO] MP2 declarative settings loaded: advanced_fields=22 native_dialog=0 "
                         "defaults_read_only=1"),
            1u);
}

TEST_F(GameSettingsBackendTest, AntialiasingTheRendererCannotDraw) {
  struct Case {
    uint32_t listed;
    uint32_t supported;
    const wchar_t* value_text;
    bool ready;
    const wchar_t* blocked;
  };
  // The masks hold one bit per sample count, so 4x is bit 4. Listed but unsupported gives the
  // "(unavailable)" suffix and a reason. Not listed at all gives a plain "4x" with no reason, yet
  // Play still waits. Bit 4 in both masks makes the choice selectable, and the row then needs no
  // value text.
  const Case cases[] = {
      {1 | 1u << 4, 1, L"4x (unavailable)", false, L"Choose an antialiasing mode supported by the selected renderer."},
      {1, 1, L"4x", false, L""},
      {1 | 1u << 4, 1 | 1u << 4, L"", true, L""},
  };
  // Written before the backend is made, so that its load finds the value.
  key_.set_dword(kAdvancedSettingsKey, L"Antialiasing", 4);
  auto backend = make();
  for (const Case& c : cases) {
    // The same backend is described again with other masks, so availability has to be worked out
    // from the request each time and not kept from the load.
    request_.capabilities.multisample[kWindowedMultisample] = {c.listed, c.supported};
    const SettingsDescription description = describe(*backend);
    const SnapshotRow& row = row_of(description.rows, kGameGroup, kAntialiasing);
    EXPECT_EQ(row.value_text, c.value_text);
    // Key 0 means that no choice is selected. A valid 4x has key 5, the sample count plus one.
    EXPECT_EQ(row.selected_key, c.ready ? 5u : 0u);
    EXPECT_EQ(description.play_ready, c.ready ? 1 : 0);
    EXPECT_EQ(description.play_blocked_text, c.blocked);
  }
}

TEST_F(GameSettingsBackendTest, AChoiceTheRendererCannotTakeMakesPlayWait) {
  // A stored 2 belongs to choice key 3, the 32 bit texture depth, which the capability below takes
  // away.
  key_.set_dword(kAdvancedSettingsKey, L"TextureColorDepth", 2);
  request_.capabilities.texture32 = kCapabilityNo;
  auto backend = make();
  const SettingsDescription description = describe(*backend);
  const SnapshotRow& row = row_of(description.rows, kGameGroup, 0x20001);
  EXPECT_EQ(row.selected_key, 0u);
  EXPECT_EQ(row.value_text, L"32 bit (unavailable)");
  EXPECT_FALSE(description.play_ready);
  EXPECT_EQ(description.play_blocked_text, L"Choose supported settings for the selected renderer.");
  std::wstring message;
  // Play makes the same check itself and gives the same text as the description, so a caller that
  // ignores play_ready is still refused.
  EXPECT_EQ(backend->play(request_, message), 0);
  EXPECT_EQ(message, L"Choose supported settings for the selected renderer.");
}

TEST_F(GameSettingsBackendTest, PixelShaderSkinningNeedsPixelShaders) {
  // For this row 0x0100 counts as no pixel shader support, so the row is shown disabled with a
  // reason instead of being left out.
  request_.capabilities.pixel_shader_version = 0x0100;
  auto backend = make();
  const SnapshotRow& row = row_of(describe(*backend).rows, kGameGroup, 0x20011);
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.unavailable_text, L"Unsupported by the selected renderer.");
  // Even switching the row off, a well-formed change, is refused while the row is disabled.
  EXPECT_EQ(apply(*backend, set_switch(kGameGroup, 0x20011, 0)), startup::kRowDisabled);
}

TEST_F(GameSettingsBackendTest, TheCustomGameInventory) {
  // Numbering from 1000 to 1299 gives 300 distinct names of equal length, 44 more than the list
  // takes.
  for (int i = 0; i < 300; ++i) add_games({(L"mod" + std::to_wstring(1000 + i) + L".mp2m").c_str()});
  auto backend = make();
  const SnapshotRow& row = row_of(describe(*backend).rows, 0, 5);
  // 256 custom games and the None choice, which comes first and has key 1.
  EXPECT_EQ(row.choices.size(), 257u);
  EXPECT_EQ(row.description,
            L"Only the first 256 root-folder mods are listed. Rename or remove unused mods to show others.");
  // The log counts the listed games without None, and complete=0 records that the listing was cut
  // short.
  EXPECT_EQ(files_.count("MP2 declarative mod inventory: root_only=1 entries=256 complete=0"), 1u)
      << files_.log();
}

TEST_F(GameSettingsBackendTest, NamesDifferingInCaseAreOneCustomGame) {
  // On a folder that ignores case, as Windows folders normally do, the second name opens the first
  // file again. The last name leaves "bad." once its extension is removed and is not listed.
  add_games({L"Payne.mp2m", L"payne.MP2M", L"Other.mp2m", L"bad..mp2m"});
  auto backend = make();
  const SnapshotRow& row = row_of(describe(*backend).rows, 0, 5);
  ASSERT_EQ(row.choices.size(), 3u);
  EXPECT_EQ(row.choices[1].label, L"Other");
  // Compared without regard to case, because the test does not fix which of the two spellings is
  // shown.
  EXPECT_TRUE(custom_game_names_equal(row.choices[2].label, L"PAYNE"));
  // Nothing is saved in the configuration file or the registry, so None is selected.
  EXPECT_EQ(row.selected_key, 1u);
  EXPECT_EQ(files_.count("[DEBUG] MP2 declarative mod inventory: root_only=1 entries=2 complete=1"), 1u);

  // An empty folder path stands for a listing that fails. The row is still described, with a text
  // that points to the log.
  auto without_folder = make(L"");
  EXPECT_EQ(row_of(describe(*without_folder).rows, 0, 5).description,
            L"Some custom games could not be listed. See VORLA.log.");
  // Still the one line from the first backend: the failed listing writes no inventory line of its
  // own.
  EXPECT_EQ(files_.count("MP2 declarative mod inventory"), 1u);
}

TEST_F(GameSettingsBackendTest, TheSavedResolution) {
  // The game's own mode in the registry is the fallback, and differs from the desktop's 1920 x
  // 1080 so that the two cannot be confused.
  key_.set_dword(L"Video Settings", L"Display Width", 1280);
  key_.set_dword(L"Video Settings", L"Display Height", 720);
  key_.set_dword(L"Video Settings", L"Display Bits Per Pixel", 32);
  struct Case {
    const char* saved;
    uint64_t selected;
  };
  // Spaces around the x are optional, but there must be three unsigned numbers and nothing after
  // them. 4294969216 is 2^32 + 1920, so a reader that wrapped at 32 bits would wrongly take it for
  // 1920. The last text is well formed but is not among the offered modes. Each rejected text
  // falls back to the registry's 1280 x 720.
  const Case cases[] = {{"1920 x 1080 x 32", key_of(1920, 1080)},
                        {"1920x1080x32", key_of(1920, 1080)},
                        {"1920 x 1080 x 32 wide", key_of(1280, 720)},
                        {"1920 x 1080", key_of(1280, 720)},
                        {"-1 x 1080 x 32", key_of(1280, 720)},
                        {"+1920 x 1080 x 32", key_of(1280, 720)},
                        {"4294969216 x 1080 x 32", key_of(1280, 720)},
                        {"800 x 600 x 16", key_of(1280, 720)}};
  for (const Case& c : cases) {
    files_.write_ini(std::string("[Launcher]\r\nResolution=") + c.saved + "\r\n");
    auto backend = make();
    EXPECT_EQ(row_of(describe(*backend).rows, 0, 4).selected_key, c.selected) << c.saved;
  }
}

TEST_F(GameSettingsBackendTest, ModesAreListedOnceInKeyOrder) {
  request_.modes.push_back({640, 480, 32, 60});
  request_.modes.push_back({1024, 768, 32, 75});
  auto backend = make();
  const SnapshotRow& row = row_of(describe(*backend).rows, 0, 4);
  // The order follows the height before the width: 480, 720, 768, 1080. That is why 1280 x 720
  // stands ahead of 1024 x 768.
  EXPECT_EQ(testing::choice_keys(row), (std::vector<uint64_t>{key_of(640, 480), key_of(1280, 720), key_of(1024, 768),
                                                              key_of(1920, 1080)}));
  EXPECT_EQ(row.choices[3].label, L"1920 x 1080 x 32");
  EXPECT_EQ(row.selected_key, key_of(1920, 1080));  // the desktop's

  // An accepted choice is written to the configuration file at once and is the selected one in the
  // next description.
  EXPECT_EQ(apply(*backend, set_choice(0, 4, key_of(1024, 768))), startup::kAccepted);
  EXPECT_NE(files_.read_ini().find("Resolution=1024 x 768 x 32"), std::string::npos);
  EXPECT_EQ(row_of(describe(*backend).rows, 0, 4).selected_key, key_of(1024, 768));
  // Row 7 puts the desktop mode back, and it too is saved as an ordinary resolution text.
  EXPECT_EQ(apply(*backend, press(0, 7)), startup::kAccepted);
  EXPECT_NE(files_.read_ini().find("Resolution=1920 x 1080 x 32"), std::string::npos);

  // Neither mode can be offered: the first has 16 bits, the second has 32 but is smaller than the
  // 640 x 480 accepted above. With no choice left the row is disabled and Play is blocked.
  request_.modes = {{800, 600, 16, 60}, {600, 400, 32, 60}};
  const SettingsDescription none = describe(*backend);
  const SnapshotRow& empty = row_of(none.rows, 0, 4);
  EXPECT_FALSE(empty.enabled);
  EXPECT_EQ(empty.value_text, L"No modes available");
  EXPECT_EQ(empty.unavailable_text, L"Select an available display.");
  EXPECT_FALSE(none.play_ready);
  EXPECT_EQ(none.play_blocked_text, L"The selected display has no available modes.");

  // The list has a usable mode again, but not the desktop's 1920 x 1080. The press must be refused
  // with a message, not settle for the mode that is there.
  request_.modes = {{1280, 720, 32, 60}};
  EXPECT_EQ(apply(*backend, press(0, 7)), kChangeRefused);
  EXPECT_EQ(message_, L"The desktop mode is unavailable on this renderer.");
}

TEST_F(GameSettingsBackendTest, TheSelectedCustomGame) {
  add_games({L"Alpha.mp2m"});
  // The registry holds the file name with its extension, while the configuration file holds the
  // bare name. Both must lead to the same choice, key 2, the first after None.
  key_.set_text(L"Customized Game", L"Customized Game", L"Alpha.mp2m");
  {
    auto backend = make();
    EXPECT_EQ(row_of(describe(*backend).rows, 0, 5).selected_key, 2u);
  }
  // A saved empty choice wins over the game's own.
  files_.write_ini("[Launcher]\r\nCustomGame=\r\n");
  EXPECT_EQ(row_of(describe(*make()).rows, 0, 5).selected_key, 1u);

  struct Case {
    const char* saved;
    const wchar_t* value_text;
  };
  // Beta is a possible name without a file, so it is shown with a suffix. A colon cannot be part
  // of a Windows file name, so that text is replaced by a placeholder and not repeated to the
  // user.
  const Case cases[] = {{"Beta", L"Beta (missing)"}, {"a:b", L"<invalid selection> (missing)"}};
  for (const Case& c : cases) {
    files_.write_ini(std::string("[Launcher]\r\nCustomGame=") + c.saved + "\r\n");
    auto backend = make();
    const SettingsDescription description = describe(*backend);
    const SnapshotRow& row = row_of(description.rows, 0, 5);
    // Key 0, not the 1 of None: a missing game must not quietly turn into playing without one.
    EXPECT_EQ(row.selected_key, 0u) << c.saved;
    EXPECT_EQ(row.value_text, c.value_text);
    EXPECT_FALSE(description.play_ready);
    EXPECT_EQ(description.play_blocked_text, L"The selected custom game is missing. Choose another or None.");
    std::wstring message;
    EXPECT_EQ(backend->play(request_, message), 0);
    EXPECT_EQ(message, L"The selected custom game is missing. Choose another or None.");
  }

  // This backend starts from the unusable "a:b" left by the last case, so the changes below also
  // show that a choice clears the blocked state.
  auto backend = make();
  EXPECT_EQ(apply(*backend, set_choice(0, 5, 2)), startup::kAccepted);
  EXPECT_NE(files_.read_ini().find("CustomGame=Alpha"), std::string::npos);
  EXPECT_EQ(apply(*backend, set_choice(0, 5, 1)), startup::kAccepted);
  // None is saved as an empty value and the key stays. Were the key removed, the Alpha.mp2m in the
  // registry would be selected again.
  EXPECT_NE(files_.read_ini().find("CustomGame=\r\n"), std::string::npos);
  EXPECT_TRUE(describe(*backend).play_ready);
}

TEST_F(GameSettingsBackendTest, ChangesOfTheWrongShapeAreRefused) {
  auto backend = make();
  struct Case {
    startup::HostAction action;
    uint8_t expected;
  };
  startup::HostAction press_dropdown = set_choice(kGameGroup, 0x20001, 1);
  // Id and value stay valid for the dropdown, so the kind is the one thing left to refuse.
  press_dropdown.kind = startup::kPress;
  // Each action has one fault: a press on a dropdown, a switch on a button row, an id no row has,
  // a switch value other than 0 or 1, and two choice keys that are not offered.
  const Case cases[] = {
      {press_dropdown, startup::kKindRefused},
      {set_switch(kGameGroup, 0x30000, 1), startup::kKindRefused},
      {set_switch(kGameGroup, 0x40000, 1), startup::kRowNotFound},
      {set_switch(kGameGroup, 0x20004, 2), startup::kValueRefused},
      {set_choice(kGameGroup, 0x20001, 9), startup::kValueRefused},
      {set_choice(kGameGroup, 0x20000, 9), startup::kValueRefused},  // 8 samples: not offered
  };
  for (const Case& c : cases) EXPECT_EQ(apply(*backend, c.action), c.expected) << c.action.row_id;

  // Key 3 is the 32 bit depth, which is refused as soon as the request lacks the capability; the
  // backend is not rebuilt for this. Key 1 is still accepted and stores 0, the key less one.
  request_.capabilities.texture32 = kCapabilityNo;
  EXPECT_EQ(apply(*backend, set_choice(kGameGroup, 0x20001, 3)), startup::kValueRefused);
  EXPECT_EQ(apply(*backend, set_choice(kGameGroup, 0x20001, 1)), startup::kAccepted);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"TextureColorDepth").dword(), 0u);
  // A switch stores its value unchanged, without the offset of one that choice keys have.
  EXPECT_EQ(apply(*backend, set_switch(kGameGroup, 0x20004, 1)), startup::kAccepted);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"TripleScreenBuffers").dword(), 1u);
  // A button row has no value of its own; pressing this one writes other settings, of which
  // Mirrors is checked.
  EXPECT_EQ(apply(*backend, press(kGameGroup, 0x30002)), startup::kAccepted);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Mirrors").dword(), 1u);
}

TEST_F(GameSettingsBackendTest, PlayWaitsForAFinishedCheck) {
  auto backend = make();
  // An index of -1 marks the display check as unfinished.
  request_.adapter_index = -1;
  std::wstring message;
  EXPECT_EQ(backend->play(request_, message), 0);
  EXPECT_EQ(message, L"Wait for the selected display and renderer to finish checking.");
  // REG_NONE shows that the value is still absent: Play refused before it wrote anything to the
  // registry.
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Antialiasing").type, static_cast<DWORD>(REG_NONE));

  // Ready, but the test program is no game executable the handoff knows:
  // the registry is committed and the handoff refuses.
  request_ = finished_request();
  EXPECT_EQ(backend->play(request_, message), 0);
  EXPECT_EQ(message, L"The game startup handoff could not be prepared. See VORLA.log.");
  // Both values are there although Play returned 0, so the settings are committed before the
  // handoff and stay when it fails.
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"Antialiasing").dword(), 0u);
  EXPECT_EQ(key_.get(kAdvancedSettingsKey, L"SoundChannels").dword(), 1u);
  // Two Plays were refused but one line is logged: waiting for the check leaves no such line.
  EXPECT_EQ(files_.count("MP2 declarative Play refused: reason="), 1u);
  backend->cancel();
}

TEST_F(GameSettingsBackendTest, AFailedLoadKeepsPlayDisabled) {
  // The empty registry path makes the load fail while the custom game folder stays usable.
  auto backend = create_game_settings_backend_for_testing(L"", game_folder_.path().wstring());
  // The line is logged after a failed load too, so its presence does not prove that the settings
  // were read.
  EXPECT_EQ(files_.count("MP2 declarative settings loaded: advanced_fields=22"), 1u);
  const SettingsDescription description = describe(*backend);
  EXPECT_FALSE(description.play_ready);
  EXPECT_EQ(description.play_blocked_text, L"The original game settings cannot be read.");
}

TEST_F(GameSettingsBackendTest, RussianTextsThroughout) {
  add_games({L"Alpha.mp2m"});
  // A missing game, no pixel shaders and another renderer bring out suffixes and unavailable
  // texts, so that more strings get compared.
  files_.write_ini("[Launcher]\r\nCustomGame=Beta\r\n");
  request_.capabilities.pixel_shader_version = 0;
  request_.saved_renderer = request_.effective_renderer = 0;
  auto backend = make();
  const SettingsDescription english = describe(*backend);
  // The file names no language, so resolving it follows the user's language set here. The backend
  // stays the same, so its texts must be looked up when rows are described, not when it is made.
  set_user_ui_primary_language_for_testing(0x19);
  resolve_interface_language(files_.ini().wstring().c_str());
  ASSERT_EQ(current_ui_language(), kLanguageRussian);
  const SettingsDescription russian = describe(*backend);
  // The loop below pairs the rows by index, so unequal counts have to end the test here.
  ASSERT_EQ(english.rows.size(), russian.rows.size());
  EXPECT_EQ(russian.play_blocked_text, L"Выбранная модификация отсутствует. Выберите другую или «Нет».");

  // The letter x is skipped, so that texts such as "1920 x 1080 x 32" or "4x" count as having no
  // words and may be equal in both languages.
  const auto has_words = [](const std::wstring& text) {
    for (wchar_t c : text)
      if (std::iswalpha(c) && c != L'x') return true;
    return false;
  };
  // Texts with words that are rightly the same in both languages: language names, bit depths and
  // the name of the custom game file.
  const std::vector<std::wstring> same_in_both{L"English", L"Русский", L"16 bit", L"32 bit", L"Alpha"};
  const auto translated = [&](const std::wstring& en, const std::wstring& ru) {
    if (!has_words(en) || std::find(same_in_both.begin(), same_in_both.end(), en) != same_in_both.end()) return;
    EXPECT_NE(en, ru);
  };
  for (size_t i = 0; i < english.rows.size(); ++i) {
    const SnapshotRow& en = english.rows[i];
    const SnapshotRow& ru = russian.rows[i];
    translated(en.label, ru.label);
    translated(en.description, ru.description);
    translated(en.unavailable_text, ru.unavailable_text);
    for (size_t c = 0; c < en.choices.size(); ++c) translated(en.choices[c].label, ru.choices[c].label);
  }
  // The name itself is kept and the suffix is translated.
  EXPECT_EQ(row_of(russian.rows, 0, 5).value_text, L"Beta (отсутствует)");
  EXPECT_EQ(row_of(russian.rows, 0, 4).label, L"Разрешение");
  EXPECT_EQ(row_of(russian.rows, kGameGroup, 0x20011).unavailable_text, L"Не поддерживается выбранным рендерером.");

  std::wstring message;
  // Without the desktop mode in the list the press is refused, which checks that messages of
  // changes are translated as well as rows.
  request_.modes = {{1280, 720, 32, 60}};
  EXPECT_EQ(backend->apply_change(request_, press(0, 7), message), kChangeRefused);
  EXPECT_EQ(message, L"Режим рабочего стола недоступен для рендерера.");
}

}  // namespace
}  // namespace vorla::launcher

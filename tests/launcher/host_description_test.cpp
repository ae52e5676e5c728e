// The launcher's host description: its tables, its texts in both interface
// languages and the callbacks that read the runtime's selection.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/artwork/fonts/embedded_font.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/launcher/dialogs/settings_dialog.h"
#include "runtime/launcher/game_settings_fields.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "tests/support/scratch.h"

namespace vorla::launcher {
namespace {

using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Each reading is 10000 later than the one before, so no two log calls see the same time. The
// counter is static and runs on across tests.
uint64_t advancing_clock() {
  static uint64_t now = 0;
  return now += 10000;
}

// The language, the log clock and the backend choice belong to the process, not to the fixture, so
// TearDown puts each back; otherwise a test's result would depend on which ran before it.
class HostDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_language_state_for_testing();
    // Set before logging is configured, so that the log reads this clock from its first use.
    set_log_clock_for_testing(advancing_clock);
    configure(folder_ / "VORLA.ini");
  }
  void TearDown() override {
    // Logging is detached before its clock is taken away and before the scratch folder goes.
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
    reset_language_state_for_testing();
    select_native_backend(0);
    set_vulkan_backend_configured(false);
  }
  void configure(const std::filesystem::path& settings) {
    // ASSERT_TRUE leaves only this helper: a failure is recorded, but the calling test goes on.
    ASSERT_TRUE(configure_logging(settings.wstring().c_str(), (folder_ / "VORLA.log").wstring().c_str(), nullptr));
  }
  void use_language(const char* code) {
    // Replaces the whole file, so settings saved earlier in the same test are lost. The detection
    // passed below is empty, which leaves the file as the source of the language.
    write_file(folder_ / "VORLA.ini", std::string("[Interface]\r\nLanguage=") + code + "\r\n");
    read_interface_language((folder_ / "VORLA.ini").wstring().c_str(), nullptr, GameLanguageDetection{});
  }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }

  ScratchFolder folder_;
};

// Every control the record names, for the text checks.
std::vector<uint32_t> every_control() {
  const LauncherHostDescription& d = launcher_host_description();
  // These four are added by hand, ahead of the controls from the record's two tables. With 19 own
  // controls and 25 native options the list has 48 entries; repeated ids are kept, and the order
  // is the same on each call.
  std::vector<uint32_t> controls{1023, 27911, 27918, 27937};
  for (uint32_t i = 0; i < d.own_control_count; ++i) controls.push_back(d.own_controls[i].control);
  for (uint32_t i = 0; i < d.native_option_count; ++i) controls.push_back(d.native_options[i].control);
  return controls;
}

TEST_F(HostDescriptionTest, TheRecordsConstantMembers) {
  const LauncherHostDescription& d = launcher_host_description();
  // Each call has to return the same record, so that a caller may keep the address.
  EXPECT_EQ(&d, &launcher_host_description());
  EXPECT_STREQ(d.window_title, L"Max Payne 2 — VORLA");
  EXPECT_STREQ(d.video_settings_key, L"Software\\Remedy Entertainment\\Max Payne 2\\Video Settings");
  EXPECT_STREQ(d.font_file_1, L"");
  EXPECT_EQ(d.overhaul_page_name, nullptr);
  EXPECT_EQ(d.credit_link, nullptr);
  EXPECT_EQ(d.refresh_vsync_choices, &refresh_vsync_choices);
  EXPECT_EQ(d.own_control_count, 19u);
  EXPECT_EQ(d.native_option_count, 25u);
  // The counts alone would not notice rows that changed places; these checks tie particular rows
  // to their positions.
  EXPECT_EQ(d.native_options[18].control, 5u);
  EXPECT_EQ(d.native_options[18].control_type, 5u);
  EXPECT_EQ(d.own_controls[9].control, 27955u);
  EXPECT_EQ(d.own_controls[9].control_type, 7u);
  EXPECT_EQ(d.filtering_control, 1023u);
  EXPECT_STREQ(d.text_face, L"Segoe UI");

  // Faces of embedded typefaces are the names the embedded substitutes carry.
  const auto face = [](const wchar_t* family) {
    // Reads the face name out of the font's own bytes, so the expectation follows the embedded
    // font instead of a name written here.
    const artwork::EmbeddedFontBytes bytes = artwork::load_embedded_font_resource(family);
    return artwork::embedded_font_face_name(bytes.data, bytes.size);
  };
  EXPECT_EQ(d.display_face, face(L"UniversLTCYR-59UltCond"));
  EXPECT_EQ(d.heading_face, face(L"UniversLTCYR-49LightUltCond"));
  EXPECT_EQ(d.title_face, face(L"ITCMachine-Medium"));
  // Two empty names would compare equal above; this rules that out for the heading face.
  EXPECT_FALSE(std::wstring(d.heading_face).empty());
}

TEST_F(HostDescriptionTest, FontPayloadsByRole) {
  const auto bytes_of = [](const wchar_t* family) { return artwork::load_embedded_font_resource(family).data; };
  // Compares addresses, so loading a family twice has to yield the same bytes in memory and not a
  // fresh copy. Roles 5 and 1 share one typeface.
  EXPECT_EQ(font_payload(5).data, bytes_of(L"UniversLTCYR-49LightUltCond"));
  EXPECT_EQ(font_payload(1).data, bytes_of(L"UniversLTCYR-49LightUltCond"));
  EXPECT_EQ(font_payload(0).data, bytes_of(L"UniversLTCYR-59UltCond"));
  EXPECT_EQ(font_payload(2).data, bytes_of(L"ITCMachine-Medium"));
  // Without this, a font missing on both sides would pass as null equal to null.
  EXPECT_NE(font_payload(5).data, nullptr);
  EXPECT_GT(font_payload(5).size, 1000u);
}

TEST_F(HostDescriptionTest, ControlAvailability) {
  struct Case {
    uint32_t control, width, height;
    bool available;
  };
  // Control 27955 depends on the screen's shape: 2560x1440 (about 1.78) is refused, 3440x1440
  // (about 2.39) accepted, and a zero width or height refused. At width 4294967295 even doubling
  // exceeds 32 bits, so a wrapped product could give the wrong answer. The other two controls are
  // available whatever the size, even 0x0.
  const Case cases[] = {
      {27955, 2560, 1440, false}, {27955, 3440, 1440, true}, {27955, 0, 1080, false},
      {27955, 1920, 0, false},    {27955, 4294967295u, 2, true}, {27913, 0, 0, true}, {1023, 640, 480, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(control_available(c.control, c.width, c.height), c.available) << c.control << " " << c.width;
}

TEST_F(HostDescriptionTest, LabelsFollowTheInterfaceLanguage) {
  use_language("ru");
  EXPECT_STREQ(translate_label(L"Fog"), L"Туман");
  EXPECT_STREQ(translate_label(L"High"), L"Высокое");
  EXPECT_STREQ(translate_label(L"Vulkan (Default)"), L"Vulkan (по умолчанию)");
  // The lookup takes the text exactly as it stands: one trailing space makes the label unknown,
  // and an unknown label comes back as the very pointer passed in.
  const wchar_t* spaced = L"Fog ";
  EXPECT_EQ(translate_label(spaced), spaced);
  EXPECT_EQ(translate_label(nullptr), nullptr);
  EXPECT_STREQ(control_label(27909), L"Предел FPS");
  EXPECT_STREQ(control_label(27906), ui_text(2));
  // A control without a label gives null, not an empty string; callers have to allow for that.
  EXPECT_EQ(control_label(27911), nullptr);

  use_language("en");
  // In English the caller's own pointer is expected back, not merely equal text.
  const wchar_t* fog = L"Fog";
  EXPECT_EQ(translate_label(fog), fog);
  EXPECT_STREQ(control_label(27909), L"FPS limit");
  EXPECT_STREQ(control_label(27906), L"Disable letterbox in cutscenes");
}

TEST_F(HostDescriptionTest, NoTextIsMissingInRussian) {
  const LauncherHostDescription& d = launcher_host_description();
  // The English results are collected first because the label functions answer in the current
  // language. Both passes walk every_control() in the same order, so index i refers to the same
  // control in each.
  std::vector<std::wstring> english;
  std::vector<bool> has_tooltip;
  use_language("en");
  for (const uint32_t control : every_control()) {
    // Null and empty labels are both stored as an empty string, so the second pass demands a
    // Russian label only where English has a text.
    english.push_back(control_label(control) ? control_label(control) : L"");
    has_tooltip.push_back(control_tooltip(control) != nullptr);
  }
  std::vector<std::wstring> labels_en;
  for (uint32_t i = 0; i < d.native_option_count; ++i) labels_en.push_back(translate_label(d.native_options[i].label));
  use_language("ru");
  size_t i = 0;
  for (const uint32_t control : every_control()) {
    const wchar_t* russian = control_label(control);
    if (!english[i].empty()) {
      ASSERT_NE(russian, nullptr) << control;
      EXPECT_NE(std::wstring(russian), L"") << control;
    }
    // Holds both ways: a tooltip that exists in only one of the languages fails.
    EXPECT_EQ(control_tooltip(control) != nullptr, has_tooltip[i]) << control;
    if (has_tooltip[i]) {
      EXPECT_NE(std::wstring(control_tooltip(control)), L"") << control;
    }
    ++i;
  }
  for (uint32_t n = 0; n < d.native_option_count; ++n) {
    const std::wstring russian = translate_label(d.native_options[n].label);
    EXPECT_FALSE(russian.empty()) << n;
    EXPECT_NE(russian, labels_en[n]) << n;  // every game label has its Russian form
  }
  // Still in Russian here. An unknown label would come back unchanged, so a result equal to the
  // label means its translation is missing.
  for (const GameSettingsField& field : game_settings_fields())
    EXPECT_NE(std::wstring(translate_label(field.label)), field.label) << field.index;
}

TEST_F(HostDescriptionTest, TooltipsFollowTheSelection) {
  // The mask has one bit for each adapter: 0b10 gives Vulkan to adapter 1 and not to adapter 0.
  // Adapter 1 is the one selected.
  ASSERT_TRUE(select_backend_with_adapters(true, 0b10, 1));
  // rfind with position 0 can match only at the start, so a result of 0 means the tooltip begins
  // with this text.
  EXPECT_EQ(std::wstring(control_tooltip(27908)).rfind(L"Fast VSync", 0), 0u);
  EXPECT_EQ(std::wstring(control_tooltip(27913)).rfind(L"Adds depth-based", 0), 0u);
  EXPECT_EQ(std::wstring(control_tooltip(27914)).rfind(L"Sets GTAO resolution", 0), 0u);
  EXPECT_EQ(std::wstring(control_tooltip(27937)).rfind(L"Vulkan is the default", 0), 0u);

  ASSERT_TRUE(select_native_backend(0));  // adapter 0 has no Vulkan
  EXPECT_EQ(std::wstring(control_tooltip(27908)).rfind(L"Native DirectX 8.1", 0), 0u);
  EXPECT_STREQ(control_tooltip(27913), L"GTAO is only supported on Vulkan API.");
  EXPECT_STREQ(control_tooltip(27914), L"GTAO is only supported on Vulkan API.");
  EXPECT_EQ(std::wstring(control_tooltip(27937)).rfind(L"Vulkan 1.1 is unavailable", 0), 0u);
  ASSERT_TRUE(select_native_backend(1));  // adapter 1 has Vulkan, native chosen
  // This tooltip follows what the adapter supports, not the backend in use: native is still
  // chosen, yet the text is again the one for available Vulkan.
  EXPECT_EQ(std::wstring(control_tooltip(27937)).rfind(L"Vulkan is the default", 0), 0u);
  EXPECT_EQ(control_tooltip(27918), nullptr);
}

TEST_F(HostDescriptionTest, SavingTheBackend) {
  // The folder "missing" is not there, so the settings file cannot be written. The log stays in
  // the existing folder, which gives the absence of the saved line its meaning. A failed save also
  // has to leave the configured flag as it was.
  configure(folder_ / "missing" / "VORLA.ini");
  EXPECT_FALSE(save_backend(1));
  EXPECT_FALSE(vulkan_backend_configured());
  EXPECT_EQ(log().find("MP2 launcher API saved"), std::string::npos);

  configure(folder_ / "VORLA.ini");
  EXPECT_TRUE(save_backend(1));
  EXPECT_TRUE(vulkan_backend_configured());
  EXPECT_NE(read_file(folder_ / "VORLA.ini").find("Backend=Vulkan"), std::string::npos);
  // Saving records a request and does not switch the running backend, so requested and effective
  // differ here.
  EXPECT_NE(log().find("MP2 launcher API saved: requested=Vulkan effective=Native"), std::string::npos);
  EXPECT_TRUE(save_backend(0));
  EXPECT_FALSE(vulkan_backend_configured());
  EXPECT_NE(read_file(folder_ / "VORLA.ini").find("Backend=Native"), std::string::npos);
}

TEST_F(HostDescriptionTest, TheGamesSettingsDialogIsKnownByThreeControls) {
  const auto dialog_with = [](std::vector<int> controls) {
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // For a child window the menu argument carries the control id, by which a dialog's controls
    // are looked up. The windows are never shown.
    for (const int id : controls)
      CreateWindowExW(0, L"BUTTON", L"", WS_CHILD, 0, 0, 5, 5, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                      nullptr, nullptr);
    return window;
  };
  HWND full = dialog_with({1020, 1081, 1072, 1003});
  // Has two of the ids from the full dialog, which must not be enough to recognise it.
  HWND partial = dialog_with({1020, 1081});
  EXPECT_TRUE(is_original_settings_dialog(full));
  EXPECT_FALSE(is_original_settings_dialog(partial));
  EXPECT_FALSE(is_original_settings_dialog(nullptr));
  // Destroying the parent also destroys its child buttons.
  DestroyWindow(full);
  DestroyWindow(partial);
  EXPECT_TRUE(is_sound_control(1013));
  EXPECT_TRUE(is_sound_control(1084));
  // 1083 lies between two accepted ids, so the sound controls are not one continuous range from
  // 1013 to 1084.
  EXPECT_FALSE(is_sound_control(1083));
}

}  // namespace
}  // namespace vorla::launcher

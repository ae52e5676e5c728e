// The language state settled over game folders on disk, refined by a Play
// button and changed by the user.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/launcher/language/game_text_files.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/launcher_services.h"
#include "tests/support/scratch.h"

namespace vorla::launcher {
namespace {

using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Settles the interface and game text languages from a settings file, dialog texts on disk, an
// executable identity and a Play button, then reads the result back through the getters and the
// log. The fixture gives each test its own folder for settings, log and game data. The language
// state, the log setup and the pretended Windows language belong to the process, so SetUp and
// TearDown both reset the state, and a test must write its files before it calls resolve.
constexpr uint16_t kRussian = 0x19;
// Like the one above, a Windows primary language identifier: a LANGID without its sublanguage
// part.
constexpr uint16_t kEnglish = 0x09;

// Each call is 10000 later than the last, starting at 10000. The value is static, so it runs on
// from test to test and never goes back.
uint64_t advancing_clock() {
  static uint64_t now = 0;
  return now += 10000;
}

std::string dialog_texts(const std::string& label) {
  return "[DialogTexts]\r\n{\r\n [MainDialog]\r\n {\r\n  [PlayButton]\r\n  String = \"" + label + "\";\r\n }\r\n}\r\n";
}

// The game's launcher dialog as far as the language needs it: a window with
// a Play button as control 1.
class PlayDialog {
 public:
  // For a child window the menu argument of CreateWindowExW carries the control identifier, so
  // IDOK makes this button control 1. Neither window has WS_VISIBLE, so nothing appears on screen.
  explicit PlayDialog(const wchar_t* label) {
    window_ = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    CreateWindowExW(0, L"BUTTON", label, WS_CHILD, 0, 0, 50, 20, window_, reinterpret_cast<HMENU>(IDOK), nullptr,
                    nullptr);
  }
  // Destroying the parent destroys the button with it.
  ~PlayDialog() { DestroyWindow(window_); }
  HWND get() const { return window_; }

 private:
  HWND window_;
};

class InterfaceLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_language_state_for_testing();
    // Windows is pretended to be English, so Auto without game data gives English whatever machine
    // runs the tests.
    set_user_ui_primary_language_for_testing(kEnglish);
    set_log_clock_for_testing(advancing_clock);
    configure(settings_path());
  }
  void TearDown() override {
    // TearDown runs before folder_ is destroyed, so logging is turned away from the folder while
    // it still exists.
    configure_logging(nullptr, nullptr, nullptr);
    set_log_clock_for_testing(nullptr);
    set_user_ui_primary_language_for_testing(0);
    reset_language_state_for_testing();
  }
  // Only the settings path varies; the log stays in folder_, so a test can still read it after
  // pointing the settings somewhere unusable.
  void configure(const std::filesystem::path& settings) {
    ASSERT_TRUE(configure_logging(settings.wstring().c_str(), (folder_ / "VORLA.log").wstring().c_str(), nullptr));
  }
  std::filesystem::path settings_path() const { return folder_ / "VORLA.ini"; }
  void set_language(const std::string& value) {
    write_file(settings_path(), "[Interface]\r\nLanguage=" + value + "\r\n");
  }
  void resolve() { resolve_interface_language(settings_path().wstring().c_str()); }
  void write_loose_texts(const std::string& text) {
    std::filesystem::create_directories(folder_ / "data");
    write_file(folder_ / "data" / "dialogtexts.txt", text);
  }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }
  size_t count(const std::string& text) const {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  ScratchFolder folder_;
};

TEST_F(InterfaceLanguageTest, TheConfiguredLanguageIgnoresCase) {
  struct Case {
    const char* value;
    uint32_t ui;
    uint32_t mode;
    bool unsupported;
  };
  // Modes are 0 auto, 1 English, 2 Russian. An unknown value such as de acts as auto and also logs
  // a warning.
  const Case cases[] = {{"RU", 1, 2, false}, {"en", 0, 1, false}, {"Auto", 0, 0, false}, {"de", 0, 0, true}};
  for (const Case& c : cases) {
    set_language(c.value);
    // The log keeps the lines of earlier cases, so a case is judged by the difference from this
    // count.
    const size_t before = count("Unsupported Interface.Language; using Auto (supported: auto, en, ru)");
    resolve();
    EXPECT_EQ(current_ui_language(), c.ui) << c.value;
    EXPECT_EQ(language_override_mode(), c.mode) << c.value;
    EXPECT_EQ(count("Unsupported Interface.Language; using Auto (supported: auto, en, ru)") - before,
              c.unsupported ? 1u : 0u)
        << c.value;
  }
}

TEST_F(InterfaceLanguageTest, TheDialogTextsDecideAndAreLogged) {
  // These are the Windows-1251 bytes of the Russian Play label. The file lies in data beside the
  // settings file, whose path is all that resolve passes on.
  write_loose_texts(dialog_texts("\xC8\xE3\xF0\xE0\xF2\xFC"));
  resolve();
  EXPECT_EQ(game_text_language(), kLanguageRussian);
  EXPECT_EQ(game_text_codepage(), 1251u);
  EXPECT_EQ(current_ui_language(), kLanguageRussian);
  EXPECT_STREQ(ui_text(4), L"Отмена");
  // The Russian label has six bytes and "x" has one, so adding 5 gives the size of the file
  // written above: 77 + 5 = 82.
  const size_t bytes = dialog_texts("x").size() + 5;
  EXPECT_NE(log().find("[INFO] MP2 language: content=ru codepage=1251 content_source=1 status=0 "
                       "profile=not-required UI=ru override=0 source=native localized content read_bytes=" +
                       std::to_string(bytes) + " reads=1; native archives and voice unchanged"),
            std::string::npos)
      << log();

  // Settled: the game's own Play button no longer changes it.
  PlayDialog dialog(L"&Play");
  apply_play_button_language(dialog.get());
  EXPECT_EQ(game_text_language(), kLanguageRussian);
  EXPECT_EQ(current_ui_language(), kLanguageRussian);
  EXPECT_EQ(count("Native game and replacement text="), 0u);
}

TEST_F(InterfaceLanguageTest, WithoutGameDataWindowsDecidesUntilThePlayButton) {
  set_user_ui_primary_language_for_testing(kRussian);
  // No identity and an empty detection leave only Windows to go by. It decides the interface
  // alone: the game text stays English with code page 1252 although Windows is Russian.
  read_interface_language(settings_path().wstring().c_str(), nullptr, GameLanguageDetection{});
  EXPECT_EQ(current_ui_language(), kLanguageRussian);
  EXPECT_EQ(game_text_language(), kLanguageEnglish);
  EXPECT_EQ(game_text_codepage(), 1252u);
  EXPECT_NE(log().find("source=Windows fallback; awaiting launcher"), std::string::npos);

  PlayDialog dialog(L"&Play");
  apply_play_button_language(dialog.get());
  // The second call finds the same answer and must not log it again, which the count of 1 below
  // checks.
  apply_play_button_language(dialog.get());
  EXPECT_EQ(current_ui_language(), kLanguageEnglish);
  EXPECT_EQ(game_text_language(), kLanguageEnglish);
  EXPECT_EQ(count("Native game and replacement text=en codepage=1252; VORLA UI=en override=0 "
                  "source=native launcher IDOK"),
            1u);

  // While only a button has decided, a later button with another known label still changes both
  // languages.
  PlayDialog russian(L"&Играть");
  apply_play_button_language(russian.get());
  EXPECT_EQ(game_text_language(), kLanguageRussian);
  EXPECT_EQ(game_text_codepage(), 1251u);
  EXPECT_EQ(current_ui_language(), kLanguageRussian);

  // An unknown label is no evidence, so the Russian answer stays.
  PlayDialog other(L"Start");
  apply_play_button_language(other.get());
  EXPECT_EQ(game_text_language(), kLanguageRussian);
}

TEST_F(InterfaceLanguageTest, TheIdentityDecidesWhenTheTextsCannot) {
  // The identity supplies Russian for the game text when the dialog texts exist but cannot be
  // read.
  const ExecutableIdentity russian_build{"fixture-ru", "00", 0, 0, 1};
  GameLanguageDetection unreadable;
  unreadable.content_source = kTextSourceLooseFile;
  unreadable.status = kTextUnreadable;
  // The setting overrides the interface only; the game text keeps following the identity.
  set_language("en");
  read_interface_language(settings_path().wstring().c_str(), &russian_build, unreadable);
  EXPECT_EQ(game_text_language(), kLanguageRussian);
  EXPECT_EQ(current_ui_language(), kLanguageEnglish);
  EXPECT_NE(log().find("MP2 language: content=ru codepage=1251 content_source=1 status=5 profile=fixture-ru UI=en "
                       "override=1 source=configuration"),
            std::string::npos);
  // An answer from the identity is settled as well, so an English button no longer changes the
  // game text.
  PlayDialog dialog(L"&Play");
  apply_play_button_language(dialog.get());
  EXPECT_EQ(game_text_language(), kLanguageRussian);
}

TEST_F(InterfaceLanguageTest, SavingTheOverride) {
  resolve();
  // Saving takes effect at once and also writes the settings file, without another resolve.
  EXPECT_TRUE(save_language_override(2));
  EXPECT_EQ(current_ui_language(), kLanguageRussian);
  EXPECT_EQ(language_override_mode(), 2u);
  EXPECT_NE(read_file(settings_path()).find("Language=ru"), std::string::npos);
  EXPECT_NE(log().find("VORLA language override saved: mode=2 resolved=ru"), std::string::npos);
  // Going back to auto drops the saved Russian; with no game data in the folder, the pretended
  // English Windows decides.
  EXPECT_TRUE(save_language_override(0));
  EXPECT_EQ(current_ui_language(), kLanguageEnglish);
  // Modes end at 2, so 3 is refused and the mode saved before it stays in force.
  EXPECT_FALSE(save_language_override(3));
  EXPECT_EQ(language_override_mode(), 0u);

  // A configuration that cannot be written changes nothing.
  configure(folder_ / "missing" / "VORLA.ini");
  EXPECT_FALSE(save_language_override(1));
  EXPECT_EQ(language_override_mode(), 0u);
  EXPECT_NE(log().find("Language override save failed: error="), std::string::npos);
}

TEST_F(InterfaceLanguageTest, TextsAboveTheTableAreEmpty) {
  // An index with no text gives an empty string and not a null pointer, so callers can show the
  // result as it is.
  EXPECT_STREQ(ui_text(50), L"");
  EXPECT_STREQ(ui_text(0), L"&Monitor:");
}

TEST_F(InterfaceLanguageTest, OnlyAbsoluteFoldersAreRead) {
  write_loose_texts(dialog_texts("&Play"));
  const GameLanguageDetection found = detect_game_language(folder_.path().wstring());
  EXPECT_EQ(found.status, kTextClassified);
  EXPECT_EQ(found.content_source, kTextSourceLooseFile);
  // A relative folder is turned down before anything is opened, hence the zero reads.
  const GameLanguageDetection relative = detect_game_language(std::wstring(L"game"));
  EXPECT_EQ(relative.status, kTextNothingToRead);
  EXPECT_EQ(relative.reads, 0u);
  // A folder in the place of the loose file is no file.
  ScratchFolder other;
  // This makes dialogtexts.txt itself a folder. It counts as present but unreadable, so the result
  // names the loose file instead of reporting nothing to read.
  std::filesystem::create_directories(other / "data" / "dialogtexts.txt");
  const GameLanguageDetection directory = detect_game_language(other.path().wstring());
  EXPECT_EQ(directory.content_source, kTextSourceLooseFile);
  EXPECT_EQ(directory.status, kTextUnreadable);
}

}  // namespace
}  // namespace vorla::launcher

/*
 * Keeps the interface language and the language of the game's texts in one set of atomic words.
 * Startup fills them from the detected dialog texts, the executable's identity or the Windows
 * interface language, and then lays the configured override on top. Later the Play button may
 * correct an unsettled guess and the user may change the override; both update the words the
 * getters read. read_interface_language has to run before a save, because it stores the settings
 * path the save needs.
 */
#include "runtime/launcher/language/interface_language.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/language/game_text_files.h"
#include "runtime/launcher/language/interface_language_testing.h"
#include "runtime/launcher/launcher_services.h"

namespace vorla::launcher {
namespace {

constexpr uint16_t kGameLanguageKnown = 0x0001;
// Added to the known flag when the dialog texts decided: texts give 0x0101, a profile alone
// 0x0001, neither 0.
constexpr uint16_t kGameLanguageFromTexts = 0x0100;
constexpr uint16_t kRussianPrimaryLanguage = 0x19;

// Plain words read by other threads (the launcher's host, the remastered
// interface) without a lock; only the game thread writes them.
struct LanguageState {
  std::atomic<uint32_t> ui_language{0};
  std::atomic<uint32_t> override_mode{0};
  // What the interface uses in automatic mode. It is kept up to date under an override too, so
  // that going back to automatic needs no new detection.
  std::atomic<uint32_t> auto_language{0};
  std::atomic<uint32_t> game_language{0};
  std::atomic<uint16_t> game_language_flags{0};
  // 1 once the dialog texts or a profile decided the game language; the Play button is ignored
  // from then on.
  std::atomic<uint8_t> settled{0};
  std::wstring settings_path;  // the game thread's only
};

LanguageState g_state;
std::atomic<uint16_t> g_test_primary_language{0};

uint32_t load(const std::atomic<uint32_t>& word) { return word.load(std::memory_order_relaxed); }

uint16_t user_ui_primary_language() {
  // A test value other than 0 wins; 0 asks Windows.
  if (const uint16_t primary = g_test_primary_language.load()) return primary;
  return PRIMARYLANGID(GetUserDefaultUILanguage());
}

// An ordinal comparison does not depend on the user's locale; the lengths of -1 mark
// null-terminated strings.
bool equals_ignoring_case(const std::wstring& value, const wchar_t* expected) {
  return CompareStringOrdinal(value.c_str(), -1, expected, -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

// Detected texts outrank the profile, and the profile outranks Windows. With a Russian-edition
// profile and English texts found, the game language is English and settled.
void read_interface_language(const wchar_t* settings_path, const ExecutableIdentity* profile,
                             const GameLanguageDetection& detection) {
  const bool detected = detection.found != 0;
  uint16_t flags = detected ? kGameLanguageFromTexts : 0;
  uint32_t language = kLanguageEnglish;
  if (profile || detected) {
    g_state.settled.store(1, std::memory_order_relaxed);
    flags |= kGameLanguageKnown;
    language = profile ? profile->russian_edition : 0;
  } else {
    g_state.settled.store(0, std::memory_order_relaxed);
  }
  if (detected) language = detection.language;
  g_state.game_language_flags.store(flags, std::memory_order_relaxed);
  g_state.game_language.store(language, std::memory_order_relaxed);
  // Without texts or a profile, Windows decides only the interface language. On a Russian Windows
  // the automatic language becomes 1 while the game language stays 0 and its code page 1252, until
  // the Play button says otherwise.
  const uint32_t automatic = (flags & kGameLanguageKnown)
                                 ? (language == kLanguageRussian ? 1u : 0u)
                                 : (user_ui_primary_language() == kRussianPrimaryLanguage ? 1u : 0u);
  g_state.auto_language.store(automatic, std::memory_order_relaxed);
  g_state.settings_path = settings_path ? settings_path : L"";

  // Holds 32 characters and the terminator. A longer value is cut, matches none of the accepted
  // words and is treated as unsupported.
  wchar_t configured[33] = L"";
  GetPrivateProfileStringW(L"Interface", L"Language", L"auto", configured, 33, g_state.settings_path.c_str());
  const std::wstring value = configured;
  // The starting values are those of automatic mode, so "auto" and an unsupported word need no
  // assignment below.
  uint32_t mode = 0;
  uint32_t ui = automatic;
  const char* source = detected ? "native localized content"
                       : profile ? "build language fallback (native text unavailable)"
                                 : "Windows fallback; awaiting launcher";
  if (equals_ignoring_case(value, L"en")) {
    // A mode other than 0 is the language plus one; save_language_override relies on this.
    mode = 1;
    ui = kLanguageEnglish;
    source = "configuration";
  } else if (equals_ignoring_case(value, L"ru")) {
    mode = 2;
    ui = kLanguageRussian;
    source = "configuration";
  } else if (!equals_ignoring_case(value, L"auto")) {
    log_message(LogLevel::Error, "Unsupported Interface.Language; using Auto (supported: auto, en, ru)");
  }
  g_state.override_mode.store(mode, std::memory_order_relaxed);
  g_state.ui_language.store(ui, std::memory_order_relaxed);
  log_message(LogLevel::Info,
              "MP2 language: content=%s codepage=%u content_source=%u status=%u profile=%s UI=%s override=%u "
              "source=%s read_bytes=%llu reads=%u; native archives and voice unchanged",
              language_code(language), game_text_codepage(), detection.content_source, detection.status,
              profile ? profile->profile_name : "not-required", language_code(ui), mode, source,
              static_cast<unsigned long long>(detection.bytes_read), detection.reads);
}

// The game folder is taken to be the one that holds the settings file. A null path gives an empty
// folder, which the detection refuses.
void resolve_interface_language(const wchar_t* settings_path) {
  const std::wstring path = settings_path ? settings_path : L"";
  const std::wstring folder = std::filesystem::path(path).parent_path().wstring();
  const GameLanguageDetection detection = detect_game_language(folder);
  // The executable is matched only when the texts gave no answer; otherwise the profile stays null
  // and is logged as not required.
  read_interface_language(path.c_str(), detection.found ? nullptr : match_executable_identity(), detection);
}

void apply_play_button_language(HWND dialog) {
  wchar_t text[129] = L"";
  // A length of 0 means a missing control or an empty label; neither changes the state.
  if (!dialog || GetDlgItemTextW(dialog, IDOK, text, 129) == 0) return;
  const ClassifiedLabel label = classify_play_label(text);
  if (!label.found || g_state.settled.load(std::memory_order_relaxed) == 1) return;
  // Controls the log line only. The flags are still 0 before the first label, so that one is
  // logged even if its language equals the stored values, and repeats stay quiet.
  const bool changed = !(g_state.game_language_flags.load(std::memory_order_relaxed) != 0 &&
                         label.language == load(g_state.auto_language) &&
                         label.language == load(g_state.game_language));
  g_state.auto_language.store(label.language, std::memory_order_relaxed);
  g_state.game_language.store(label.language, std::memory_order_relaxed);
  g_state.game_language_flags.store(kGameLanguageKnown, std::memory_order_relaxed);
  // An override keeps the interface language, while the game language above follows the label in
  // any case.
  if (load(g_state.override_mode) == 0) g_state.ui_language.store(label.language, std::memory_order_relaxed);
  if (changed)
    log_message(LogLevel::Info, "Native game and replacement text=%s codepage=%u; VORLA UI=%s override=%u source=%s",
                language_code(label.language), language_codepage(label.language),
                language_code(current_ui_language()), language_override_mode(), "native launcher IDOK");
}

// Writes the file first and changes the state only after success, so that a failed save leaves the
// language in use as it was. The range test also keeps the index into kValues in bounds.
bool save_language_override(uint32_t mode) {
  if (mode > 2) return false;
  static constexpr const wchar_t* kValues[] = {L"auto", L"en", L"ru"};
  // Through the one locked writer of the configuration file, which is the
  // file the state was read from.
  const bool saved =
      !g_state.settings_path.empty() && save_shared_setting(L"Interface", L"Language", kValues[mode]);
  if (!saved) {
    log_message(LogLevel::Error, "Language override save failed: error=%lu", GetLastError());
    return false;
  }
  g_state.override_mode.store(mode, std::memory_order_relaxed);
  // Mode 2 gives language 1, Russian; mode 0 takes the automatic language remembered from startup
  // or the Play button.
  g_state.ui_language.store(mode == 0 ? load(g_state.auto_language) : mode - 1, std::memory_order_relaxed);
  log_message(LogLevel::Info, "VORLA language override saved: mode=%u resolved=%s", mode,
              language_code(current_ui_language()));
  return true;
}

uint32_t current_ui_language() { return load(g_state.ui_language); }
uint32_t language_override_mode() { return load(g_state.override_mode); }
uint32_t game_text_language() { return load(g_state.game_language); }
// Follows the game's texts, not the interface, so switching the interface language leaves the code
// page alone.
uint32_t game_text_codepage() { return language_codepage(game_text_language()); }

const wchar_t* ui_text(size_t n) { return interface_text(current_ui_language(), n); }

#if defined(VORLA_TEST_SEAMS)
void set_user_ui_primary_language_for_testing(uint16_t primary) { g_test_primary_language.store(primary); }

void set_game_text_language_for_testing(uint32_t language) {
  g_state.game_language.store(language, std::memory_order_relaxed);
}

void reset_language_state_for_testing() {
  for (auto* word : {&g_state.ui_language, &g_state.override_mode, &g_state.auto_language, &g_state.game_language})
    word->store(0);
  g_state.game_language_flags.store(0);
  g_state.settled.store(0);
  // Without a path, saves fail until the settings are read again.
  g_state.settings_path.clear();
}
#endif

}  // namespace vorla::launcher

#pragma once
// The two languages the runtime keeps apart: the interface language of its
// own texts ([Interface] Language: auto, en or ru) and the language of the
// installed game's texts, which decides their code page. Both are settled at
// initialisation and may be refined by the game's own launcher dialog or
// changed by the user. Written on the game thread, read from any thread.

#include <cstdint>

#include "runtime/launcher/executable_identity.h"
#include "runtime/launcher/language/dialog_texts.h"
#include "runtime/launcher/language/interface_texts.h"

struct HWND__;

namespace vorla::launcher {

// The resolution after the detection: the game language from the dialog
// texts, else from `profile` (the identity's Russian-edition flag); the
// configured override; the state logged once.
void read_interface_language(const wchar_t* settings_path, const ExecutableIdentity* profile,
                             const GameLanguageDetection& detection);

// Refines an unsettled game language from the Play button (control 1) of
// the game's launcher dialog.
void apply_play_button_language(HWND__* dialog);

// Writes [Interface] Language ("auto", "en", "ru" for 0 to 2) and takes it
// into use; false when it could not be written (state unchanged).
bool save_language_override(uint32_t mode);

uint32_t current_ui_language();     // 0 English, 1 Russian
uint32_t language_override_mode();  // 0 automatic, 1 English, 2 Russian
uint32_t game_text_language();      // 0 English, 1 Russian
uint32_t game_text_codepage();      // 1251 for Russian, else 1252

// Text `n` of the interface language in use; empty above 49.
const wchar_t* ui_text(size_t n);

}  // namespace vorla::launcher

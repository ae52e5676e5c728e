#pragma once
// Test seams of the language state: the Windows interface language (which a
// Wine prefix cannot switch) and a way back to the initial state. Compiled
// into test builds only.

#include <cstdint>

namespace vorla::launcher {

// The primary language identifier to use in place of the system's (0x19
// Russian, 0x09 English); 0 restores the system's.
void set_user_ui_primary_language_for_testing(uint16_t primary);

// The game's text language answered from now on (0 English, 1 Russian).
void set_game_text_language_for_testing(uint32_t language);

// Every value back to 0, as before initialisation.
void reset_language_state_for_testing();

}  // namespace vorla::launcher

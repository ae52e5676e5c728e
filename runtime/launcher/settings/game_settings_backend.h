#pragma once
// The settings backend of this game: the game's registry options, the
// resolution and custom game, the runtime's configuration-file settings and
// the interface language as launcher rows; Play commits the registry and
// hands the choice to the game's own startup code.

#include <memory>
#include <string>

#include "runtime/launcher/startup/settings_backend.h"

namespace vorla::launcher {

// Over the game's key below the current user and the host executable's folder.
std::unique_ptr<startup::SettingsBackend> create_game_settings_backend();

#if defined(VORLA_TEST_SEAMS)
// The same over another key path below the current user and another folder.
std::unique_ptr<startup::SettingsBackend> create_game_settings_backend_for_testing(const std::wstring& game_key,
                                                                                   const std::wstring& game_folder);
#endif

}  // namespace vorla::launcher

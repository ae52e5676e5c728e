// Until the rest of the launcher is part of the runtime there is no dialog
// hook, no settings backend and no display list: the game keeps its own
// launcher and settings.

#include "runtime/launcher/launcher_services.h"

#include "runtime/launcher/startup/settings_backend.h"

namespace vorla::launcher {

void install_launcher_hook() {}

std::unique_ptr<startup::SettingsBackend> create_game_settings_backend() { return nullptr; }

void run_launcher_configuration_step() {}

}  // namespace vorla::launcher

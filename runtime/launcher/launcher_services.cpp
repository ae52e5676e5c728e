// Until the launcher is part of the runtime there is no language to settle,
// no dialog hook, no handoff, no display list and no known executable: the
// game keeps its own launcher and settings.

#include "runtime/launcher/launcher_services.h"

namespace vorla::launcher {

void resolve_interface_language(const wchar_t*) {}

void install_launcher_hook() {}

bool probe_native_launcher_handoff() { return false; }

std::shared_ptr<GameSettingsBackend> create_game_settings_backend() { return nullptr; }

std::wstring read_launcher_saved_choice(const wchar_t*) { return {}; }

void run_launcher_configuration_step() {}


const ExecutableIdentity* match_executable_identity() { return nullptr; }

std::span<const HostLayoutProfile> host_layout_profiles() { return {}; }

}  // namespace vorla::launcher

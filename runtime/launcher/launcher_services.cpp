// Until the launcher is part of the runtime there is no language to settle,
// no dialog hook, no handoff, no display list and no known executable: the
// game keeps its own launcher and settings.

#include "runtime/launcher/launcher_services.h"

#include <atomic>

namespace vorla::launcher {
namespace {

constexpr uint32_t kRussianText = 1;

// Nothing detects the game's language yet: its text is taken as English.
std::atomic<uint32_t> g_game_text_language{0};

}  // namespace

void resolve_interface_language(const wchar_t*) {}

void install_launcher_hook() {}

bool probe_native_launcher_handoff() { return false; }

std::shared_ptr<GameSettingsBackend> create_game_settings_backend() { return nullptr; }

std::wstring read_launcher_saved_choice(const wchar_t*) { return {}; }

void run_launcher_configuration_step() {}


const ExecutableIdentity* match_executable_identity() { return nullptr; }

std::span<const HostLayoutProfile> host_layout_profiles() { return {}; }

uint32_t game_text_language() { return g_game_text_language.load(std::memory_order_relaxed); }

uint32_t game_text_codepage() { return game_text_language() == kRussianText ? 1251 : 1252; }

#if VORLA_TEST_SEAMS
void set_game_text_language_for_testing(uint32_t language) {
  g_game_text_language.store(language, std::memory_order_relaxed);
}
#endif

}  // namespace vorla::launcher

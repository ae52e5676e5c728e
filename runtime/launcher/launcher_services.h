#pragma once
// The launcher and game settings as the runtime's entry points use them: the
// interface language, the hook on the game's own launcher dialog, the native
// launcher handoff and the identity of the game executable; and the game
// settings and thread services the Vulkan device uses.
//
// The launcher's own services are placeholders for now: they do nothing or
// answer that nothing is known (see launcher_services.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/effects/gtao_settings.h"

struct IDirect3D8;

namespace vorla {
class PerMonitorDpiScope;
}  // namespace vorla

namespace vorla::launcher {

class GameSettingsBackend;

// Settles the interface language and the game's code page at initialisation.
void resolve_interface_language(const wchar_t* settings_path);

// Installs, once, the thread hook on the game's launcher dialog; only inside
// the game's executable; logs its refusals.
void install_launcher_hook();

// Whether the game executable and its engine modules support the native
// launcher handoff.
bool probe_native_launcher_handoff();

// The settings authority of the startup description.
std::shared_ptr<GameSettingsBackend> create_game_settings_backend();

// The value the launcher saved last time under `key` (e.g. "DisplaySource");
// empty when there is none.
std::wstring read_launcher_saved_choice(const wchar_t* key);

// One launcher configuration step on its owner thread.
void run_launcher_configuration_step();

// Builds and keeps the display list the launcher offers for `factory`;
// throws on allocation failure.
void build_display_choices(IDirect3D8* factory);

struct ExecutableIdentity {
  const char* profile_name;
  char sha256[65];  // 64 lower-case hexadecimal digits
};

// The game executable's identity, established once; null when unknown.
const ExecutableIdentity* match_executable_identity();

// An executable layout that the launcher handoff knows.
struct HostLayoutProfile {
  const char* layout_name;
  std::size_t layout_name_length;
  const char* executable_sha256;  // 64 hexadecimal digits
  uint32_t skip_getter_rva;       // the game's skip-startup getter
  uint32_t skip_flag_rva;         // the flag byte that getter reads
};

std::span<const HostLayoutProfile> host_layout_profiles();

// Fills `out` from the settings file at each call: ambient occlusion is off
// unless [Overhaul] GTAO is non-zero; the [GTAO] keys are clamped to what the
// effect supports. Never fails: a missing file or key gives the default.
void read_gtao_settings(GtaoSettings& out);

// The language of the game's own text, settled once at start-up: 0 for
// English, 1 for Russian. Never fails.
uint32_t game_text_language();

// The code page of the game's text: 1251 for Russian, else 1252.
uint32_t game_text_codepage();

#if VORLA_TEST_SEAMS
// Answers `language` from now on (0 restores English).
void set_game_text_language_for_testing(uint32_t language);
#endif

// Puts back the thread DPI awareness context `scope` saved, when it saved
// one.
void restore_thread_dpi_context(PerMonitorDpiScope& scope);

}  // namespace vorla::launcher

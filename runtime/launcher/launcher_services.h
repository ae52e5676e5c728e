#pragma once
// The launcher and game settings as the runtime's entry points use them: the
// interface language, the hook on the game's own launcher dialog, the native
// launcher handoff and the identity of the game executable; and the game
// settings and thread services the Vulkan device uses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/effects/gtao_settings.h"
#include "runtime/launcher/executable_identity.h"
#include "runtime/launcher/language/interface_language.h"

namespace vorla {
class PerMonitorDpiScope;
}  // namespace vorla

namespace vorla::launcher {

// Settles the interface language and the game's code page at initialisation.
void resolve_interface_language(const wchar_t* settings_path);

// Installs, once, the thread hook on the game's launcher dialog
// (dialogs/launcher_hook.h); only inside the game's executable; a failed
// installation is logged and tried again at the next call.
void install_launcher_hook();

// Whether the game executable and its engine modules support the native
// launcher handoff.
bool probe_native_launcher_handoff();

// Fills `out` from the settings file at each call: ambient occlusion is off
// unless [Overhaul] GTAO is non-zero; the [GTAO] keys are clamped to what the
// effect supports. Never fails: a missing file or key gives the default.
void read_gtao_settings(GtaoSettings& out);

// Puts back the thread DPI awareness context `scope` saved, when it saved
// one.
void restore_thread_dpi_context(PerMonitorDpiScope& scope);

}  // namespace vorla::launcher

#pragma once
// Finds the settings file beside the runtime, decides where diagnostics go,
// configures the log and caches the flags read on hot paths.

#include <windows.h>

namespace vorla {

// The first step of the runtime's once-only initialisation, and of a probe
// process, which so shares the game's settings file and log. Without a module
// path everything keeps its default and the log goes to the debugger only.
// Whether the settings file was taken (the log file may still be off).
bool load_bootstrap_configuration(HMODULE runtime_module);

}  // namespace vorla

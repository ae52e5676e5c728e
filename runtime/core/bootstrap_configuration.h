#pragma once
// Finds the settings file beside the runtime, decides where diagnostics go,
// configures the log and caches the flags read on hot paths.

#include <windows.h>

namespace vorla {

// The first step of the runtime's once-only initialisation. Without a module
// path everything keeps its default and the log goes to the debugger only.
void load_bootstrap_configuration(HMODULE runtime_module);

}  // namespace vorla

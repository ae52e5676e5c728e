#pragma once
// The game's engine module, which several fixes hook: its name and the
// known builds (by file digest), checked in one place.

#include "runtime/core/hooks/module_digest.h"

namespace vorla::fixes {

inline constexpr wchar_t kEngineModuleName[] = L"e2mfc.dll";

struct EngineModule {
  ModuleHandle handle = nullptr;
  const char* profile = nullptr;  // the known build's layout name
};

// The engine module of the game's process and its known build; a null
// handle while it is not loaded, a null profile when it is no known build.
EngineModule loaded_engine_module();

}  // namespace vorla::fixes

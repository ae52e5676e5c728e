#pragma once
// The script trace's import hooks: the one import slot of a loaded module
// that holds a game function under its exact name, and the exchange of that
// slot's pointer between the game's function and the hook.

struct HINSTANCE__;

namespace vorla {

// The module's one import slot whose value is `function` and whose import
// name is exactly `import_name`; null when there is none or more than one,
// and when the module's headers or import tables do not hold up.
void** find_unique_import_slot(HINSTANCE__* module, const char* import_name,
                               const void* function);

struct ImportPatch {
  void** slot;
  void* game_function;
  void* hook;
};

// Exchanges the slot's value: the game's function for the hook (install)
// or back (remove), only when the slot still holds the expected one.
// Returns whether the exchange happened.
bool patch_import(const ImportPatch& patch, bool install);

}  // namespace vorla

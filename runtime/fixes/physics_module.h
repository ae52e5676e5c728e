#pragma once
// The game's physics module, which the physics fixes patch: its name and the
// one build they were written for, checked in one place.

#include "runtime/core/hooks/module_digest.h"

namespace vorla::fixes {

inline constexpr wchar_t kPhysicsModuleName[] = L"X_PhysicalSimulationMFC.dll";
inline constexpr char kPhysicsModuleDigest[] =
    "cd97cb986712f7f540e7af83353f4980b6c7affc997bd657946b78ec3f77c99f";

// The physics module of the game's process, or null while it is not loaded.
ModuleHandle loaded_physics_module();

// Whether the module's file is the build the physics fixes were written for.
bool physics_module_identity_holds(ModuleHandle module);

}  // namespace vorla::fixes

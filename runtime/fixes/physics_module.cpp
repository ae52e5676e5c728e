/*
 * Asks the game process for the physics module and compares its file digest; a null module fails
 * before the comparison.
 */
#include "runtime/fixes/physics_module.h"

#include "runtime/fixes/game_process.h"

namespace vorla::fixes {

ModuleHandle loaded_physics_module() { return game_process().module(kPhysicsModuleName); }

bool physics_module_identity_holds(ModuleHandle module) {
  return module && game_process().module_file_digest_equals(module, kPhysicsModuleDigest);
}

}  // namespace vorla::fixes

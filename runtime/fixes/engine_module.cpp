/*
 * Looks the engine module up by name and, only when it is loaded, matches its digest against the
 * known builds.
 */
#include "runtime/fixes/engine_module.h"

#include "runtime/fixes/game_process.h"

namespace vorla::fixes {

EngineModule loaded_engine_module() {
  GameProcess& process = game_process();
  EngineModule engine;
  engine.handle = process.module(kEngineModuleName);
  if (engine.handle) engine.profile = process.module_matches_digest(engine.handle, GameModuleKind::EngineCore);
  return engine;
}

}  // namespace vorla::fixes

#pragma once
// Game memory and the game's name accessor as the snapshot walk reads them
// in this process: every read asks the memory manager first.

#include "runtime/diagnostics/script_trace_abi.h"
#include "runtime/diagnostics/script_trace_snapshot.h"

namespace vorla {

class ProcessGameMemory final : public GameMemory {
 public:
  bool read(uintptr_t address, void* out, size_t size) const override;
};

class GameObjectNames final : public ScriptObjectNames {
 public:
  explicit GameObjectNames(GameGetName get_name) : get_name_(get_name) {}
  uintptr_t name_string(uintptr_t holder) const override;

 private:
  GameGetName get_name_;
};

}  // namespace vorla

#pragma once
// Game memory and the game's name accessor as the snapshot walk reads them
// in this process: reads that fail instead of faulting, and the accessor
// called under a fault guard.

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
  bool name_string(uintptr_t holder, uintptr_t& text) const override;

 private:
  GameGetName get_name_;
};

}  // namespace vorla

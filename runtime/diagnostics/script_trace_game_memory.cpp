#include "runtime/diagnostics/script_trace_game_memory.h"

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"

namespace vorla {

bool ProcessGameMemory::read(uintptr_t address, void* out, size_t size) const {
  return address != 0 && read_memory(reinterpret_cast<const void*>(address), out, size);
}

bool GameObjectNames::name_string(uintptr_t holder, uintptr_t& text) const {
  text = 0;
  if (get_name_ == nullptr) return true;
  // The holder comes from game memory: a stale object faults in the game's
  // own accessor.
  return call_guarded([&] {
    text = reinterpret_cast<uintptr_t>(get_name_(reinterpret_cast<const void*>(holder)));
  });
}

}  // namespace vorla

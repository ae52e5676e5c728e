#include "runtime/diagnostics/script_trace_game_memory.h"

#include <cstring>

#include "runtime/core/hooks/readable_memory.h"

namespace vorla {

bool ProcessGameMemory::read(uintptr_t address, void* out, size_t size) const {
  const auto* at = reinterpret_cast<const void*>(address);
  if (address == 0 || !memory_is_readable(at, size)) return false;
  std::memcpy(out, at, size);  // game fields need not be aligned for this build
  return true;
}

uintptr_t GameObjectNames::name_string(uintptr_t holder) const {
  if (get_name_ == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(get_name_(reinterpret_cast<const void*>(holder)));
}

}  // namespace vorla

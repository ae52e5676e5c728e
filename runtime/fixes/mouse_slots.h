#pragma once
// The raw mouse's hooks go into 32-bit slots of the game's modules (import
// slots and a function table slot) in one transaction.

#include <cstdint>

#include "runtime/fixes/game_slots.h"

namespace vorla::fixes {

using MouseSlotSwap = GameSlotSwap;

// Swaps every slot or none (false). A protection that cannot be restored
// afterwards logs "Mouse import protection restore failed: error=%lu" per
// slot; the swap stands.
inline bool swap_mouse_slots(const MouseSlotSwap* swaps, uint32_t count) {
  return swap_game_slots(swaps, count, "Mouse import");
}

}  // namespace vorla::fixes

#pragma once
// The raw mouse's hooks go into 32-bit slots of the game's modules (import
// slots and a function table slot) in one transaction: every slot must hold
// the value expected, and every slot is made writable, before any is
// swapped.

#include <cstdint>

namespace vorla::fixes {

struct MouseSlotSwap {
  void* slot;            // a 4-byte word of the game
  uint32_t expected;     // what the game's module holds there
  uint32_t replacement;  // our hook
};

// Swaps every slot or none (false). A protection that cannot be restored
// afterwards logs "Mouse import protection restore failed: error=%lu" per
// slot; the swap stands.
bool swap_mouse_slots(const MouseSlotSwap* swaps, uint32_t count);

}  // namespace vorla::fixes

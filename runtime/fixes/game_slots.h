#pragma once
// Hooks that go into 32-bit data slots of the game's modules (import slots,
// function table slots) are put in as one transaction: every slot must hold
// the value expected, and every slot is made writable, before any is
// exchanged; each exchange is atomic, since the game's threads may read the
// slot while it changes.

#include <cstdint>

namespace vorla::fixes {

struct GameSlotSwap {
  void* slot;            // a 4-byte word of the game
  uint32_t expected;     // what the game's module holds there
  uint32_t replacement;  // our hook
};

// Swaps every slot or none (false). A protection that cannot be restored
// afterwards logs "<slot_kind> protection restore failed: error=%lu" at
// ERROR per slot; the swap stands.
bool swap_game_slots(const GameSlotSwap* swaps, uint32_t count, const char* slot_kind);

}  // namespace vorla::fixes

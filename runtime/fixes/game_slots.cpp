/*
 * Exchanges a small batch of 4-byte slots in three passes: check each held value, make each slot
 * writable, then exchange them all. Failure in the first two passes leaves the values as they
 * were.
 */
#include "runtime/fixes/game_slots.h"

#include <windows.h>

#include <array>
#include <atomic>

#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_process.h"

namespace vorla::fixes {
namespace {

constexpr uint32_t kMostSlots = 8;

// Last first: slots sharing a page saw each other's change as their previous
// protection, so only the first one holds the page's own.
void restore_protections(const GameSlotSwap* swaps, const uint32_t* protections, uint32_t count,
                         const char* slot_kind) {
  GameProcess& process = game_process();
  // For two slots on one read-only page, the first saved read-only and the second read-write;
  // undoing the second and then the first ends at read-only.
  for (uint32_t i = count; i-- > 0;) {
    uint32_t ignored = 0;
    if (!process.protect(swaps[i].slot, 4, protections[i], &ignored) && slot_kind)
      log_message(LogLevel::Error, "%s protection restore failed: error=%lu", slot_kind,
                  static_cast<unsigned long>(GetLastError()));
  }
}

}  // namespace

bool swap_game_slots(const GameSlotSwap* swaps, uint32_t count, const char* slot_kind) {
  if (!swaps || count == 0 || count > kMostSlots) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t held = 0;
    // A slot that is unreadable or already holds another value refuses the batch before any
    // protection changes.
    if (!swaps[i].slot || !read_value(swaps[i].slot, held) || held != swaps[i].expected) return false;
  }
  GameProcess& process = game_process();
  std::array<uint32_t, kMostSlots> protections{};
  for (uint32_t i = 0; i < count; ++i) {
    if (!process.protect(swaps[i].slot, 4, PAGE_READWRITE, &protections[i])) {
      // Only the `i` slots before the failing one were changed, and a null kind keeps this
      // rollback silent.
      restore_protections(swaps, protections.data(), i, nullptr);
      return false;
    }
  }
  for (uint32_t i = 0; i < count; ++i)
    std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(swaps[i].slot)).exchange(swaps[i].replacement);
  restore_protections(swaps, protections.data(), count, slot_kind);
  return true;
}

}  // namespace vorla::fixes

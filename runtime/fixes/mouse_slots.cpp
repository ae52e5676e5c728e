/*
 * Replaces a small batch of 4-byte slots in three passes: check the held values, unlock the pages,
 * then exchange the words and restore the protections.
 */
#include "runtime/fixes/mouse_slots.h"

#include <windows.h>

#include <array>
#include <atomic>

#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_process.h"

namespace vorla::fixes {
namespace {

constexpr uint32_t kMostSlots = 8;

// Goes backwards because slots can share a page: the second unlock then reports PAGE_READWRITE as
// the previous protection, while the first holds the original, which must be put back last.
void restore_protections(const MouseSlotSwap* swaps, const uint32_t* protections, uint32_t count, bool log) {
  GameProcess& process = game_process();
  for (uint32_t i = count; i-- > 0;) {
    uint32_t ignored = 0;
    if (!process.protect(swaps[i].slot, 4, protections[i], &ignored) && log)
      log_message(LogLevel::Error, "Mouse import protection restore failed: error=%lu",
                  static_cast<unsigned long>(GetLastError()));
  }
}

}  // namespace

bool swap_mouse_slots(const MouseSlotSwap* swaps, uint32_t count) {
  if (!swaps || count == 0 || count > kMostSlots) return false;
  // This pass changes nothing, so a null, unreadable or unexpected slot ends the call before a
  // protection is touched.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t held = 0;
    if (!swaps[i].slot || !read_value(swaps[i].slot, held) || held != swaps[i].expected) return false;
  }
  GameProcess& process = game_process();
  std::array<uint32_t, kMostSlots> protections{};
  for (uint32_t i = 0; i < count; ++i) {
    if (!process.protect(swaps[i].slot, 4, PAGE_READWRITE, &protections[i])) {
      // Slots 0 to i - 1 were unlocked; slot i was not.
      restore_protections(swaps, protections.data(), i, false);
      return false;
    }
  }
  for (uint32_t i = 0; i < count; ++i)
    std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(swaps[i].slot)).exchange(swaps[i].replacement);
  restore_protections(swaps, protections.data(), count, true);
  return true;
}

}  // namespace vorla::fixes

#include "runtime/fixes/key_transitions.h"

namespace vorla::fixes {
namespace {

constexpr uint32_t kPauseKey = 19;
constexpr uint32_t kPrintScreenKey = 44;
constexpr uint32_t kPausePosition = 197;
constexpr uint32_t kPrintScreenPosition = 183;
constexpr uint32_t kExtendedKey = 1u << 24;
constexpr uint32_t kExtendedOffset = 128;

}  // namespace

std::optional<uint32_t> key_position(uint32_t virtual_key, uint32_t key_data) {
  if (virtual_key == kPauseKey) return kPausePosition;
  if (virtual_key == kPrintScreenKey) return kPrintScreenPosition;
  const uint32_t scan_code = (key_data >> 16) & 0xFF;
  if (scan_code == 0 || scan_code >= 0x80) return std::nullopt;
  return scan_code + ((key_data & kExtendedKey) != 0 ? kExtendedOffset : 0);
}

void queue_key_transition(KeyTransitionQueue& queue, uint32_t position, bool pressed, uint32_t time) {
  if (position >= kKeyPositions) return;
  const uint8_t state = pressed ? kKeyPressed : 0;
  if (queue.state[position] == state) return;
  queue.state[position] = state;
  if (queue.length >= kQueuedTransitions) {
    queue.overflow = 1;
    return;
  }
  queue.transitions[queue.length++] = KeyTransition{position, static_cast<uint8_t>(pressed ? 1 : 0), {}, time};
}

void release_all_keys(KeyTransitionQueue& queue, uint32_t time) {
  for (uint32_t position = 0; position < kKeyPositions; ++position) {
    if (queue.state[position] != 0) queue_key_transition(queue, position, false, time);
  }
}

}  // namespace vorla::fixes

#pragma once
// The key and button transitions of the window-message keyboard and the raw
// mouse: key positions from keyboard messages, and the queue of transitions
// between two of the game's device updates with the state they lead to.
// Portable: values only.

#include <cstdint>
#include <optional>

namespace vorla::fixes {

inline constexpr uint32_t kKeyPositions = 256;
inline constexpr uint32_t kQueuedTransitions = 256;
inline constexpr uint8_t kKeyPressed = 0x80;

struct KeyTransition {
  uint32_t position;  // key position or button index
  uint8_t pressed;
  uint8_t reserved[3];
  uint32_t time;  // the message time, milliseconds
};
static_assert(sizeof(KeyTransition) == 12);

template <uint32_t Positions>
struct TransitionQueue {
  uint8_t state[Positions];  // 0 or kKeyPressed per position
  KeyTransition transitions[kQueuedTransitions];
  uint32_t length;
  uint32_t overflow;  // more transitions came than the queue holds
};
using KeyTransitionQueue = TransitionQueue<kKeyPositions>;
static_assert(sizeof(KeyTransitionQueue) == 3336);

// The key position of a keyboard message: its scan code (bits 16-23 of the
// key data) plus 128 for an extended key (bit 24); Pause (virtual key 19)
// is 197 and Print Screen (44) 183. None for a scan code of 0 or 0x80 and
// above.
std::optional<uint32_t> key_position(uint32_t virtual_key, uint32_t key_data);

// Queues a change of the position's state; a position outside the queue's
// or a key already in that state queues nothing. A full queue marks the
// overflow instead.
template <uint32_t Positions>
void queue_key_transition(TransitionQueue<Positions>& queue, uint32_t position, bool pressed, uint32_t time) {
  if (position >= Positions) return;
  const uint8_t state = pressed ? kKeyPressed : 0;
  if (queue.state[position] == state) return;
  queue.state[position] = state;
  if (queue.length >= kQueuedTransitions) {
    queue.overflow = 1;
    return;
  }
  queue.transitions[queue.length++] = KeyTransition{position, static_cast<uint8_t>(pressed ? 1 : 0), {}, time};
}

// Queues a release of every pressed position.
template <uint32_t Positions>
void release_all_keys(TransitionQueue<Positions>& queue, uint32_t time) {
  for (uint32_t position = 0; position < Positions; ++position) {
    if (queue.state[position] != 0) queue_key_transition(queue, position, false, time);
  }
}

}  // namespace vorla::fixes

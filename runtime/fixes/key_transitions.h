#pragma once
// The key transitions of the window-message keyboard: key positions from
// keyboard messages, and the queue of transitions between two of the game's
// keyboard updates with the key state they lead to. Portable: values only.

#include <cstdint>
#include <optional>

namespace vorla::fixes {

inline constexpr uint32_t kKeyPositions = 256;
inline constexpr uint32_t kQueuedTransitions = 256;
inline constexpr uint8_t kKeyPressed = 0x80;

struct KeyTransition {
  uint32_t position;
  uint8_t pressed;
  uint8_t reserved[3];
  uint32_t time;  // the message time, milliseconds
};
static_assert(sizeof(KeyTransition) == 12);

struct KeyTransitionQueue {
  uint8_t state[kKeyPositions];  // 0 or kKeyPressed per position
  KeyTransition transitions[kQueuedTransitions];
  uint32_t length;
  uint32_t overflow;  // more transitions came than the queue holds
};
static_assert(sizeof(KeyTransitionQueue) == 3336);

// The key position of a keyboard message: its scan code (bits 16-23 of the
// key data) plus 128 for an extended key (bit 24); Pause (virtual key 19)
// is 197 and Print Screen (44) 183. None for a scan code of 0 or 0x80 and
// above.
std::optional<uint32_t> key_position(uint32_t virtual_key, uint32_t key_data);

// Queues a change of the key's state; a position above 255 or a key already
// in that state queues nothing. A full queue marks the overflow instead.
void queue_key_transition(KeyTransitionQueue& queue, uint32_t position, bool pressed, uint32_t time);

// Queues a release of every pressed key.
void release_all_keys(KeyTransitionQueue& queue, uint32_t time);

}  // namespace vorla::fixes

// Key positions of keyboard messages and the transition queue of the
// window-message keyboard.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/fixes/key_transitions.h"

namespace vorla::fixes {
namespace {

// Checks how a key message becomes a position from 0 to 255, and how changes of position are
// queued. The queue keeps a state byte per position and compares each new event with it, so only
// real changes are stored, with their times. Its state goes on following the keys when there is no
// room left.
uint32_t key_data(uint32_t scan_code, bool extended = false) {
  return (scan_code << 16) | (extended ? 1u << 24 : 0u) | 1u;
}

TEST(KeyTransitions, PositionsAreScanCodesWithExtendedKeysAbove128) {
  struct Case {
    const char* name;
    uint32_t virtual_key, key_data;
    std::optional<uint32_t> position;
  };
  // Valid scan codes run from 1 to 0x7F, and an extended key adds 0x80: Print Screen is 0x37 +
  // 0x80 = 183. Pause is 197 whatever its scan code.
  const Case cases[] = {
      {"A", 'A', key_data(0x1E), 0x1E},
      {"left Ctrl", 0x11, key_data(0x1D), 0x1D},
      {"right Ctrl", 0x11, key_data(0x1D, true), 0x9D},
      {"Pause", 19, key_data(0x45), 197},
      {"Pause without a scan code", 19, 0, 197},
      {"Print Screen", 44, key_data(0x37, true), 183},
      {"scan code 0", 'B', key_data(0), std::nullopt},
      {"scan code 0x80", 'B', key_data(0x80), std::nullopt},
      {"scan code 0xFF", 'B', key_data(0xFF, true), std::nullopt},
      {"scan code 0x7F extended", 'B', key_data(0x7F, true), 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_position(c.virtual_key, c.key_data), c.position);
  }
}

TEST(KeyTransitions, OnlyChangesAreQueuedInOrder) {
  auto queue = std::make_unique<KeyTransitionQueue>();
  queue_key_transition(*queue, 0x1E, true, 100);
  queue_key_transition(*queue, 0x1E, true, 110);  // a repeat
  queue_key_transition(*queue, 0x9D, true, 120);
  queue_key_transition(*queue, 0x1E, false, 130);
  queue_key_transition(*queue, 0x20, false, 140);  // never pressed
  queue_key_transition(*queue, 256, true, 150);    // no such position
  ASSERT_EQ(queue->length, 3u);
  EXPECT_EQ(queue->transitions[0].position, 0x1Eu);
  EXPECT_EQ(queue->transitions[0].pressed, 1);
  EXPECT_EQ(queue->transitions[0].time, 100u);
  EXPECT_EQ(queue->transitions[1].position, 0x9Du);
  EXPECT_EQ(queue->transitions[2].position, 0x1Eu);
  EXPECT_EQ(queue->transitions[2].pressed, 0);
  EXPECT_EQ(queue->transitions[2].time, 130u);
  EXPECT_EQ(queue->state[0x1E], 0);
  EXPECT_EQ(queue->state[0x9D], kKeyPressed);
  EXPECT_EQ(queue->overflow, 0u);

  // Only 0x9D is still down, so exactly one release is added; keys already up add nothing.
  release_all_keys(*queue, 200);
  ASSERT_EQ(queue->length, 4u);
  EXPECT_EQ(queue->transitions[3].position, 0x9Du);
  EXPECT_EQ(queue->transitions[3].pressed, 0);
  EXPECT_EQ(queue->transitions[3].time, 200u);
  EXPECT_EQ(queue->state[0x9D], 0);
}

TEST(KeyTransitions, AFullQueueMarksTheOverflowButKeepsTheState) {
  auto queue = std::make_unique<KeyTransitionQueue>();
  // Steps alternate press and release, so all 257 are changes. The last, i = 256, finds the queue
  // full: it sets the overflow and still updates the state, from which held keys can be rebuilt.
  for (uint32_t i = 0; i < 257; ++i) queue_key_transition(*queue, 0x10, i % 2 == 0, i);
  EXPECT_EQ(queue->length, 256u);
  EXPECT_EQ(queue->overflow, 1u);
  EXPECT_EQ(queue->state[0x10], kKeyPressed);  // the 257th was a press
}

}  // namespace
}  // namespace vorla::fixes

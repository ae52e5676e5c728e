// Streaming reads a looping buffer as a ring: one submission may wrap a small
// buffer many times, and must never read past its storage.

#include "runtime/audio/ring_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vorla::audio {
namespace {

TEST(RingCopy, SubmissionsRepeatASmallLoopWithoutReadingPastIt) {
  // A 10 ms submission of 22,050 Hz mono 16-bit is 442 bytes; at a 64x
  // frequency ratio it is capped by the 8,000-frame chunk at 16,000 bytes.
  const uint32_t ring_sizes[] = {8, 64, 200};
  const uint32_t copy_sizes[] = {442, 16000};
  for (uint32_t ring_size : ring_sizes) {
    // Exactly sized storage, so a read past the end is a sanitiser error.
    const auto ring = std::make_unique<uint8_t[]>(ring_size);
    for (uint32_t i = 0; i < ring_size; ++i) ring[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t copy_size : copy_sizes) {
      for (uint32_t start : {0u, ring_size - 2}) {
        std::vector<uint8_t> out(copy_size, 0);
        const uint32_t next = copy_from_ring({ring.get(), ring_size}, start, out);
        for (uint32_t i = 0; i < copy_size; ++i)
          ASSERT_EQ(out[i], ring[(start + i) % ring_size])
              << "ring " << ring_size << " copy " << copy_size << " start " << start << " byte " << i;
        EXPECT_EQ(next, (start + copy_size) % ring_size) << ring_size << " " << copy_size;
      }
    }
  }
}

TEST(RingCopy, ACopyEndingAtTheRingsEndWrapsItsPositionToZero) {
  const uint8_t ring[] = {1, 2, 3, 4};
  uint8_t out[2] = {};
  EXPECT_EQ(copy_from_ring(ring, 2, out), 0u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
}

}  // namespace
}  // namespace vorla::audio

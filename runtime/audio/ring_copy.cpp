/*
 * Copies in runs that stop at the ring's end or when the output is full.
 */
#include "runtime/audio/ring_copy.h"

#include <algorithm>
#include <cstring>

namespace vorla::audio {

uint32_t copy_from_ring(std::span<const uint8_t> ring, uint32_t position, std::span<uint8_t> out) {
  const size_t size = ring.size();
  size_t at = position;
  size_t written = 0;
  while (written < out.size()) {
    const size_t run = std::min(out.size() - written, size - at);
    std::memcpy(out.data() + written, ring.data() + at, run);
    written += run;
    // With a 100-byte ring, position 90 and 250 bytes wanted, the runs are 10, 100, 100 and 40,
    // and the answer is 40.
    at = (at + run) % size;
  }
  return static_cast<uint32_t>(at);
}

}  // namespace vorla::audio

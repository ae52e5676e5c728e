#pragma once
// The completion record of one IR query: the back end creates it zeroed and
// polls it; the renderer's GPU completion worker publishes the serial of the
// last finished marker into it once the frame holding that marker retires.

#include <atomic>
#include <cstdint>

namespace vorla::vk {

struct GpuCompletion {
  // Written by the completion worker only, read by the back end's thread:
  // one 64-bit word that must never be seen half-written.
  std::atomic<uint64_t> completed_serial{0};
  uint64_t submitted_serial = 0;
  int32_t result = 0;
  uint8_t failed = 0;
  // The renderer's thread only: where the last marker of this record sits,
  // so that a second marker in the same frame replaces it.
  uint64_t last_marker_frame = 0;
  uint32_t last_marker_index = 0;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "completion serials are published as one lock-free 64-bit store");

}  // namespace vorla::vk

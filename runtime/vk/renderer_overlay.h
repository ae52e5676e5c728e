#pragma once
// What the renderer keeps for its performance overlay: the sampler of the
// overlay thread's CPU time, the process memory sampler and the composed
// geometry with the time and target size it was composed for. The overlay
// is drawn over the backbuffer at presentation and over the read-back
// target (renderer_overlay.cpp).

#include <cstdint>
#include <vector>

#include "runtime/diagnostics/overlay_frame_sampler.h"
#include "runtime/diagnostics/overlay_memory_sampler.h"
#include "runtime/diagnostics/overlay_types.h"

namespace vorla::vk {

struct PerformanceOverlayState {
  PerformanceOverlayState() = default;
  // Gives back the sampler's thread handle and its hold on the log history.
  ~PerformanceOverlayState();
  PerformanceOverlayState(const PerformanceOverlayState&) = delete;
  PerformanceOverlayState& operator=(const PerformanceOverlayState&) = delete;

  // Forgets the composed geometry and the memory samples; the thread
  // binding stays.
  void forget_history();

  FrameSampler sampler;  // bound to the thread the detailed overlay measures
  MemorySampler memory;
  MemoryReadout memory_shown;  // with the renderer's GPU memory of the last due sample
  std::vector<OverlayVertex> vertices;
  uint64_t generation = 0;  // advances with every composition
  uint64_t composed_ms = 0;
  uint32_t composed_width = 0;
  uint32_t composed_height = 0;
  uint64_t error_events = 0;  // the log's ERROR count at the composition
};

}  // namespace vorla::vk

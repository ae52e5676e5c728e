// The profiler's GPU timestamps: while a capture runs, each frame writes
// one timestamp at its start and one at its end, and its completion hands
// the span to the capture that was running when the frame began.

#include <bit>

#include <windows.h>

#include "runtime/core/profiler/profiler.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {
namespace {

constexpr uint32_t kProfilerQueries = 2;

}  // namespace

void PrimitiveRenderer::begin_profiler_timestamps(FrameContext& frame) {
  frame.profiler_capture_id = 0;
  if (profiler_ == nullptr || !timestamps_usable() || profiler_timestamps_disabled_) return;
  const uint32_t capture = profiler_->generation();
  if (capture == 0) return;
  if (frame.profiler_pool == VK_NULL_HANDLE) frame.profiler_pool = create_timestamp_pool(kProfilerQueries);
  if (frame.profiler_pool == VK_NULL_HANDLE) {
    profiler_timestamps_disabled_ = true;
    log_message(LogLevel::Error, "Profiler GPU timestamps disabled: query allocation failed");
    return;
  }
  frame.profiler_capture_id = capture;
  frame.profiler_tick = GetTickCount64();
  api_.vkCmdResetQueryPool(frame.command, frame.profiler_pool, 0, kProfilerQueries);
  api_.vkCmdWriteTimestamp(frame.command, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, frame.profiler_pool, 0);
}

void PrimitiveRenderer::end_profiler_timestamps(FrameContext& frame) {
  if (frame.profiler_capture_id == 0) return;
  api_.vkCmdWriteTimestamp(frame.command, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, frame.profiler_pool, 1);
}

void PrimitiveRenderer::record_profiler_gpu_span(FrameContext& slot) {
  const uint32_t capture = slot.profiler_capture_id;
  if (capture == 0) return;
  slot.profiler_capture_id = 0;
  // A span belongs to the capture it was measured for, never to a later one.
  if (profiler_ == nullptr || profiler_->generation() != capture) return;
  uint64_t results[kProfilerQueries][2] = {};  // {value, availability}
  const VkResult read =
      api_.vkGetQueryPoolResults(device_, slot.profiler_pool, 0, kProfilerQueries, sizeof(results), results, 16,
                                 VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
  if ((read != VK_SUCCESS && read != VK_NOT_READY) || results[0][1] == 0 || results[1][1] == 0) return;
  const uint64_t mask = timestamp_mask(timestamp_valid_bits_);
  // A frame longer than the counter's wrap period cannot be measured by it.
  const double wrap_ms = static_cast<double>(timestamp_period_) * static_cast<double>(mask) / 1000000.0;
  if (static_cast<double>(GetTickCount64() - slot.profiler_tick) >= wrap_ms) return;
  const uint64_t start = results[0][0] & mask;
  const uint64_t duration = (results[1][0] - results[0][0]) & mask;
  // The period goes as its float's bits, so that a reader converts ticks
  // with the exact value the driver gave.
  record_profiler_span(*profiler_, start, duration, slot.frame_serial, std::bit_cast<uint32_t>(timestamp_period_),
                       timestamp_valid_bits_, capture);
}

}  // namespace vorla::vk

#pragma once
// Helpers shared by the renderer's member-area files; not for other units.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/core/qpc.h"
#include "runtime/vk/draw_types.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/timing_ledger.h"
#include "runtime/vk/vulkan_api.h"

namespace vorla::vk {

// A fence wait longer than this fails the frame: the GPU is taken as hung.
// A CPU device (admitted only by the configuration) is slow, never hung: its
// waits have no bound.
inline constexpr uint64_t kFenceTimeoutNs = 5000000000ull;
inline constexpr uint64_t kUnboundedFenceWaitNs = UINT64_MAX;

// Each frame slot's upload storage and each of its three constant buffers.
inline constexpr uint64_t kFrameBufferBytes = 0x400000;

// Sampler states that sample between texels, and anisotropically.
inline bool linear_filtering(const SamplerKey& key) {
  return key.min_filter >= 2 || key.mag_filter >= 2 || key.mip_filter == 2;
}
inline bool anisotropic_filter(const SamplerKey& key) { return key.min_filter == 3 || key.mag_filter == 3; }

// Whether a render target of this extent is within the session's limits:
// each side at most 16384 and at most 16777216 pixels.
inline bool target_extent_allowed(uint32_t width, uint32_t height) {
  return width != 0 && height != 0 && width <= 16384 && height <= 16384 && width <= 16777216u / height;
}

// A failed Vulkan call inside the renderer: one ERROR line with the call's
// text, then a runtime error that the renderer entry turns into a refusal.
inline void check_vulkan(VkResult result, const char* call) {
  if (result == VK_SUCCESS) return;
  log_message(LogLevel::Error, "Vulkan: %s failed: VkResult=%d", call, static_cast<int>(result));
  throw std::runtime_error(call);
}

// A refusal of the renderer's own: static text the renderer entry turns into
// a refused call.
[[noreturn]] inline void refuse(const char* reason) { throw std::runtime_error(reason); }

// The draw words the renderer reads as the game wrote them.
inline constexpr uint32_t kTriangleList = 4;  // D3DPT_TRIANGLELIST
inline constexpr uint32_t kIndex16 = 101;     // D3DFMT_INDEX16
inline constexpr uint32_t kIndex32 = 102;     // D3DFMT_INDEX32

// The bits of a timestamp the queue's counter fills.
inline uint64_t timestamp_mask(uint32_t valid_bits) {
  return valid_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid_bits) - 1;
}

// Adds one call and its counter ticks to a CPU timer when it is enabled.
class TimedScope {
 public:
  explicit TimedScope(timing::CpuTimer& timer) : timer_(timer), start_(timer.enabled ? qpc_now() : 0) {}
  ~TimedScope() {
    if (!timer_.enabled) return;
    ++timer_.calls;
    timer_.ticks += qpc_now() - start_;
  }
  TimedScope(const TimedScope&) = delete;
  TimedScope& operator=(const TimedScope&) = delete;

 private:
  timing::CpuTimer& timer_;
  uint64_t start_;
};

// Packages a draw for the ambient-occlusion queue: `record` owns copies of
// the draw's bytes (`data_bytes` of them) and records it when called.
template <typename Record>
PrimitiveRenderer::DeferredDraw deferred_draw(Record record, size_t data_bytes, const DrawStateA& state) {
  PrimitiveRenderer::DeferredDraw draw;
  draw.owned_bytes = data_bytes + sizeof(Record);
  draw.depth_compare = state.depth_comparison != 8 ? 1 : 0;  // not ALWAYS
  draw.record = std::move(record);
  return draw;
}

}  // namespace vorla::vk

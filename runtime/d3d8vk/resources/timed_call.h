#pragma once
// Times one resource call on a timing category of the bridge for as long as
// it lives.

#include "runtime/d3d8vk/bridge/bridge.h"

namespace vorla::vk {

// The bridge's timing categories of the resources.
inline constexpr uint32_t kTimingBuffers = 12;
inline constexpr uint32_t kTimingTextures = 13;
inline constexpr uint32_t kTimingSurfaces = 14;

class TimedCall {
 public:
  TimedCall(irbridge::Bridge& bridge, uint32_t category) : timer_(bridge.start_timer(category)) {}
  ~TimedCall() { irbridge::stop_call_timer(timer_); }
  TimedCall(const TimedCall&) = delete;
  TimedCall& operator=(const TimedCall&) = delete;

 private:
  irbridge::CallTimer timer_;
};

}  // namespace vorla::vk

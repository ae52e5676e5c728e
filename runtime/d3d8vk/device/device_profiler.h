#pragma once
// The device's events in the profiler: one timed span per draw, Present and
// Reset, and a frame marker per present, all recorded on the game thread's
// ring and switched by the Frontend module.

#include <cstdint>

#include "runtime/core/profiler/profiler.h"

namespace vorla::vk {

inline constexpr uint32_t kProfilerDrawEvent = 1;
inline constexpr uint32_t kProfilerPresentEvent = 6;
inline constexpr uint32_t kProfilerResetEvent = 7;
inline constexpr uint32_t kProfilerFrameMarker = 9;

// Times one device slot; the span is posted however the slot leaves. While
// no capture runs (or without a profiler) it reads no clock.
class ProfiledSlot {
 public:
  ProfiledSlot(Profiler* profiler, uint32_t type)
      : profiler_(profiler), type_(type), token_(begin_profiler_span(profiler, type)) {}
  ~ProfiledSlot() { end_profiler_span(profiler_, kProfilerGameRing, type_, value_, token_); }
  ProfiledSlot(const ProfiledSlot&) = delete;
  ProfiledSlot& operator=(const ProfiledSlot&) = delete;

  // The event's value: the present count for Present, the result for Reset.
  void set_value(uint64_t value) { value_ = value; }

 private:
  Profiler* profiler_;
  uint32_t type_;
  ProfilerScopeToken token_;
  uint64_t value_ = 0;
};

}  // namespace vorla::vk

#pragma once
// Frame times and the CPU time of one thread, measured once per presented
// frame. The arithmetic is here; the thread-time reading comes from the
// platform (overlay_platform.h).

#include <cstdint>

namespace vorla {

// The block the composer reads.
struct FrameReadout {
  double fps = 0.0;
  double last_ms = 0.0;
  double cpu_percent = 0.0;  // share of one processor core
  uint8_t fps_valid = 0;
  uint8_t cpu_valid = 0;
  double drop_peaks_ms[3] = {};  // newest first
};

struct FrameTimeStats {
  double average_ms = 0.0;  // smoothed frame time
  double window_ms = 0.0;   // time in the current rate window
  uint32_t warmup = 0;      // 0 to kFrameWarmupFrames
  uint32_t window_frames = 0;
  uint32_t settle = 0;  // normal frames since a drop began
  uint8_t in_drop = 0;
  FrameReadout readout;
};

inline constexpr uint32_t kFrameWarmupFrames = 30;
inline constexpr double kFrameRateWindowMs = 250.0;
inline constexpr double kFrameStallMs = 2000.0;

// Feeds one frame time in milliseconds.
void add_frame_time(FrameTimeStats& stats, double frame_ms);

struct FrameSampler {
  void* thread = nullptr;  // opened for limited query rights, or null
  uint8_t bound = 0;
  uint8_t has_previous = 0;
  uint8_t cpu_baseline_valid = 0;
  uint64_t previous_present_qpc = 0;
  uint64_t cpu_sample_qpc = 0;
  uint64_t cpu_time = 0;  // kernel + user, 100-nanosecond units
  FrameTimeStats stats;
};

// Kernel plus user time of a thread, in 100-nanosecond units; false without
// a handle, on failure, or once the thread has ended.
class ThreadTimeReader {
 public:
  virtual bool thread_cpu_time(void* thread, uint64_t& time_100ns) = 0;

 protected:
  ~ThreadTimeReader() = default;
};

// Forgets the time stamps and the statistics; keeps the handle and binding.
void reset_thread_cpu_sampler(FrameSampler& sampler);

// Once per presented frame, with the counter read after the present.
void sample_thread_cpu(FrameSampler& sampler, uint64_t qpc, uint64_t frequency,
                       ThreadTimeReader& reader);

}  // namespace vorla

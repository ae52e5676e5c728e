/*
 * Turns the time between presents into a frame rate, a smoothed average, the latest drop peaks and
 * the CPU share of one thread. Each sample feeds the frame statistics first, then, at a slower
 * pace, compares the thread's CPU time with the previous reading. Rates and percentages need
 * earlier samples, so their validity flags stay clear until those exist. A stall clears the
 * statistics, and a counter that runs backwards clears the time stamps too.
 */
#include "runtime/diagnostics/overlay_frame_sampler.h"

#include <algorithm>
#include <cmath>

namespace vorla {

void add_frame_time(FrameTimeStats& stats, double x) {
  if (!std::isfinite(x) || !(x > 0.0)) return;
  if (x > kFrameStallMs) {
    // A stall (loading, a breakpoint) says nothing about the frame rate.
    stats = FrameTimeStats{};
    return;
  }
  FrameReadout& readout = stats.readout;
  readout.last_ms = x;
  stats.window_frames += 1;
  stats.window_ms += x;
  if (stats.window_ms >= kFrameRateWindowMs) {
    // The window ends on a whole frame, so the rate divides by the time really measured: sixteen
    // frames of 16 ms give 16 * 1000 / 256 = 62.5.
    readout.fps = stats.window_frames * 1000.0 / stats.window_ms;
    readout.fps_valid = 1;
    stats.window_frames = 0;
    stats.window_ms = 0.0;
  }
  if (stats.warmup < kFrameWarmupFrames) {
    // A plain mean until the smoothing has enough history to judge drops.
    stats.average_ms = (stats.warmup * stats.average_ms + x) / (stats.warmup + 1);
    stats.warmup += 1;
    return;
  }
  // The fixed margin decides below an average of 4 ms, the factor above it: 2 ms gives a threshold
  // of 4 ms, 16 ms gives 24 ms.
  const double threshold = std::max(stats.average_ms + 2.0, stats.average_ms * 1.5);
  if (x > threshold) {
    if (!stats.in_drop) {
      readout.drop_peaks_ms[2] = readout.drop_peaks_ms[1];
      readout.drop_peaks_ms[1] = readout.drop_peaks_ms[0];
      readout.drop_peaks_ms[0] = x;
      stats.in_drop = 1;
    } else if (x > readout.drop_peaks_ms[0]) {
      readout.drop_peaks_ms[0] = x;
    }
    // Drops stay out of the average so that one hitch does not hide the next.
    stats.settle = 0;
    return;
  }
  stats.average_ms += (x - stats.average_ms) * 0.05;
  if (stats.in_drop) {
    stats.settle += 1;
    // A slow frame sets the count back to 0, so only three normal frames in a row end a drop;
    // until then another slow frame can only raise the newest peak.
    if (stats.settle >= 3) {
      stats.in_drop = 0;
      stats.settle = 0;
    }
  }
}

void reset_thread_cpu_sampler(FrameSampler& sampler) {
  sampler.has_previous = 0;
  sampler.cpu_baseline_valid = 0;
  sampler.previous_present_qpc = 0;
  sampler.cpu_sample_qpc = 0;
  sampler.cpu_time = 0;
  sampler.stats = FrameTimeStats{};
}

void sample_thread_cpu(FrameSampler& sampler, uint64_t qpc, uint64_t frequency,
                       ThreadTimeReader& reader) {
  if (!sampler.bound || frequency == 0) return;
  if (sampler.has_previous) {
    // The unsigned difference below would wrap to a huge time, so the history is cleared and this
    // frame counts as the first.
    if (qpc < sampler.previous_present_qpc) {
      reset_thread_cpu_sampler(sampler);
    } else {
      const double frame_ms =
          static_cast<double>(qpc - sampler.previous_present_qpc) * 1000.0 / frequency;
      if (frame_ms > kFrameStallMs) sampler.cpu_baseline_valid = 0;
      add_frame_time(sampler.stats, frame_ms);
    }
  }
  sampler.previous_present_qpc = qpc;
  sampler.has_previous = 1;

  // Thread times are read at most four times a second.
  if (sampler.cpu_sample_qpc != 0 &&
      static_cast<double>(qpc - sampler.cpu_sample_qpc) < frequency * 0.25) {
    return;
  }
  const uint64_t previous_sample = sampler.cpu_sample_qpc;
  sampler.cpu_sample_qpc = qpc;

  FrameReadout& readout = sampler.stats.readout;
  uint64_t cpu = 0;
  if (sampler.thread == nullptr || !reader.thread_cpu_time(sampler.thread, cpu)) {
    readout.cpu_valid = 0;
    sampler.cpu_baseline_valid = 0;
    return;
  }
  // The first reading only sets the baseline. After that, 1,250,000 units over 250 ms come to
  // 1,250,000 / 25,000 = 50 percent.
  if (sampler.cpu_baseline_valid && cpu >= sampler.cpu_time && qpc > previous_sample) {
    const double elapsed_ms = static_cast<double>(qpc - previous_sample) * 1000.0 / frequency;
    double percent = 0.0;
    if (elapsed_ms > 0.0) {
      // 100-ns units over milliseconds: one full core is 10,000 units per ms.
      percent = static_cast<double>(cpu - sampler.cpu_time) / (elapsed_ms * 100.0);
    }
    readout.cpu_percent = std::clamp(percent, 0.0, 100.0);
    readout.cpu_valid = 1;
  }
  sampler.cpu_time = cpu;
  sampler.cpu_baseline_valid = 1;
}

}  // namespace vorla

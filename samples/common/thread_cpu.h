#pragma once
// CPU time of this process's threads, grouped the way tools/bench-draws
// reports it: the calling (game) thread, the worker threads of the Direct3D 8
// implementation (the runtime's named threads, the system's command-stream
// thread) and the driver (every other thread: the Vulkan and OpenGL driver's
// own queue and rasteriser threads). The programs run under Wine, where the
// driver's threads are native threads no Windows call lists, so the times come
// from Linux's /proc through Wine's Z: drive.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vorla::demo {

struct ThreadCpuTotals {
  double game_us = 0.0;
  double worker_us = 0.0;
  double driver_us = 0.0;
};

class ThreadCpuMeter {
 public:
  // Takes the first snapshot; call it on the game thread.
  ThreadCpuMeter();

  // The CPU each group spent since construction, or nothing where /proc
  // cannot be read (not under Wine on Linux).
  std::optional<ThreadCpuTotals> since_start() const;

 private:
  struct Sample {
    std::string name;
    uint64_t cpu_ns = 0;
  };
  using Snapshot = std::map<long, Sample>;

  std::optional<Snapshot> snapshot() const;

  std::filesystem::path tasks_;
  long game_thread_ = -1;
  std::optional<Snapshot> start_;
};

// "name: threads game_us_per_draw=… worker_us_per_draw=… driver_us_per_draw=…"
// for tools/bench-draws, nothing where the meter had no numbers.
void print_thread_cpu(const char* program, const std::optional<ThreadCpuTotals>& totals, double draws);

}  // namespace vorla::demo

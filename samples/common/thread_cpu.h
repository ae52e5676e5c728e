#pragma once
// CPU time of this process's threads, grouped the way tools/bench-draws
// reports it: the calling (game) thread; the Direct3D 8 implementation's
// command worker (the runtime's "VORLA command worker", the system's
// "wined3d_cs"); the driver, every native thread the driver started (the
// Vulkan and OpenGL driver's queue and rasteriser threads, which no Windows
// call lists); and the other Windows threads (the runtime's and Wine's own
// service threads). The programs run under Wine, so the times come from
// Linux's /proc through Wine's Z: drive.
//
// A thread belongs to its group by its Linux thread id, found when the meter
// starts and again when it is read, never by its Linux name: a native thread
// inherits the name of the thread that created it, so the driver's queue
// thread started by the runtime's worker bears the worker's name.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace vorla::demo {

struct ThreadCpuTotals {
  double game_us = 0.0;
  double worker_us = 0.0;
  double driver_us = 0.0;
  double other_us = 0.0;
};

class ThreadCpuMeter {
 public:
  // Takes the first snapshot; call it on the game thread.
  ThreadCpuMeter();

  // The CPU each group spent since construction, or nothing where /proc
  // cannot be read (not under Wine on Linux).
  std::optional<ThreadCpuTotals> since_start();

 private:
  struct Sample {
    std::string name;
    uint64_t cpu_ns = 0;
  };
  using Snapshot = std::map<long, Sample>;

  std::optional<Snapshot> snapshot() const;
  // Finds the Linux ids of the process's Windows threads, sorting them into
  // workers and others; what is found stays known.
  void identify_windows_threads();

  std::filesystem::path tasks_;
  long game_thread_ = -1;
  std::set<long> workers_;
  std::set<long> windows_threads_;
  std::optional<Snapshot> start_;
};

// "name: threads game_us_per_draw=… worker_us_per_draw=… driver_us_per_draw=…
// other_us_per_draw=…" for tools/bench-draws, nothing where the meter had no
// numbers.
void print_thread_cpu(const char* program, const std::optional<ThreadCpuTotals>& totals, double draws);

}  // namespace vorla::demo

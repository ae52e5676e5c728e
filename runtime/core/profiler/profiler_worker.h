#pragma once
// The profiler's worker: owns the two rings, announces the session, polls for
// request files and runs captures. Internal to the profiler.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "runtime/core/profiler/profiler_ring.h"

namespace vorla {

class Profiler;

class alignas(64) ProfilerWorker {
 public:
  // Throws with the reason when the folder is unusable or the worker cannot
  // start; leaves no session file behind then.
  ProfilerWorker(Profiler& owner, std::wstring output_directory);
  // Stops a running capture early, joins the thread and removes the session
  // and request files.
  ~ProfilerWorker();
  ProfilerWorker(const ProfilerWorker&) = delete;
  ProfilerWorker& operator=(const ProfilerWorker&) = delete;

  ProfilerRing& ring(uint32_t index) { return rings_[index]; }
  void wake();

 private:
  struct EventHandle {
    void* handle = nullptr;
    ~EventHandle();
  };

  void run();
  void poll_request();
  void capture(uint32_t seconds, uint32_t generation);
  void wait(uint32_t milliseconds);

  Profiler& owner_;
  std::wstring output_directory_;
  std::wstring request_path_;
  std::wstring session_path_;
  ProfilerRing rings_[2];
  std::atomic<bool> stop_{false};
  EventHandle wake_event_;
  std::thread thread_;
  uint32_t captures_ = 0;  // generation of the last capture; only grows
};

}  // namespace vorla

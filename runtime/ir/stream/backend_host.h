#pragma once
// The state a session shares with the back end it selects: the game windows
// registered as presentation hosts, the profiler in use and the host
// configuration. The registry is the one lock of the IR; the profiler and the
// configuration are written only on the consumer, while the producer waits in
// a round trip.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorla {
class Profiler;
class WindowLifecycleTrace;
}  // namespace vorla

namespace vorla::vk {
class WorkerEffect;
class ProgramEffect;
}  // namespace vorla::vk

namespace vorla::execution {

struct PresentationHostToken {
  std::uint64_t session = 0;
  std::uint64_t identity = 0;
  std::uint64_t generation = 0;
};
static_assert(sizeof(PresentationHostToken) == 24);

// Window and monitor are the system's handles, kept opaque here.
struct PresentationHostEntry {
  std::uint64_t session = 0;
  std::uint64_t identity = 0;
  std::uint64_t generation = 0;
  void* window = nullptr;
  void* monitor = nullptr;
  std::shared_ptr<WindowLifecycleTrace> observation;
};

struct BackendHostConfiguration {
  std::uint32_t owner_thread = 0;
  // An absolute folder keeps compiled pipeline data across runs; empty
  // keeps it in memory only.
  std::wstring disk_cache_root;
};

class BackendHost {
 public:
  void add_presentation_host(PresentationHostEntry entry);
  // Throws std::invalid_argument for a token nobody registered.
  PresentationHostEntry resolve_presentation_host(const PresentationHostToken& token) const;

  Profiler* profiler() const { return profiler_; }
  void set_profiler(Profiler* profiler) { profiler_ = profiler; }
  const BackendHostConfiguration& configuration() const { return configuration_; }
  void set_configuration(BackendHostConfiguration&& configuration) { configuration_ = configuration; }
  // The effect objects Initialize and Configure install on the renderer;
  // none in the device's own registration.
  const std::shared_ptr<vk::WorkerEffect>& worker_effect() const { return worker_effect_; }
  void set_worker_effect(std::shared_ptr<vk::WorkerEffect> effect) { worker_effect_ = std::move(effect); }
  const std::shared_ptr<vk::ProgramEffect>& program_effect() const { return program_effect_; }
  void set_program_effect(std::shared_ptr<vk::ProgramEffect> effect) { program_effect_ = std::move(effect); }

 private:
  mutable std::mutex registry_lock_;
  std::vector<PresentationHostEntry> registry_;
  Profiler* profiler_ = nullptr;
  BackendHostConfiguration configuration_;
  std::shared_ptr<vk::WorkerEffect> worker_effect_;
  std::shared_ptr<vk::ProgramEffect> program_effect_;
};

}  // namespace vorla::execution

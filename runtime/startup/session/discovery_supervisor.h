#pragma once
// The discovery supervisor: a thread that runs the Native and the Vulkan
// graphics probe for the latest request, turns their outcomes into statuses
// with decoded catalogs and publishes them as immutable snapshots. The
// startup session talks to it only through the four operations below, none
// of which blocks: the shared state is taken with try-lock on both sides, so
// a busy lock is an answer ("busy"), never a wait.
//
// Every request carries a generation greater than any before. A newer
// request cancels the probes of an older one, and a snapshot is published
// only while its generation is still the current request's, so results of a
// superseded request never reach the session.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup::launcher::discovery_owner {

struct Request {
  std::wstring runtime_path;  // the runtime library the probe process loads
  uint64_t generation = 0;
  uint32_t sdk_version = 0;
  uint32_t vulkan_options = 0;  // the Vulkan probe's only
  std::wstring display_device_name;
  std::wstring gpu_preference;  // empty, "auto" or 32 lowercase hexadecimal digits
  uint32_t native_timeout_ms = 15000;
  uint32_t vulkan_timeout_ms = 10000;
  uint32_t host_mode = 1;
};

// Status values.
inline constexpr uint32_t kStatusPending = 0;
inline constexpr uint32_t kStatusAvailable = 1;
inline constexpr uint32_t kStatusUnavailable = 2;
inline constexpr uint32_t kStatusFailed = 3;
inline constexpr uint32_t kStatusTimedOut = 4;
inline constexpr uint32_t kStatusCancelled = 5;

inline constexpr uint32_t kExitStillActive = 259;

struct BackendDiscoveryStatus {
  uint32_t status = kStatusPending;
  uint32_t transport = 0;  // the probe slot's outcome
  uint32_t owner = 0;      // the slot's failure stage
  uint32_t provider = 0;   // the stage in the reply header
  uint32_t protocol = 0;   // the reply validation code
  uint32_t codec = 0;      // the result decoder's code
  uint32_t stage = 0;      // the decoded result's stage
  uint32_t win32 = 0;
  uint32_t exit = kExitStillActive;
  int32_t error = 0;
  uint64_t elapsed_ms = 0;
  std::shared_ptr<const discovery::Catalog> catalog;  // only from a decoded reply
};

struct Snapshot {
  uint64_t generation = 0;
  uint64_t sequence = 0;
  uint64_t probes_started = 0;
  uint32_t active_probes = 0;
  uint32_t most_active_probes = 0;
  BackendDiscoveryStatus native;
  BackendDiscoveryStatus vulkan;
};

// Phases.
inline constexpr uint32_t kPhaseCreated = 0;
inline constexpr uint32_t kPhaseRunning = 1;
inline constexpr uint32_t kPhaseStopping = 2;
inline constexpr uint32_t kPhaseStopped = 3;
inline constexpr uint32_t kPhaseFailed = 4;

// Failure stages of the thread.
inline constexpr uint32_t kFailureException = 1;
inline constexpr uint32_t kFailureSignal = 5;
inline constexpr uint32_t kFailureWait = 6;

// Results of submit_discovery_request and read_discovery_status.
inline constexpr uint32_t kAccepted = 0;
inline constexpr uint32_t kBusy = 1;
inline constexpr uint32_t kNoSnapshot = 2;
inline constexpr uint32_t kInvalidRequest = 3;
inline constexpr uint32_t kNotNewer = 4;
inline constexpr uint32_t kOutOfMemory = 5;
inline constexpr uint32_t kStopped = 6;

// Start failure stages.
inline constexpr uint32_t kStartFailed = 4;
inline constexpr uint32_t kStartMemory = 1;
inline constexpr uint32_t kStartModule = 2;
inline constexpr uint32_t kStartThread = 3;
inline constexpr uint32_t kStartEvent = 4;

class Owner {
 public:
  struct State;
  explicit Owner(std::shared_ptr<State> state);
  // Requests a stop; the thread ends on its own.
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  State* state() const { return state_.get(); }

 private:
  std::shared_ptr<State> state_;
};

struct OwnerStatus {
  uint32_t result = kStopped;
  uint32_t phase = 0;  // kPhaseFailed whenever a failure stage is recorded
  uint32_t failure_stage = 0;
  uint32_t win32_error = 0;
  uint32_t thread_id = 0;
  std::shared_ptr<const Snapshot> snapshot;  // result 0 only
};

struct SupervisorStartResult {
  uint32_t result = 0;  // kStartFailed, else the phase at that moment
  uint32_t stage = 0;
  uint32_t win32_error = 0;
  uint32_t thread_id = 0;
};

std::unique_ptr<Owner> start_discovery_supervisor(SupervisorStartResult& result);
uint32_t submit_discovery_request(Owner* owner, Request request);
OwnerStatus read_discovery_status(const Owner* owner);
// Never waits for the thread.
void stop_discovery_owner(Owner* owner);
bool wake_discovery_supervisor(Owner::State& state);
bool validate_discovery_request(const Request& request);

}  // namespace vorla::startup::launcher::discovery_owner

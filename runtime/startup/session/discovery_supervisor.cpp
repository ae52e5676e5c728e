/*
 * start_discovery_supervisor hands a shared State to a new thread, and the Owner and the thread
 * each keep it alive through a reference of their own. submit_discovery_request swaps in a request
 * and signals the wake event; the thread picks it up, takes one probe slot per backend through
 * polling, starting, retrying and decoding, and copies its private working snapshot into the State
 * after a change. read_discovery_status returns that copy along with the atomics. A stop only sets
 * a flag and wakes the thread, which cancels its probes and waits for their processes to go before
 * it exits.
 */
#include "runtime/startup/session/discovery_supervisor.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/startup/discovery/discovery_codec.h"
#include "runtime/startup/probe/probe_launcher.h"
#include "runtime/startup/probe/probe_protocol.h"

namespace vorla::startup::launcher::discovery_owner {

// Owned jointly by the Owner and the thread, so neither has to wait for the other; the last
// reference closes the wake event. The atomics are read without the lock, which lets a status read
// report phase and failure even while the lock is busy.
struct Owner::State {
  std::mutex lock;  // guards the four members below; taken only with try_lock
  std::shared_ptr<const Request> request;
  std::shared_ptr<const Snapshot> snapshot;
  uint64_t latest_generation = 0;
  // Counts up with every snapshot stored, by a submit as well as by the thread, so two snapshots
  // of one generation can be told apart.
  uint64_t sequence = 0;

  std::atomic<uint8_t> stop{0};
  std::atomic<uint32_t> phase{kPhaseCreated};
  std::atomic<uint32_t> failure_stage{0};
  std::atomic<uint32_t> win32_error{0};
  std::atomic<uint32_t> thread_id{0};
  HMODULE module = nullptr;  // released by the thread as it exits
  // Auto-reset: a signal sent while the thread is at work is kept for its next wait.
  HANDLE wake = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (wake != nullptr) CloseHandle(wake);
  }

  // Stores the error before the stage, so a reader that sees a stage also finds its error. Setting
  // stop ends the loop and makes later submits return kStopped.
  void fail(uint32_t stage, uint32_t error) {
    win32_error.store(error);
    failure_stage.store(stage);
    stop.store(1);
  }
};

namespace {

using discovery::Catalog;
using probe::ProbeSlot;

constexpr size_t kSlotNative = 0;
constexpr size_t kSlotVulkan = 1;
constexpr DWORD kBusyPassMs = 10;
// A probe whose process failed to start is started again after a pause that
// doubles each time, while half its time-out is left for it to run in.
constexpr uint32_t kMostStartAttempts = 5;
constexpr uint64_t kFirstStartPauseMs = 25;

// Carries a State reference across CreateThread, which passes only one raw pointer.
struct StartRecord {
  std::shared_ptr<Owner::State> state;
};

std::shared_ptr<Snapshot> new_discovery_snapshot() { return std::make_shared<Snapshot>(); }

SupervisorStartResult supervisor_start_result(const Owner::State& state) {
  SupervisorStartResult result;
  result.result = state.phase.load();
  result.thread_id = state.thread_id.load();
  return result;
}

SupervisorStartResult start_failure(uint32_t stage, uint32_t error) {
  SupervisorStartResult result;
  result.result = kStartFailed;
  result.stage = stage;
  result.win32_error = error;
  return result;
}

// Used both to build a probe's request and to check its reply, so the two agree by construction.
// The Native slot gets options 0 and "auto" whatever the request says.
Catalog make_expected_discovery_input(const Request& request, size_t slot) {
  Catalog input;
  input.backend = slot == kSlotVulkan ? discovery::kBackendVulkan : discovery::kBackendNative;
  input.generation = request.generation;
  input.sdk_version = request.sdk_version;
  input.options = slot == kSlotVulkan ? request.vulkan_options : 0;
  input.display_name = request.display_device_name;
  input.gpu_preference = slot == kSlotVulkan && !request.gpu_preference.empty()
                             ? request.gpu_preference
                             : std::wstring(L"auto");
  return input;
}

// Covers the outcomes without a reply; a code not listed here, such as a failed start, counts as
// failed.
uint32_t status_from_outcome(uint32_t outcome) {
  switch (outcome) {
    case probe::kSlotIdle:
    case probe::kSlotRunning:
      return kStatusPending;
    case probe::kSlotUnavailable:
      return kStatusUnavailable;
    case probe::kSlotTimedOut:
      return kStatusTimedOut;
    case probe::kSlotCancelled:
      return kStatusCancelled;
    default:
      return kStatusFailed;
  }
}

// Copies the transport details first, so they are there for the log even when no reply came. Only
// kSlotResult goes on to decoding, where the payload is checked against the input expected for
// this request.
BackendDiscoveryStatus make_backend_discovery_status(ProbeSlot& slot, const Request& request,
                                                     size_t index) {
  BackendDiscoveryStatus status;
  status.transport = slot.outcome;
  status.owner = slot.failure_stage;
  status.win32 = slot.win32_error;
  status.exit = slot.exit_code;
  status.protocol = slot.validation_code;
  status.provider = slot.reply.stage;
  status.error = static_cast<int32_t>(slot.reply.error);
  if (slot.outcome != probe::kSlotResult) {
    status.status = status_from_outcome(slot.outcome);
    return status;
  }
  const Catalog expected = make_expected_discovery_input(request, index);
  auto catalog = std::make_shared<Catalog>();
  status.codec =
      discovery::read_discovery_result(slot.payload.data(), slot.payload.size(), expected, *catalog);
  if (status.codec != discovery::kDiscoveryAccepted) {
    status.status = kStatusFailed;
    return status;
  }
  status.stage = catalog->stage;
  status.error = catalog->error;
  status.status = catalog->outcome == discovery::kOutcomeAvailable     ? kStatusAvailable
                  : catalog->outcome == discovery::kOutcomeUnavailable ? kStatusUnavailable
                                                                       : kStatusFailed;
  // Attached to any reply that decodes, also one whose outcome is unavailable or failed, so a
  // catalog alone does not mean that the backend can be used.
  status.catalog = std::move(catalog);
  return status;
}

// Stores a copy of the working snapshot if the lock is free, no stop was asked for and the request
// is still the one it was made for. On false the caller's dirty flag stays set and the thread
// tries again on its next pass.
bool publish_discovery_snapshot(Owner::State& state, Snapshot snapshot) {
  auto shared = std::make_shared<Snapshot>(std::move(snapshot));
  std::shared_ptr<const Snapshot> previous;
  std::unique_lock guard(state.lock, std::try_to_lock);
  if (!guard.owns_lock() || state.stop.load() != 0 || state.request == nullptr ||
      shared->generation != state.request->generation) {
    return false;
  }
  shared->sequence = ++state.sequence;
  // Moved out so that the old snapshot is released after the unlock and not under the lock.
  previous = std::exchange(state.snapshot, std::move(shared));
  guard.unlock();
  return true;
}

uint64_t now_ms() { return GetTickCount64(); }

// Failures of the input or of finding the host come back on every attempt;
// the others are the system's (Wine's process creation fails now and then
// while the machine is busy) and may pass.
bool start_may_pass_later(const ProbeSlot& slot) {
  return slot.outcome == probe::kSlotStartFailed && slot.failure_stage != probe::kStartInput &&
         slot.failure_stage != probe::kStartHost;
}

// Starts the slot's probe within what is left of its time-out; a start that
// may pass later is tried again after a pause, and every failed start is
// logged with its error.
void start_probe(ProbeSlot& slot, size_t index, const Request& request, uint64_t& probes_started) {
  const uint32_t timeout = index == kSlotVulkan ? request.vulkan_timeout_ms : request.native_timeout_ms;
  // handle_slot sets start_tick for the first attempt only, so retries share one time-out instead
  // of getting a fresh one.
  const uint64_t spent = now_ms() - slot.start_tick;
  const probe::ProbeRequestBlock block = probe::build_probe_request(make_expected_discovery_input(request, index));
  ++slot.start_attempts;
  slot.retry_tick = 0;
  // With a time-out of 10000 ms and 375 ms spent, the probe gets 9625; once all is spent it gets
  // 1, never 0.
  const uint32_t left = spent < timeout ? static_cast<uint32_t>(timeout - spent) : 1;
  if (probe::start_graphics_probe(slot, request.runtime_path, block, left, request.host_mode)) {
    ++probes_started;
    return;
  }
  const char* backend = index == kSlotVulkan ? "Vulkan" : "Native";
  // Attempts 1 to 4 give 25, 50, 100 and 200 ms.
  const uint64_t pause = kFirstStartPauseMs << (slot.start_attempts - 1);
  // With a time-out of 10000 ms, a failure 4990 ms after the first start plus a pause of 25 makes
  // 5015, more than the 5000 allowed, so the slot gives up.
  if (start_may_pass_later(slot) && slot.start_attempts < kMostStartAttempts &&
      (now_ms() - slot.start_tick) + pause <= timeout / 2) {
    log_message(LogLevel::Info,
                "Graphics probe start failed: backend=%s attempt=%u stage=%u win32=%u; trying again in %llu ms",
                backend, slot.start_attempts, slot.failure_stage, slot.win32_error,
                static_cast<unsigned long long>(pause));
    // A tick other than zero keeps handle_slot from taking this failed start as the slot's final
    // outcome.
    slot.retry_tick = now_ms() + pause;
    return;
  }
  log_message(LogLevel::Error, "Graphics probe start failed: backend=%s attempt=%u stage=%u win32=%u; giving up",
              backend, slot.start_attempts, slot.failure_stage, slot.win32_error);
}

// One pass's handling of one slot; returns false when a stop was seen before
// the probe could start, which ends the slot handling of this pass.
bool handle_slot(ProbeSlot& slot, size_t index, const Request* request, Snapshot& working,
                 uint64_t& probes_started, bool& dirty, const Owner::State& state) {
  // Polling comes first, so a process that has ended is let go before the slot is considered for a
  // new request.
  probe::poll_graphics_probe(slot);
  if (request != nullptr && slot.generation != request->generation) {
    if (slot.process != nullptr) {
      // The old probe must end before the slot starts again.
      probe::cancel_probe_slot(slot);
      return true;
    }
    if (state.stop.load() != 0) return false;
    slot.generation = request->generation;
    // The clock, the attempts and the frozen flag start afresh once per generation, not per
    // attempt.
    slot.elapsed_ms = 0;
    slot.elapsed_frozen = false;
    slot.start_tick = now_ms();
    slot.start_attempts = 0;
    start_probe(slot, index, *request, probes_started);
  } else if (request != nullptr && slot.retry_tick != 0 && now_ms() >= slot.retry_tick) {
    if (state.stop.load() != 0) return false;
    start_probe(slot, index, *request, probes_started);
  }
  BackendDiscoveryStatus& status = index == kSlotVulkan ? working.vulkan : working.native;
  // A frozen slot has given its final status and changes no more until the next generation.
  if (slot.elapsed_frozen) return true;
  if (slot.outcome != probe::kSlotIdle && slot.outcome != probe::kSlotRunning && slot.retry_tick == 0) {
    if (request == nullptr) return true;
    status = make_backend_discovery_status(slot, *request, index);
    slot.elapsed_ms = now_ms() - slot.start_tick;
    status.elapsed_ms = slot.elapsed_ms;
    slot.elapsed_frozen = true;
    dirty = true;
  } else if (status.transport != slot.outcome) {
    // A change short of a final outcome, such as idle to running, shows only in the transport
    // field; the status stays pending.
    status.transport = slot.outcome;
    dirty = true;
  }
  return true;
}

// Each pass picks up the latest request, moves both slots on, publishes the working snapshot if it
// changed, then waits. Slots and working snapshot belong to this thread alone, so the lock is
// needed only for taking the request and publishing. An exception in the loop is recorded as a
// failure, and the probes are still wound down below.
void run_discovery_supervisor(Owner::State& state) {
  state.phase.store(kPhaseRunning);
  ProbeSlot slots[2];
  auto working = new_discovery_snapshot();
  std::shared_ptr<const Request> current;
  uint64_t probes_started = 0;
  uint32_t most_active = 0;
  bool dirty = false;
  try {
    while (state.stop.load() == 0) {
      std::shared_ptr<const Request> taken;
      bool busy = false;
      {
        std::unique_lock guard(state.lock, std::try_to_lock);
        if (guard.owns_lock()) {
          taken = state.request;
        } else {
          // The wake signal may be used up already, so a missed lock has to lead to a short wait
          // below; otherwise a new request could lie unseen.
          busy = true;
        }
      }
      if (taken != nullptr && (current == nullptr || taken->generation != current->generation)) {
        current = taken;
        // A cancelled process may live on for a while; handle_slot holds its slot back until it is
        // gone.
        for (ProbeSlot& slot : slots) probe::cancel_probe_slot(slot);
        working = new_discovery_snapshot();
        working->generation = current->generation;
        dirty = true;
      }
      for (size_t index = 0; index < 2; ++index) {
        if (!handle_slot(slots[index], index, current.get(), *working, probes_started, dirty,
                         state)) {
          break;
        }
      }
      uint32_t active = 0;
      for (const ProbeSlot& slot : slots) active += slot.process != nullptr ? 1 : 0;
      if (active > most_active) most_active = active;
      if (working->active_probes != active || working->probes_started != probes_started) {
        working->active_probes = active;
        working->probes_started = probes_started;
        working->most_active_probes = most_active;
        dirty = true;
      }
      if (dirty && current != nullptr && publish_discovery_snapshot(state, *working)) dirty = false;
      bool pending = false;
      if (current != nullptr) {
        for (const ProbeSlot& slot : slots) {
          // A slot still on an older generation is pending too, as its old process holds up the
          // new probe.
          pending |= slot.generation != current->generation || !slot.elapsed_frozen;
        }
      }
      if (state.stop.load() != 0) break;
      // Polls every 10 ms while there is something to drive. With both slots frozen, no process
      // left and everything published, the thread sleeps until the event is set.
      const DWORD timeout = busy || dirty || pending || active != 0 ? kBusyPassMs : INFINITE;
      const DWORD waited = WaitForSingleObject(state.wake, timeout);
      if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) {
        state.fail(kFailureWait, waited == WAIT_FAILED ? GetLastError() : ERROR_INVALID_DATA);
      }
    }
  } catch (...) {
    state.fail(kFailureException, ERROR_NOT_ENOUGH_MEMORY);
    state.phase.store(kPhaseFailed);
  }
  if (state.failure_stage.load() == 0) state.phase.store(kPhaseStopping);
  for (ProbeSlot& slot : slots) probe::cancel_probe_slot(slot);
  // Has no time limit: the slots may go out of scope only after both processes have been let go.
  for (;;) {
    bool alive = false;
    for (ProbeSlot& slot : slots) {
      probe::poll_graphics_probe(slot);
      alive |= slot.process != nullptr;
    }
    if (!alive) break;
    Sleep(kBusyPassMs);
  }
  state.phase.store(state.failure_stage.load() != 0 ? kPhaseFailed : kPhaseStopped);
}

// Takes over the StartRecord and with it a State reference, which keeps the State alive even if
// the Owner is destroyed first.
DWORD WINAPI discovery_supervisor_thread(void* parameter) {
  HMODULE module = nullptr;
  {
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(parameter));
    std::shared_ptr<Owner::State> state = std::move(record->state);
    record.reset();
    module = state->module;
    run_discovery_supervisor(*state);
  }
  // The state may be gone now; the library stays loaded until this thread
  // has left its code.
  FreeLibraryAndExitThread(module, 0);
}

// Refuses control characters below 32 and unpaired surrogates: a high one (D800 to DBFF) must be
// followed directly by a low one (DC00 to DFFF).
bool units_ok(const std::wstring& text) {
  for (size_t index = 0; index < text.size(); ++index) {
    const wchar_t unit = text[index];
    if (unit < 32) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (index + 1 >= text.size() || text[index + 1] < 0xDC00 || text[index + 1] > 0xDFFF) {
        return false;
      }
      // Skips the low half, which would otherwise be taken for an unpaired one.
      ++index;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Upper-case digits are refused here, so the caller has to lower-case an identifier first.
bool gpu_preference_ok(const std::wstring& preference) {
  if (preference.empty() || preference == L"auto") return true;
  if (preference.size() != discovery::kGpuIdentifierLength) return false;
  for (const wchar_t unit : preference) {
    if (!((unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f'))) return false;
  }
  return true;
}

bool timeout_ok(uint32_t timeout) { return timeout >= 1 && timeout <= probe::kMaxProbeTimeoutMs; }

}  // namespace

Owner::Owner(std::shared_ptr<State> state) : state_(std::move(state)) {}

Owner::~Owner() { stop_discovery_owner(this); }

bool validate_discovery_request(const Request& request) {
  return probe::validate_runtime_path(request.runtime_path) && request.vulkan_options <= 1 &&
         request.host_mode <= 1 && timeout_ok(request.native_timeout_ms) &&
         timeout_ok(request.vulkan_timeout_ms) && request.generation != 0 &&
         (request.sdk_version == 120 || request.sdk_version == 220) &&
         request.display_device_name.size() <= discovery::kMaxDisplayNameLength &&
         request.gpu_preference.size() <= discovery::kMaxGpuPreferenceLength &&
         units_ok(request.display_device_name) &&
         request.gpu_preference.find(L'\0') == std::wstring::npos &&
         gpu_preference_ok(request.gpu_preference);
}

// Prepares the event, the module reference and the Owner before the thread exists. On failure it
// returns null with stage and error in the result. The State's destructor closes the event, but
// each path that fails after the module reference was taken has to give that back itself.
std::unique_ptr<Owner> start_discovery_supervisor(SupervisorStartResult& result) {
  result = {};
  try {
    auto state = std::make_shared<Owner::State>();
    auto record = std::make_unique<StartRecord>(StartRecord{state});
    state->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (state->wake == nullptr) {
      result = start_failure(kStartEvent, GetLastError());
      return nullptr;
    }
    // Adds a reference to the library, so it cannot be unloaded while the thread runs its code;
    // the thread gives it back as it exits.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&discovery_supervisor_thread),
                            &state->module)) {
      result = start_failure(kStartModule, GetLastError());
      return nullptr;
    }
    std::unique_ptr<Owner> owner(new (std::nothrow) Owner(state));
    if (owner == nullptr) {
      FreeLibrary(state->module);
      result = start_failure(kStartMemory, ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    DWORD thread_id = 0;
    HANDLE thread =
        CreateThread(nullptr, 0, discovery_supervisor_thread, record.get(), 0, &thread_id);
    if (thread == nullptr) {
      // Read before FreeLibrary, which could overwrite it.
      const DWORD error = GetLastError();
      FreeLibrary(state->module);
      result = start_failure(kStartThread, error);
      return nullptr;
    }
    record.release();  // the thread owns it now
    state->thread_id.store(thread_id);
    CloseHandle(thread);
    result = supervisor_start_result(*state);
    return owner;
  } catch (...) {
    result = start_failure(kStartMemory, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// A failed signal could leave a sleeping thread unaware of new work, so it counts as a failure of
// the whole supervisor.
bool wake_discovery_supervisor(Owner::State& state) {
  if (SetEvent(state.wake)) return true;
  state.fail(kFailureSignal, GetLastError());
  return false;
}

// The flag is set before the signal, so a thread woken by it finds the stop.
void stop_discovery_owner(Owner* owner) {
  if (owner == nullptr || owner->state() == nullptr) return;
  owner->state()->stop.store(1);
  wake_discovery_supervisor(*owner->state());
}

// Takes a request only if its generation is above the latest one. On kBusy nothing has changed, so
// the caller can send the same generation again.
uint32_t submit_discovery_request(Owner* owner, Request request) {
  Owner::State* state = owner != nullptr ? owner->state() : nullptr;
  if (state == nullptr || state->stop.load() != 0) return kStopped;
  if (!validate_discovery_request(request)) return kInvalidRequest;
  try {
    auto shared = std::make_shared<const Request>(std::move(request));
    // An empty snapshot of the new generation replaces the old one at once, so a reader sees
    // pending statuses and not the previous request's results.
    auto snapshot = new_discovery_snapshot();
    snapshot->generation = shared->generation;
    // Declared before the guard, so the old request and snapshot are released after the lock.
    std::shared_ptr<const Request> old_request;
    std::shared_ptr<const Snapshot> old_snapshot;
    std::unique_lock guard(state->lock, std::try_to_lock);
    if (!guard.owns_lock()) return kBusy;
    // Checked again, as a stop may have come in since the first check.
    if (state->stop.load() != 0) return kStopped;
    if (shared->generation <= state->latest_generation) return kNotNewer;
    state->latest_generation = shared->generation;
    snapshot->sequence = ++state->sequence;
    old_request = std::exchange(state->request, std::move(shared));
    old_snapshot = std::exchange(state->snapshot, std::move(snapshot));
    guard.unlock();
    return wake_discovery_supervisor(*state) ? kAccepted : kStopped;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

// The atomics are read before the lock is tried and so are filled in for kBusy and kStopped too.
// The snapshot is shared, not copied, and stays valid after a newer one replaces it.
OwnerStatus read_discovery_status(const Owner* owner) {
  OwnerStatus status;
  Owner::State* state = owner != nullptr ? owner->state() : nullptr;
  if (state == nullptr) {
    status.result = kStopped;
    return status;
  }
  status.failure_stage = state->failure_stage.load();
  status.phase = status.failure_stage != 0 ? kPhaseFailed : state->phase.load();
  status.win32_error = state->win32_error.load();
  status.thread_id = state->thread_id.load();
  if (state->stop.load() != 0) {
    status.result = kStopped;
    return status;
  }
  std::unique_lock guard(state->lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    status.result = kBusy;
    return status;
  }
  if (state->snapshot == nullptr) {
    status.result = kNoSnapshot;
    return status;
  }
  status.result = kAccepted;
  status.snapshot = state->snapshot;
  return status;
}

}  // namespace vorla::startup::launcher::discovery_owner

#pragma once
// The process-wide start-up state that decides what Direct3DCreate8 hands out.

#include <atomic>
#include <cstdint>

struct IDirect3D8;

namespace vorla {

// Moves only forward, and only by compare-exchange: none -> preparing ->
// prepared or failed; none -> late_native.
enum class StartupState : uint32_t {
  None = 0,
  Preparing = 1,
  Prepared = 2,
  LateNative = 3,
  Failed = 4,
};

struct RuntimeStartup {
  std::atomic<uint32_t> state{0};
  // Stored before the state becomes Prepared; the runtime keeps its one
  // reference for the life of the process.
  std::atomic<IDirect3D8*> prepared_proxy{nullptr};
  std::atomic<uint32_t> prepared_sdk_version{0};
  // Direct3DCreate8 calls refused while preparing or failed, or whose
  // initialisation failed.
  std::atomic<uint32_t> refused_requests{0};
  std::atomic<uint32_t> once_flag{0};  // of initialize_runtime
};

RuntimeStartup& runtime_startup();

// Compare-exchange `from` -> `to`; on failure `from` holds the state met.
bool move_startup_state(StartupState& from, StartupState to);
StartupState startup_state();

// The once-only initialisation that every export runs first.
bool initialize_runtime();
// run_once of initialize_runtime on the process-wide once flag.
bool ensure_runtime_initialized();

// One step of the process-wide startup session.
void pump_startup_session();

}  // namespace vorla

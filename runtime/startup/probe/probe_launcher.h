#pragma once
// The game process's side of a graphics probe: one slot per back end, each
// starting a child process that can crash or hang without harm, watching its
// deadline, and taking its answer only after it has ended with exit code 0
// and the reply passed every check. Used by the discovery supervisor thread
// alone; nothing here blocks.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/startup/probe/probe_protocol.h"

namespace vorla::startup::probe {

// Slot outcomes.
inline constexpr uint32_t kSlotIdle = 0;
inline constexpr uint32_t kSlotRunning = 1;
inline constexpr uint32_t kSlotResult = 2;        // reply status 1, payload kept
inline constexpr uint32_t kSlotUnavailable = 3;   // reply status 2
inline constexpr uint32_t kSlotFailed = 4;        // reply status 3
inline constexpr uint32_t kSlotStartFailed = 5;
inline constexpr uint32_t kSlotTimedOut = 6;
inline constexpr uint32_t kSlotCancelled = 7;
inline constexpr uint32_t kSlotExitCode = 8;      // ended with a non-zero exit code
inline constexpr uint32_t kSlotBadReply = 9;      // exit code 0, invalid reply
inline constexpr uint32_t kSlotWaitFailed = 10;   // wait or exit code query, or memory

// Start failure stages.
inline constexpr uint32_t kStartInput = 1;
inline constexpr uint32_t kStartMapping = 2;
inline constexpr uint32_t kStartJob = 3;
inline constexpr uint32_t kStartAttributes = 4;
inline constexpr uint32_t kStartProcess = 5;
inline constexpr uint32_t kStartAssign = 6;
inline constexpr uint32_t kStartResume = 7;
inline constexpr uint32_t kStageWait = 8;
inline constexpr uint32_t kStageMemory = 9;
inline constexpr uint32_t kStartHost = 10;

// Host modes: 0 runs the runtime path itself as the program (test hosts),
// 1 runs rundll32.exe on the runtime's probe export.
inline constexpr uint32_t kHostProgram = 0;
inline constexpr uint32_t kHostRundll32 = 1;

inline constexpr uint32_t kMaxProbeTimeoutMs = 60000;

struct ProbeSlot {
  HANDLE process = nullptr;
  HANDLE mapping = nullptr;
  HANDLE job = nullptr;
  HMODULE pinned_runtime = nullptr;  // rundll32 host mode only
  uint8_t* view = nullptr;
  uint32_t process_id = 0;
  bool in_job = false;
  uint64_t deadline = 0;  // tick count in ms
  ProbeRequestBlock request{};
  uint32_t outcome = kSlotIdle;
  uint32_t failure_stage = 0;
  uint32_t win32_error = 0;
  uint32_t exit_code = STILL_ACTIVE;
  uint32_t validation_code = 0;
  ProbeReplyHeader reply = initial_reply_header();
  std::vector<uint8_t> payload;
  // Kept for the supervisor.
  uint64_t generation = 0;
  uint64_t start_tick = 0;
  uint64_t elapsed_ms = 0;
  bool elapsed_frozen = false;
  uint32_t start_attempts = 0;
  uint64_t retry_tick = 0;  // when a failed start is tried again; 0 for none

  ProbeSlot() = default;
  ProbeSlot(const ProbeSlot&) = delete;
  ProbeSlot& operator=(const ProbeSlot&) = delete;
  // Ends a live process and releases everything.
  ~ProbeSlot();
};

// True when the process runs. Every failure is an outcome (5 or 10) with a
// stage and a Win32 error.
bool start_graphics_probe(ProbeSlot& slot, const std::wstring& runtime_path,
                          const ProbeRequestBlock& request, uint32_t timeout_ms,
                          uint32_t host_mode);
// Updates the outcome without waiting.
void poll_graphics_probe(ProbeSlot& slot);
// A running probe only: outcome 7, then the process is ended.
void cancel_probe_slot(ProbeSlot& slot);
// Ends the process with exit code 1223, through the job when it is in one.
void terminate_probe_process(ProbeSlot& slot);
#if VORLA_TEST_SEAMS
// Test builds: the next `count` probe process creations fail as Wine's do now
// and then on a busy machine (ERROR_INTERNAL_ERROR). A process that never
// calls this takes the count from the environment variable
// VORLA_TEST_PROBE_START_FAILURES at its first probe start. Returns how many
// failures were left before.
uint32_t fail_probe_starts_for_testing(uint32_t count);
#endif
// Outcome 5 with the stage and error; always false.
bool fail_probe_start(ProbeSlot& slot, uint32_t stage, uint32_t error);
void release_probe_slot_handles(ProbeSlot& slot);

// The system folder queries behind locate_rundll32, and whether the runtime
// runs as a 32-bit process (which needs the 32-bit host on any Windows).
struct HostFolderQueries {
  UINT(WINAPI* wow64_directory)(LPWSTR buffer, UINT size);
  UINT(WINAPI* system_directory)(LPWSTR buffer, UINT size);
  bool runtime_is_32_bit;
};

// rundll32.exe of the runtime's own bitness: the WoW64 folder for a 32-bit
// runtime on 64-bit Windows, else the system folder.
bool locate_rundll32(std::wstring& path, uint32_t& error);
bool locate_rundll32_with(const HostFolderQueries& queries, std::wstring& path, uint32_t& error);

}  // namespace vorla::startup::probe

/*
 * Runs one child process per slot and turns what happens to it into an outcome code. A start
 * checks its input, finds the host program, fills a shared mapping, makes a job and creates the
 * child suspended, so that it is inside the job before it runs any code. Later polls look at the
 * process without waiting, and the one that sees it end reads the exit code, perhaps the reply,
 * and then releases the handles. The slot carries all state between calls: a non-null process
 * means it is occupied, and once the outcome has left kSlotRunning, polls keep it.
 */
#include "runtime/startup/probe/probe_launcher.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace vorla::startup::probe {
namespace {

// One unit more than kMaxFolder, for the terminator.
constexpr UINT kFolderBuffer = 261;
constexpr UINT kMaxFolder = 260;

// The parent's own copy of the inheritable mapping handle and the attribute
// list naming it: both go on every way out of a start.
struct StartScope {
  HANDLE inheritable = nullptr;
  std::unique_ptr<uint8_t[]> attribute_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;

  // This body runs before the members are destroyed, so the attribute list is deleted while
  // attribute_storage still holds it.
  ~StartScope() {
    if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
    if (inheritable != nullptr) CloseHandle(inheritable);
  }
};

void close(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

#if VORLA_TEST_SEAMS
// Process creations left to fail; -1 until read from the environment.
std::atomic<int64_t> g_start_failures{-1};

// The compare-exchange lets one reading of the environment win if threads race, and the reload
// picks up the winner. The second loop then takes one failure at a time: with a count of 2, two
// calls see left as 2 and 1 and return true, and the third sees 0 and returns false.
bool take_start_failure_for_testing() {
  int64_t left = g_start_failures.load();
  if (left < 0) {
    wchar_t text[16] = {};
    const DWORD length = GetEnvironmentVariableW(L"VORLA_TEST_PROBE_START_FAILURES", text, 16);
    // A length of 16 or more means that the value did not fit and the buffer can't be used; it
    // counts as 0, like an unset variable.
    const int64_t count = length > 0 && length < 16 ? std::wcstol(text, nullptr, 10) : 0;
    g_start_failures.compare_exchange_strong(left, count > 0 ? count : 0);
    left = g_start_failures.load();
  }
  while (left > 0 && !g_start_failures.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}
#endif

// The deadline tick itself counts as reached: a start at tick 1000 with a timeout of 500 is late
// from tick 1500 on.
bool deadline_reached(const ProbeSlot& slot) { return GetTickCount64() >= slot.deadline; }

// take_reply calls this after validation has limited the status to 1 to 3, so there the default
// case stands for kReplyFailed.
uint32_t outcome_of_status(uint32_t status) {
  switch (status) {
    case kReplyResult: return kSlotResult;
    case kReplyUnavailable: return kSlotUnavailable;
    default: return kSlotFailed;
  }
}

// Clears what the last run reported. The request and deadline are left for start to set, and the
// supervisor's fields are not touched.
void reset_outcome(ProbeSlot& slot) {
  slot.outcome = kSlotIdle;
  slot.failure_stage = 0;
  slot.win32_error = 0;
  slot.exit_code = STILL_ACTIVE;
  slot.validation_code = 0;
  slot.reply = initial_reply_header();
  // Swapping with an empty vector gives the memory back, where clear would keep a capacity of up
  // to 32 MiB.
  std::vector<uint8_t>().swap(slot.payload);
}

// The host program for the mode, pinning the runtime in rundll32 mode.
bool locate_host(ProbeSlot& slot, const std::wstring& runtime_path, uint32_t host_mode,
                 std::wstring& program) {
  if (host_mode == kHostProgram) {
    program = runtime_path;
    return true;
  }
  // Flags of 0 find a module that is already loaded and add a reference to it, which
  // release_probe_slot_handles gives back with FreeLibrary.
  if (!GetModuleHandleExW(0, runtime_path.c_str(), &slot.pinned_runtime)) {
    slot.pinned_runtime = nullptr;
    return fail_probe_start(slot, kStartHost, GetLastError());
  }
  // Checking for the export here reports its absence as a start error, before any process is spent
  // on it.
  if (GetProcAddress(slot.pinned_runtime, kProbeExport) == nullptr) {
    return fail_probe_start(slot, kStartHost, ERROR_PROC_NOT_FOUND);
  }
  uint32_t error = 0;
  if (!locate_rundll32(program, error)) return fail_probe_start(slot, kStartHost, error);
  return true;
}

bool create_mapping(ProbeSlot& slot, const ProbeRequestBlock& request) {
  const uint64_t size = kMappingSize;
  // INVALID_HANDLE_VALUE asks for memory backed by the paging file, which starts zeroed. A child
  // that exits with 0 but writes no reply therefore leaves a magic of 0, and validation reports
  // kReplyBadFraming.
  slot.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                    static_cast<DWORD>(size >> 32), static_cast<DWORD>(size),
                                    nullptr);
  if (slot.mapping == nullptr) return fail_probe_start(slot, kStartMapping, GetLastError());
  slot.view = static_cast<uint8_t*>(
      MapViewOfFile(slot.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kMappingSize));
  if (slot.view == nullptr) return fail_probe_start(slot, kStartMapping, GetLastError());
  std::memcpy(slot.view + kRequestOffset, &request, sizeof request);
  return true;
}

// A job that ends its one process when the last handle to it closes.
bool create_job(ProbeSlot& slot) {
  slot.job = CreateJobObjectW(nullptr, nullptr);
  if (slot.job == nullptr) return fail_probe_start(slot, kStartJob, GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  // With a limit of 1 the child can't add a process of its own to the job.
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  if (!SetInformationJobObject(slot.job, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return fail_probe_start(slot, kStartJob, GetLastError());
  }
  return true;
}

// An attribute list that lets the child inherit the mapping and nothing else.
bool build_attributes(ProbeSlot& slot, StartScope& scope) {
  SIZE_T size = 0;
  // This call is expected to fail: it only reports the size needed, so the test below is on the
  // size and not on the return value.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return fail_probe_start(slot, kStartAttributes, GetLastError());
  scope.attribute_storage = std::make_unique<uint8_t[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(scope.attribute_storage.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return fail_probe_start(slot, kStartAttributes, GetLastError());
  }
  // Set only after initialisation succeeded, because StartScope deletes whatever list it finds
  // here.
  scope.attributes = list;
  // The list keeps a pointer to the handle value and not a copy, so the value has to live in the
  // scope until CreateProcessW has used it.
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &scope.inheritable,
                                 sizeof scope.inheritable, nullptr, nullptr)) {
    return fail_probe_start(slot, kStartAttributes, GetLastError());
  }
  return true;
}

bool launch(ProbeSlot& slot, const std::wstring& program, const std::wstring& runtime_path,
            uint32_t host_mode) {
  StartScope scope;
  // slot.mapping was created without security attributes and can't be inherited. The child gets
  // this duplicate, which has the same numeric value in both processes, so the number on the
  // command line names it there.
  if (!DuplicateHandle(GetCurrentProcess(), slot.mapping, GetCurrentProcess(),
                       &scope.inheritable, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    scope.inheritable = nullptr;
    return fail_probe_start(slot, kStartMapping, GetLastError());
  }
  // Windows handles have 32 significant bits even in a 64-bit process, so the cast loses nothing.
  const uint32_t handle_value =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(scope.inheritable));
  std::wstring command_line =
      build_probe_command_line(program, runtime_path, host_mode, handle_value);
  if (command_line.empty()) return fail_probe_start(slot, kStartInput, ERROR_FILENAME_EXCED_RANGE);
  if (!build_attributes(slot, scope)) return false;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // CREATE_NO_WINDOW only concerns console programs; rundll32 is a GUI program and needs its
  // window hidden this way.
  if (host_mode == kHostRundll32) {
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.lpAttributeList = scope.attributes;
  PROCESS_INFORMATION created{};
#if VORLA_TEST_SEAMS
  if (take_start_failure_for_testing()) return fail_probe_start(slot, kStartProcess, ERROR_INTERNAL_ERROR);
#endif
  // CreateProcessW may write to the command line, hence the mutable buffer. Inheritance must be
  // TRUE for the handle list to work, and the list then narrows it to the one handle.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup.StartupInfo, &created)) {
    return fail_probe_start(slot, kStartProcess, GetLastError());
  }
  // From here the slot owns a process, so fail_probe_start terminates it and keeps the handles
  // instead of releasing them at once.
  slot.process = created.hProcess;
  slot.process_id = created.dwProcessId;
  // The primary thread's handle is needed only to resume it.
  struct ThreadHandle {
    HANDLE handle;
    ~ThreadHandle() { CloseHandle(handle); }
  } thread{created.hThread};

  if (!AssignProcessToJobObject(slot.job, slot.process)) {
    return fail_probe_start(slot, kStartAssign, GetLastError());
  }
  // Until this is set, terminate_probe_process goes through the process handle, which also ends a
  // child that could not be put in the job.
  slot.in_job = true;
  // ResumeThread returns the previous suspend count, and (DWORD)-1 on failure.
  if (ResumeThread(thread.handle) == static_cast<DWORD>(-1)) {
    return fail_probe_start(slot, kStartResume, GetLastError());
  }
  slot.outcome = kSlotRunning;
  return true;
}

bool start(ProbeSlot& slot, const std::wstring& runtime_path, const ProbeRequestBlock& request,
           uint32_t timeout_ms, uint32_t host_mode) {
  // Checked before any handle exists, so a refusal has nothing to undo.
  if (!validate_probe_request(request) || !validate_runtime_path(runtime_path) ||
      timeout_ms == 0 || timeout_ms > kMaxProbeTimeoutMs ||
      (host_mode != kHostProgram && host_mode != kHostRundll32)) {
    return fail_probe_start(slot, kStartInput, ERROR_INVALID_PARAMETER);
  }
  // rundll32 reads a comma as the end of the library path.
  if (host_mode == kHostRundll32 && runtime_path.find(L',') != std::wstring::npos) {
    return fail_probe_start(slot, kStartInput, ERROR_INVALID_NAME);
  }
  slot.request = request;
  // Set before the host is located and the process is created, so that time counts against the
  // timeout too.
  slot.deadline = GetTickCount64() + timeout_ms;

  std::wstring program;
  // The order matters: launch needs the mapping and the job. Each step records its own failure
  // through fail_probe_start, so the chain only has to stop.
  return locate_host(slot, runtime_path, host_mode, program) && create_mapping(slot, request) &&
         create_job(slot) && launch(slot, program, runtime_path, host_mode);
}

// Reads the reply of a process that ended with exit code 0.
void take_reply(ProbeSlot& slot) {
  // The header is copied out first, so the values that were checked are the same ones used and
  // stored below.
  ProbeRequestBlock in_mapping;
  ProbeReplyHeader header;
  std::memcpy(&in_mapping, slot.view + kRequestOffset, sizeof in_mapping);
  std::memcpy(&header, slot.view + kReplyOffset, sizeof header);
  slot.validation_code = validate_probe_response(slot.request, in_mapping, header);
  if (slot.validation_code != kReplyValid) {
    slot.outcome = kSlotBadReply;
    return;
  }
  try {
    const uint8_t* payload = slot.view + kPayloadOffset;
    // Validation has capped payload_length at kMaxPayloadLength, so the range stays inside the
    // view. Statuses other than a result have length 0 and leave the payload empty.
    slot.payload.assign(payload, payload + header.payload_length);
  } catch (const std::bad_alloc&) {
    slot.outcome = kSlotWaitFailed;
    slot.failure_stage = kStageMemory;
    slot.win32_error = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  // Stored after the payload, so running out of memory leaves the initial header in place.
  slot.reply = header;
  slot.outcome = outcome_of_status(header.status);
}

}  // namespace

ProbeSlot::~ProbeSlot() {
  // WAIT_TIMEOUT means the process is still alive; one that has ended needs only its handles
  // released.
  if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    terminate_probe_process(*this);
  }
  release_probe_slot_handles(*this);
}

bool start_graphics_probe(ProbeSlot& slot, const std::wstring& runtime_path,
                          const ProbeRequestBlock& request, uint32_t timeout_ms,
                          uint32_t host_mode) {
  // Polling first collects a process that has ended since the last poll and frees the slot. If one
  // is still held, even one already told to end, the start is refused and the outcome stays as the
  // poll left it.
  poll_graphics_probe(slot);
  if (slot.process != nullptr) return false;
  try {
    reset_outcome(slot);
    return start(slot, runtime_path, request, timeout_ms, host_mode);
  } catch (const std::bad_alloc&) {
    const bool created = slot.process != nullptr;
    slot.outcome = kSlotWaitFailed;
    slot.failure_stage = kStageMemory;
    slot.win32_error = ERROR_NOT_ENOUGH_MEMORY;
    if (created) {
      terminate_probe_process(slot);
    } else {
      release_probe_slot_handles(slot);
    }
    return false;
  }
}

#if VORLA_TEST_SEAMS
uint32_t fail_probe_starts_for_testing(uint32_t count) {
  // Replacing the initial -1 also stops the environment from being read later. An unread count is
  // reported as 0.
  const int64_t left = g_start_failures.exchange(count);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}
#endif

// Callers pass GetLastError() as an argument, so the code is taken before the cleanup here can
// overwrite it. It is stored before the terminate call, which records its own error only where
// win32_error is 0.
bool fail_probe_start(ProbeSlot& slot, uint32_t stage, uint32_t error) {
  slot.outcome = kSlotStartFailed;
  slot.failure_stage = stage;
  slot.win32_error = error;
  if (slot.process != nullptr) {
    // The handles stay until a poll sees the process end.
    terminate_probe_process(slot);
  } else {
    release_probe_slot_handles(slot);
  }
  return false;
}

void poll_graphics_probe(ProbeSlot& slot) {
  if (slot.process == nullptr) return;
  const DWORD wait = WaitForSingleObject(slot.process, 0);
  if (wait == WAIT_TIMEOUT) {
    // Only a running probe can time out; one that was cancelled or failed to start keeps its
    // outcome while it ends. The process stays in the slot until a later poll sees it gone.
    if (slot.outcome == kSlotRunning && deadline_reached(slot)) {
      slot.outcome = kSlotTimedOut;
      terminate_probe_process(slot);
    }
    return;
  }
  if (wait != WAIT_OBJECT_0) {
    const DWORD error = GetLastError();
    if (slot.outcome == kSlotRunning) {
      slot.outcome = kSlotWaitFailed;
      slot.failure_stage = kStageWait;
      slot.win32_error = error;
    }
    // A process that cannot be waited on would hold the slot for ever:
    // closing the job ends it.
    terminate_probe_process(slot);
    release_probe_slot_handles(slot);
    return;
  }
  // A reply that arrives after the deadline is not read.
  if (slot.outcome == kSlotRunning && deadline_reached(slot)) slot.outcome = kSlotTimedOut;
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(slot.process, &exit_code)) {
    const DWORD error = GetLastError();
    if (slot.outcome == kSlotRunning) {
      slot.outcome = kSlotWaitFailed;
      slot.failure_stage = kStageWait;
      slot.win32_error = error;
    }
  } else {
    // Recorded whatever the outcome, so a cancelled probe shows the code it ended with, normally
    // 1223.
    slot.exit_code = exit_code;
    if (slot.outcome == kSlotRunning) {
      if (exit_code != 0) {
        slot.outcome = kSlotExitCode;
      } else {
        take_reply(slot);
      }
    }
  }
  // Comes last because take_reply reads through the view that this unmaps.
  release_probe_slot_handles(slot);
}

// A child that has ended but has not been polled still counts as running and becomes cancelled.
// The outcome is set before the termination, so the next poll doesn't report the exit code as
// kSlotExitCode.
void cancel_probe_slot(ProbeSlot& slot) {
  if (slot.process == nullptr || slot.outcome != kSlotRunning) return;
  slot.outcome = kSlotCancelled;
  terminate_probe_process(slot);
}

// Asks for the end without waiting for it, and leaves the handles so that a poll can observe the
// exit.
void terminate_probe_process(ProbeSlot& slot) {
  if (slot.process == nullptr) return;
  const BOOL ended = slot.in_job ? TerminateJobObject(slot.job, kExitCancelled)
                                 : TerminateProcess(slot.process, kExitCancelled);
  // An earlier error is kept, since it tells more about why the probe failed.
  if (!ended && slot.win32_error == 0) slot.win32_error = GetLastError();
}

// Drops only the resources; the outcome, errors, reply and payload stay readable. Each handle is
// nulled, so a second call does nothing.
void release_probe_slot_handles(ProbeSlot& slot) {
  if (slot.view != nullptr) UnmapViewOfFile(slot.view);
  slot.view = nullptr;
  close(slot.mapping);
  close(slot.process);
  close(slot.job);  // kill-on-close: ends anything still in it
  slot.process_id = 0;
  slot.in_job = false;
  if (slot.pinned_runtime != nullptr) FreeLibrary(slot.pinned_runtime);
  slot.pinned_runtime = nullptr;
}

// Takes the folder queries as a parameter, so the choice of folder can be exercised without the
// real system. The path is written only on success.
bool locate_rundll32_with(const HostFolderQueries& queries, std::wstring& path,
                          uint32_t& error) {
  wchar_t folder[kFolderBuffer];
  UINT length = 0;
  if (queries.runtime_is_32_bit) {
    length = queries.wow64_directory(folder, kFolderBuffer);
    // No 32-bit subsystem: a 32-bit Windows, whose system folder is 32-bit.
    if (length == 0 && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
      length = queries.system_directory(folder, kFolderBuffer);
    }
  } else {
    length = queries.system_directory(folder, kFolderBuffer);
  }
  if (length == 0) {
    error = GetLastError();
    if (error == 0) error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  // A query whose buffer is too small returns the size it needs, not a length, so the folder text
  // can't be used then.
  if (length > kMaxFolder) {
    error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  // The folder comes without a trailing backslash unless it is a root: C:\Windows\System32 has
  // length 19 and becomes C:\Windows\System32\rundll32.exe.
  path.assign(folder, length).append(L"\\rundll32.exe");
  error = 0;
  return true;
}

bool locate_rundll32(std::wstring& path, uint32_t& error) {
  static constexpr HostFolderQueries kSystem{GetSystemWow64DirectoryW, GetSystemDirectoryW,
                                             sizeof(void*) == 4};
  return locate_rundll32_with(kSystem, path, error);
}

}  // namespace vorla::startup::probe

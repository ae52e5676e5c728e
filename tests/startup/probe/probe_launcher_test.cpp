// Probe slots under Wine: real child processes, started through the job and
// the inheritable mapping, with the runtime DLL of this build on rundll32.exe
// and a fixture host that misbehaves on request.

#include "runtime/startup/probe/probe_launcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/startup/discovery/discovery_codec.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "tests/startup/probe/probe_test_support.h"
#include "tests/support/scratch.h"

namespace vorla::startup::probe {
namespace {

using testing::FixtureBehaviour;
using testing::RuntimeCopy;

// ---------------------------------------------------------------------------
// Locating the host.

std::wstring g_wow64_folder;
// Last error of the WoW64 query, used when its folder is empty. The system folder query has no
// such variable and fails with ERROR_ACCESS_DENIED.
DWORD g_wow64_error = 0;
std::wstring g_system_folder;

// Follows the contract of the Windows folder queries: 0 with a last error on failure, the length
// without terminator on success, and the size needed with terminator when the buffer is too small.
// With a buffer of 261 units a folder of 260 characters fits and returns 260, while one of 261
// returns 262 and copies nothing.
UINT WINAPI fake_query(const std::wstring& folder, DWORD error, LPWSTR buffer, UINT size) {
  if (folder.empty()) {
    SetLastError(error);
    return 0;
  }
  if (folder.size() >= size) return static_cast<UINT>(folder.size() + 1);
  std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(wchar_t));
  return static_cast<UINT>(folder.size());
}
// The query signature has no room for a context argument, so the folder and error reach the fake
// through globals.
UINT WINAPI fake_wow64(LPWSTR buffer, UINT size) {
  return fake_query(g_wow64_folder, g_wow64_error, buffer, size);
}
UINT WINAPI fake_system(LPWSTR buffer, UINT size) {
  return fake_query(g_system_folder, ERROR_ACCESS_DENIED, buffer, size);
}

TEST(ProbeHost, RundllMatchesTheRuntimesBitness) {
  const struct {
    const char* name;
    bool runtime_32_bit;
    std::wstring wow64;
    DWORD wow64_error;
    std::wstring system;
    bool found;
    std::wstring path;
    uint32_t error;
  } cases[] = {
      {"32-bit runtime on 64-bit Windows", true, L"C:\\Windows\\SysWOW64", 0,
       L"C:\\Windows\\System32", true, L"C:\\Windows\\SysWOW64\\rundll32.exe", 0},
      {"32-bit runtime on 32-bit Windows", true, L"", ERROR_CALL_NOT_IMPLEMENTED,
       L"C:\\Windows\\System32", true, L"C:\\Windows\\System32\\rundll32.exe", 0},
      {"WoW64 folder query fails otherwise", true, L"", ERROR_ACCESS_DENIED,
       L"C:\\Windows\\System32", false, L"", ERROR_ACCESS_DENIED},
      {"64-bit runtime", false, L"C:\\Windows\\SysWOW64", 0, L"C:\\Windows\\System32", true,
       L"C:\\Windows\\System32\\rundll32.exe", 0},
      {"folder of 260 characters", true, L"C:\\" + std::wstring(257, L'w'), 0, L"", true,
       L"C:\\" + std::wstring(257, L'w') + L"\\rundll32.exe", 0},
      {"folder of 261 characters", true, L"C:\\" + std::wstring(258, L'w'), 0, L"", false, L"",
       ERROR_INSUFFICIENT_BUFFER},
      {"system folder query fails", false, L"", 0, L"", false, L"", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    g_wow64_folder = c.wow64;
    g_wow64_error = c.wow64_error;
    g_system_folder = c.system;
    std::wstring path;
    // A value that no case expects, so a failure that left the error unset would show.
    uint32_t error = 12345;
    const HostFolderQueries queries{fake_wow64, fake_system, c.runtime_32_bit};
    EXPECT_EQ(locate_rundll32_with(queries, path, error), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(path, c.path) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

TEST(ProbeHost, CommandLineOfA32BitRuntimeOn64BitWindowsNamesTheWow64Host) {
  g_wow64_folder = L"C:\\Windows\\SysWOW64";
  g_system_folder = L"C:\\Windows\\System32";
  std::wstring host;
  uint32_t error = 0;
  ASSERT_TRUE(locate_rundll32_with({fake_wow64, fake_system, true}, host, error));
  // Both paths are quoted because they may hold spaces. The comma follows the closing quote
  // directly, since rundll32 takes what comes after it as the export name; 92 is the handle value
  // in decimal.
  EXPECT_EQ(build_probe_command_line(host, L"D:\\Max Payne 2\\d3d8.dll", kHostRundll32, 92),
            L"\"C:\\Windows\\SysWOW64\\rundll32.exe\" \"D:\\Max Payne 2\\d3d8.dll\","
            L"VorlaGraphicsProbe --vorla-graphics-probe-v1 92");
}

// Runs the real folder queries. By the table above, the system folder is right for a 64-bit build,
// or for a 32-bit build on 32-bit Windows.
TEST(ProbeHost, ThisBuildUsesTheSystemFoldersRundll) {
  std::wstring host;
  uint32_t error = 0;
  ASSERT_TRUE(locate_rundll32(host, error));
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_EQ(host, std::wstring(system, length) + L"\\rundll32.exe");
  EXPECT_TRUE(std::filesystem::exists(host));
}

// ---------------------------------------------------------------------------
// Refused starts.

std::wstring test_program() {
  wchar_t path[MAX_PATH];
  // Both arguments are evaluated before the string constructor reads the buffer, so the path is
  // already filled in whichever comes first.
  return std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
}

TEST(ProbeStart, BadInputIsRefusedBeforeAnythingIsCreated) {
  RuntimeCopy runtime;
  const std::wstring path = runtime.path().wstring();
  const ProbeRequestBlock request = testing::native_request_block();
  ProbeRequestBlock broken = request;
  // A reserved field that is not zero is enough to make the request invalid.
  broken.reserved[0] = 1;
  RuntimeCopy with_comma(L"with,comma");
  // Bad arguments stop at kStartInput; a runtime that is not loaded or lacks the probe export
  // stops one check later, at kStartHost. The comma is refused because it would end the DLL path
  // early on the rundll32 command line. A time-out of 60001 is refused, while the cancelling test
  // below starts with 60000.
  const struct {
    const char* name;
    std::wstring path;
    ProbeRequestBlock request;
    uint32_t timeout;
    uint32_t host_mode;
    uint32_t stage;
    uint32_t error;
  } cases[] = {
      {"comma in the runtime path", with_comma.path().wstring(), request, 1000, kHostRundll32,
       kStartInput, ERROR_INVALID_NAME},
      {"invalid request", path, broken, 1000, kHostRundll32, kStartInput, ERROR_INVALID_PARAMETER},
      {"relative path", L"d3d8.dll", request, 1000, kHostRundll32, kStartInput,
       ERROR_INVALID_PARAMETER},
      {"time-out 0", path, request, 0, kHostRundll32, kStartInput, ERROR_INVALID_PARAMETER},
      {"time-out 60001", path, request, 60001, kHostRundll32, kStartInput,
       ERROR_INVALID_PARAMETER},
      {"host mode 2", path, request, 1000, 2, kStartInput, ERROR_INVALID_PARAMETER},
      {"runtime not loaded", (runtime.folder() / "absent.dll").wstring(), request, 1000,
       kHostRundll32, kStartHost, ERROR_MOD_NOT_FOUND},
      {"module without the probe export", test_program(), request, 1000, kHostRundll32,
       kStartHost, ERROR_PROC_NOT_FOUND},
  };
  for (const auto& c : cases) {
    ProbeSlot slot;
    EXPECT_FALSE(start_graphics_probe(slot, c.path, c.request, c.timeout, c.host_mode)) << c.name;
    EXPECT_EQ(slot.outcome, kSlotStartFailed) << c.name;
    EXPECT_EQ(slot.failure_stage, c.stage) << c.name;
    EXPECT_EQ(slot.win32_error, c.error) << c.name;
    // A refused start must leave the slot owning nothing: no process, mapping, job or pinned
    // module.
    EXPECT_EQ(slot.process, nullptr) << c.name;
    EXPECT_EQ(slot.mapping, nullptr) << c.name;
    EXPECT_EQ(slot.job, nullptr) << c.name;
    EXPECT_EQ(slot.pinned_runtime, nullptr) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Children that answer, misbehave, hang or are cancelled (host mode 0).

TEST(ProbeSlotOutcome, WhatTheChildDidDecidesTheOutcome) {
  // A reply is judged together with how the child ended. The child of valid-reply-exit-1 writes a
  // valid reply, yet its exit code 1 decides the outcome. In change-request the child flips one
  // bit of the request in the shared mapping, and in result-at-stage-4 it sends a result whose
  // stage is kChildEncoding instead of kChildComplete.
  const struct {
    const char* behaviour;
    uint32_t outcome;
    uint32_t exit_code;
    uint32_t validation;
  } cases[] = {
      {"unavailable", kSlotUnavailable, 0, kReplyValid},
      {"failure", kSlotFailed, 0, kReplyValid},
      {"valid-reply-exit-1", kSlotExitCode, 1, kReplyValid},
      {"change-request", kSlotBadReply, 0, kReplyRequestChanged},
      {"result-at-stage-4", kSlotBadReply, 0, kReplyBadPayload},
  };
  for (const auto& c : cases) {
    // Must exist before the start, because the child looks up its behaviour as soon as it runs.
    FixtureBehaviour behaviour(c.behaviour);
    ProbeSlot slot;
    const ProbeRequestBlock request = testing::native_request_block();
    ASSERT_TRUE(start_graphics_probe(slot, testing::fixture_child_path().wstring(), request,
                                     30000, kHostProgram))
        << c.behaviour << " stage=" << slot.failure_stage << " error=" << slot.win32_error;
    // Nothing has polled the slot yet, so it reads as running even if the child has already ended.
    EXPECT_EQ(slot.outcome, kSlotRunning);
    EXPECT_NE(slot.process_id, 0u);
    testing::wait_until_released(slot);
    EXPECT_EQ(slot.outcome, c.outcome) << c.behaviour;
    EXPECT_EQ(slot.exit_code, c.exit_code) << c.behaviour;
    EXPECT_EQ(slot.validation_code, c.validation) << c.behaviour;
    EXPECT_EQ(slot.mapping, nullptr);
    EXPECT_EQ(slot.job, nullptr);
    if (c.outcome == kSlotFailed) {
      EXPECT_EQ(slot.reply.stage, kChildDiscovery);
      // 31 is the error the fixture passes to write_probe_failure. The reply is read here after
      // the mapping is gone, so the slot must hold its own copy.
      EXPECT_EQ(slot.reply.error, 31u);
      EXPECT_EQ(slot.reply.generation, request.generation);
    } else if (c.outcome != kSlotUnavailable) {
      // The reply of a refused child is never taken.
      const ProbeReplyHeader initial = initial_reply_header();
      EXPECT_EQ(std::memcmp(&slot.reply, &initial, sizeof initial), 0) << c.behaviour;
      EXPECT_TRUE(slot.payload.empty());
    }
  }
}

// The child sleeps forever, so the 300 ms deadline has to end it. The exit code is the same as for
// a cancelled child; the outcome is what tells the two apart.
TEST(ProbeSlotOutcome, AChildThatNeverAnswersIsEndedAtItsDeadline) {
  FixtureBehaviour behaviour("hang");
  ProbeSlot slot;
  ASSERT_TRUE(start_graphics_probe(slot, testing::fixture_child_path().wstring(),
                                   testing::native_request_block(), 300, kHostProgram));
  testing::wait_until_released(slot);
  EXPECT_EQ(slot.outcome, kSlotTimedOut);
  EXPECT_EQ(slot.exit_code, kExitCancelled);
}

TEST(ProbeSlotOutcome, AReplyAfterTheDeadlineIsNotRead) {
  FixtureBehaviour behaviour("late");  // answers after 1.5 s, then exits with 0
  ProbeSlot slot;
  ASSERT_TRUE(start_graphics_probe(slot, testing::fixture_child_path().wstring(),
                                   testing::native_request_block(), 200, kHostProgram));
  // Nobody polls until the child has ended on its own.
  ASSERT_EQ(WaitForSingleObject(slot.process, 30000), WAIT_OBJECT_0);
  // This one poll finds a finished child and a deadline of 200 ms that has passed, and the
  // deadline wins. Exit code 0 shows the child ended by itself, the generation of 0 that its reply
  // was not taken, and the null process that the slot was released in the same call.
  poll_graphics_probe(slot);
  EXPECT_EQ(slot.outcome, kSlotTimedOut);
  EXPECT_EQ(slot.exit_code, 0u);
  EXPECT_EQ(slot.reply.generation, 0u);
  EXPECT_EQ(slot.process, nullptr);
}

TEST(ProbeSlotOutcome, CancellingEndsTheChildWithExitCode1223) {
  FixtureBehaviour behaviour("hang");
  ProbeSlot slot;
  const std::wstring child = testing::fixture_child_path().wstring();
  const ProbeRequestBlock request = testing::native_request_block();
  ASSERT_TRUE(start_graphics_probe(slot, child, request, 60000, kHostProgram));
  poll_graphics_probe(slot);
  EXPECT_EQ(slot.outcome, kSlotRunning);
  // A slot with a live process refuses a new start and keeps what it has.
  const HANDLE process = slot.process;
  // The refused start must not overwrite the handle, or the running child could no longer be
  // waited for or ended through this slot.
  EXPECT_FALSE(start_graphics_probe(slot, child, request, 60000, kHostProgram));
  EXPECT_EQ(slot.process, process);
  EXPECT_EQ(slot.outcome, kSlotRunning);

  cancel_probe_slot(slot);
  // The outcome changes at once, while the process is released by later polling. It must still
  // read as cancelled then, and not be replaced by a verdict on the exit code.
  EXPECT_EQ(slot.outcome, kSlotCancelled);
  testing::wait_until_released(slot);
  EXPECT_EQ(slot.outcome, kSlotCancelled);
  EXPECT_EQ(slot.exit_code, kExitCancelled);
}

TEST(ProbeSlotOutcome, ReleasingASlotEndsItsChildThroughTheJob) {
  FixtureBehaviour behaviour("hang");
  HANDLE watcher = nullptr;
  {
    ProbeSlot slot;
    ASSERT_TRUE(start_graphics_probe(slot, testing::fixture_child_path().wstring(),
                                     testing::native_request_block(), 60000, kHostProgram));
    // A second handle keeps the process object alive after the slot has closed its own.
    // SYNCHRONIZE is needed for the wait and PROCESS_QUERY_LIMITED_INFORMATION for reading the
    // exit code.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), slot.process, GetCurrentProcess(), &watcher,
                                SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
  }
  ASSERT_EQ(WaitForSingleObject(watcher, 30000), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  EXPECT_TRUE(GetExitCodeProcess(watcher, &exit_code));
  // A sleeping child cannot return this code itself, so it proves that the end of the slot's scope
  // ended the child.
  EXPECT_EQ(exit_code, kExitCancelled);
  CloseHandle(watcher);
}

}  // namespace
}  // namespace vorla::startup::probe

#include "tests/startup/session/game_install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/child_process.h"

namespace vorla::startup::testing {
namespace {

namespace fs = std::filesystem;

// Two levels up from the test programs: C:/b/tests/startup would give C:/b.
fs::path build_folder() { return vorla::testing::test_program_folder().parent_path().parent_path(); }

}  // namespace

GameProcess::GameProcess(const vorla::testing::ScratchFolder& folder, const std::string& settings,
                         const std::wstring& arguments)
    : folder_(folder.path()) {
  const fs::path host_folder = vorla::testing::test_program_folder() / "startup_session";
  // copy_file throws when the target exists, so each GameProcess needs a folder without an earlier
  // install.
  fs::copy_file(host_folder / "maxpayne2.exe", folder_ / "maxpayne2.exe");
  fs::copy_file(host_folder / "mfc71.dll", folder_ / "mfc71.dll");
  fs::copy_file(build_folder() / "bin" / "d3d8.dll", folder_ / "d3d8.dll");
  fs::copy_file(build_folder() / "bin" / "winmm.dll", folder_ / "winmm.dll");
  vorla::testing::write_file(folder_ / "VORLA.ini", settings);

  // The game's output goes to a file rather than a pipe: a process Wine
  // starts on the game's behalf (the desktop's explorer.exe on its first
  // window) inherits the handle and outlives the game, so a pipe would
  // never close.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Created here, so `finish` finds a file even if the game never started. The sharing flags let
  // it be read or deleted while another process still holds the handle.
  HANDLE output = CreateFileW((folder_ / "game-output.txt").wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(output, INVALID_HANDLE_VALUE) << GetLastError();
  STARTUPINFOW startup = vorla::testing::child_startup_info(output);
  std::wstring command = L"\"" + (folder_ / "maxpayne2.exe").wstring() + L"\"";
  if (!arguments.empty()) command += L" " + arguments;
  // CreateProcessW may write to the command line, hence the mutable buffer. Handle inheritance
  // must be on for the output file to reach the game.
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      folder_.wstring().c_str(), &startup, &process_);
  CloseHandle(output);
  EXPECT_TRUE(started) << GetLastError();
  if (!started) process_ = {};
}

GameProcess::~GameProcess() {
  if (process_.hProcess == nullptr) return;
  if (running()) {
    TerminateProcess(process_.hProcess, 1);
    // TerminateProcess only begins the ending; the wait gives the process time to let go of the
    // files in the folder.
    WaitForSingleObject(process_.hProcess, 10000);
  }
  CloseHandle(process_.hProcess);
  CloseHandle(process_.hThread);
}

bool GameProcess::running() const {
  return process_.hProcess != nullptr && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

std::string GameProcess::log() const {
  const fs::path log = folder_ / "VORLA" / "Diagnostics" / "VORLA.log";
  // No log may exist yet while the game is starting; that reads as empty.
  return fs::exists(log) ? vorla::testing::read_file(log) : std::string();
}

GameRun GameProcess::finish() {
  GameRun run;
  if (process_.hProcess != nullptr) {
    // After a time-out the output and log are still read, to help explain the failure. A game that
    // never started keeps exit code 0, so the code alone does not prove a run.
    EXPECT_EQ(WaitForSingleObject(process_.hProcess, 120000), WAIT_OBJECT_0);
    GetExitCodeProcess(process_.hProcess, &run.exit_code);
  }
  run.output = vorla::testing::read_file(folder_ / "game-output.txt");
  run.log = log();
  return run;
}

GameRun run_game(const vorla::testing::ScratchFolder& folder, const std::string& settings) {
  // The temporary lives until `finish` has returned; then its destructor closes the handles.
  return GameProcess(folder, settings).finish();
}

}  // namespace vorla::startup::testing

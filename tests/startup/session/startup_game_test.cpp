// The startup session end to end under Wine, installed as a user installs
// it: a stand-in game executable named maxpayne2.exe with a stand-in
// mfc71.dll, the real bootstrap as winmm.dll and the real runtime as
// d3d8.dll, `[Launcher] Enabled=0`. The probes run in rundll32.exe on the
// runtime, as in the game.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/scratch.h"

namespace vorla::startup {
namespace {

namespace fs = std::filesystem;
using vorla::testing::ScratchFolder;

struct GameRun {
  DWORD exit_code = 0;
  std::string output;
  std::string log;
};

fs::path build_folder() { return vorla::testing::test_program_folder().parent_path().parent_path(); }

// Copies the installation into a scratch folder, writes the settings and
// runs the host until it ends (two minutes at most).
GameRun run_game(const ScratchFolder& scratch, const std::string& settings) {
  const fs::path game = scratch.path();
  const fs::path host_folder = vorla::testing::test_program_folder() / "startup_session";
  fs::copy_file(host_folder / "maxpayne2.exe", game / "maxpayne2.exe");
  fs::copy_file(host_folder / "mfc71.dll", game / "mfc71.dll");
  fs::copy_file(build_folder() / "bin" / "d3d8.dll", game / "d3d8.dll");
  fs::copy_file(build_folder() / "bin" / "winmm.dll", game / "winmm.dll");
  vorla::testing::write_file(game / "VORLA.ini", settings);

  // The game's output goes to a file rather than a pipe: a process Wine
  // starts on the game's behalf (the desktop's explorer.exe on its first
  // window) inherits the handle and outlives the game, so a pipe would
  // never close.
  const fs::path output_path = game / "game-output.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileW(output_path.wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(output, INVALID_HANDLE_VALUE) << GetLastError();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring command = L"\"" + (game / "maxpayne2.exe").wstring() + L"\"";
  PROCESS_INFORMATION process{};
  GameRun run;
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      game.wstring().c_str(), &startup, &process);
  CloseHandle(output);
  EXPECT_TRUE(started) << GetLastError();
  if (started) {
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    run.output = vorla::testing::read_file(output_path);
  }
  const fs::path log = game / "VORLA" / "Diagnostics" / "VORLA.log";
  if (fs::exists(log)) run.log = vorla::testing::read_file(log);
  return run;
}

TEST(StartupGame, WithoutTheLauncherTheGameGetsTheNativeFactoryAndADevice) {
  // Native is chosen when configured, and when the configured Vulkan back end
  // finds only a CPU device, which it refuses unless allowed.
  const struct {
    const char* name;
    const char* renderer;
    const char* usable;
  } cases[] = {
      {"configured Native", "[Renderer]\r\nBackend=Native\r\n", "Native=1"},
      {"Vulkan without a GPU", "[Renderer]\r\nBackend=Vulkan\r\n", "Native=1 Vulkan=0"},
  };
  for (const auto& c : cases) {
    ScratchFolder scratch;
    const GameRun run = run_game(scratch, std::string("[Launcher]\r\nEnabled=0\r\n") + c.renderer +
                                              "[Diagnostics]\r\nLogLevel=3\r\n");
    EXPECT_EQ(run.exit_code, 0u) << c.name << run.output << run.log;
    EXPECT_NE(run.output.find("factory=1"), std::string::npos) << c.name << run.output << run.log;
    EXPECT_NE(run.output.find("device=00000000"), std::string::npos) << c.name << run.output;
    EXPECT_NE(run.log.find("Launcher CPU UI disabled: enabled=0 discovery_continues=1"),
              std::string::npos)
        << c.name << run.log;
    EXPECT_NE(run.log.find(c.usable), std::string::npos) << c.name << run.log;
    EXPECT_NE(run.log.find("selected=Native factory=1"), std::string::npos) << c.name << run.log;
    EXPECT_NE(run.log.find("MP2 isolated startup graphics ready: sdk=220"), std::string::npos)
        << c.name << run.log;
  }
}

TEST(StartupGame, VulkanOnTheCpuDeviceIsSelectedWhenAllowedAndGivesADevice) {
  ScratchFolder scratch;
  const GameRun run = run_game(scratch,
                               "[Launcher]\r\nEnabled=0\r\n"
                               "[Renderer]\r\nBackend=Vulkan\r\n"
                               "[Vulkan]\r\nAllowCpuDevice=1\r\n"
                               "[Diagnostics]\r\nLogLevel=3\r\n");
  EXPECT_EQ(run.exit_code, 0u) << run.output << run.log;
  EXPECT_NE(run.output.find("factory=1"), std::string::npos) << run.output << run.log;
  EXPECT_NE(run.log.find("Native=1 Vulkan=1 selected=Vulkan factory=1"), std::string::npos)
      << run.log;
  EXPECT_NE(run.output.find("device=00000000"), std::string::npos) << run.output << run.log;
  EXPECT_NE(run.log.find("Vulkan backbuffer surfaces ready"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("MP2 isolated startup graphics ready: sdk=220"), std::string::npos)
      << run.log;
}

}  // namespace
}  // namespace vorla::startup

// The startup session end to end under Wine, installed as a user installs
// it: a stand-in game executable named maxpayne2.exe with a stand-in
// mfc71.dll, the real bootstrap as winmm.dll and the real runtime as
// d3d8.dll, `[Launcher] Enabled=0`. The probes run in rundll32.exe on the
// runtime, as in the game.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/startup/session/game_install.h"

namespace vorla::startup {
namespace {

using testing::GameRun;
using testing::run_game;
using vorla::testing::ScratchFolder;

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

// The runtime's probe processes inherit the game's environment; only the
// game's own process (the probes' parent) acts on the variable.
class ProbeStartFailures {
 public:
  explicit ProbeStartFailures(const wchar_t* count) {
    SetEnvironmentVariableW(L"VORLA_TEST_PROBE_START_FAILURES", count);
  }
  ~ProbeStartFailures() { SetEnvironmentVariableW(L"VORLA_TEST_PROBE_START_FAILURES", nullptr); }
  ProbeStartFailures(const ProbeStartFailures&) = delete;
  ProbeStartFailures& operator=(const ProbeStartFailures&) = delete;
};

TEST(StartupGame, VulkanOnTheCpuDeviceIsSelectedWhenAllowedAndGivesADevice) {
  // Also when the probes' first process creations fail, as Wine's do now and
  // then on a busy machine: they are started again.
  const struct {
    const char* name;
    const wchar_t* failed_starts;
  } cases[] = {{"every probe starts", L"0"}, {"the first three probe starts fail", L"3"}};
  for (const auto& c : cases) {
    const ProbeStartFailures failures(c.failed_starts);
    ScratchFolder scratch;
    const GameRun run = run_game(scratch,
                                 "[Launcher]\r\nEnabled=0\r\n"
                                 "[Renderer]\r\nBackend=Vulkan\r\n"
                                 "[Vulkan]\r\nAllowCpuDevice=1\r\n"
                                 "[Diagnostics]\r\nLogLevel=3\r\n");
    EXPECT_EQ(run.exit_code, 0u) << c.name << run.output << run.log;
    EXPECT_NE(run.output.find("factory=1"), std::string::npos) << c.name << run.output << run.log;
    EXPECT_NE(run.log.find("Native=1 Vulkan=1 selected=Vulkan factory=1"), std::string::npos)
        << c.name << run.log;
    EXPECT_NE(run.output.find("device=00000000"), std::string::npos) << c.name << run.output << run.log;
    EXPECT_NE(run.log.find("Vulkan backbuffer surfaces ready"), std::string::npos) << c.name << run.log;
    EXPECT_NE(run.log.find("MP2 isolated startup graphics ready: sdk=220"), std::string::npos)
        << c.name << run.log;
    const bool retried = run.log.find("stage=5 win32=1359; trying again in 25 ms") != std::string::npos;
    EXPECT_EQ(retried, c.failed_starts[0] != L'0') << c.name << run.log;
  }
}

}  // namespace
}  // namespace vorla::startup
